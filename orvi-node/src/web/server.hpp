// The web interface: one HTTP (or HTTPS) server serving the chat pages, the
// user's own site, the proxy auto-configuration file, the browse route and
// the WebSocket endpoint the pages talk to the node through.
//
// Every connection is its own coroutine on its own strand. Every read from a
// client has a time limit and a size limit; a client that sends nothing is
// dropped. Past the cap on open connections a new one is answered 503.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvi-node/src/web/http_input.hpp"
#include "orvi-node/src/async/oneshot.hpp"
#include "orvi-node/src/web/clients.hpp"
#include "p2p/core/asio.hpp"

namespace orvi::web {

// What start-up decides about the web interface, read once.
//
// On loopback (the default) anyone on this machine may use the interface,
// as before, under a loopback Host name only (a page whose DNS name is
// rebound to 127.0.0.1 is refused). Beyond loopback (ORVI_PUBLIC) the
// interface asks for its access token: the link printed once at start
// carries it, and a cookie keeps it from then on.
struct WebSettings {
    std::uint16_t port = 8080;
    // Written into the proxy auto-configuration file.
    std::uint16_t proxy_port = 9080;
    // PEM files: with both, the interface speaks HTTPS. TLS alone does not
    // widen where it listens.
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    // Every interface (0.0.0.0) instead of 127.0.0.1 only; requests that do
    // not come from loopback to a loopback name need the access token.
    bool public_interface = false;
    // The host names and addresses the interface is reached by beyond
    // loopback (entries as parse_host_list makes them); empty: the machine's
    // own addresses and host name. Loopback names are always allowed.
    std::vector<std::string> public_hosts;
    // Where the access token is kept (the node's data directory).
    std::filesystem::path data_dir;

    // ORVI_PROXY_PORT (9080 when unset or not a port), ORVI_TLS_CERT,
    // ORVI_TLS_KEY, ORVI_PUBLIC (set, even empty: public), ORVI_PUBLIC_HOSTS
    // (comma-separated names and addresses) and the data directory as the
    // node reads it (ORVI_DATA_DIR, else the per-user default).
    static WebSettings from_env(std::uint16_t port);
};

// The connection cap and the time limits of the web interface. Request
// header, body and WebSocket message sizes are fixed (16 KiB, 64 KiB,
// 64 KiB).
struct WebLimits {
    // Open connections, HTTP and WebSocket together; past this a connection
    // is answered 503 and closed. Above the 1,000 browsers the notice
    // fan-out is measured with, well inside the descriptors the node keeps.
    std::size_t max_connections = 2048;
    // To deliver one whole request; also how long a keep-alive connection
    // may sit idle.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(15);
    // For the client to take one response or WebSocket frame.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(15);
    // A WebSocket that stays silent this long, pings included, is closed;
    // the node pings halfway, so a live browser stays.
    std::chrono::steady_clock::duration ws_idle_timeout = std::chrono::seconds(60);
};

// Serves until the process ends. Must be started on the runtime's own
// executor; each connection gets a strand of it. Prints the
// address lines first; a bind failure (or, with TLS, a certificate or key
// that cannot be loaded) is reported on standard error and ends the task.
// `started` (optional) is told once the lines are printed and the port is
// bound or has failed, so start-up output keeps its order.
p2p::Task<void> start_web_server(std::shared_ptr<ClientHub> hub, WebSettings settings,
                                 OneShotSender<bool> started = {}, WebLimits limits = {});

}  // namespace orvi::web
