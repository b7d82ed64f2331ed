// The local HTTP proxy: browsers configured with the web interface's
// proxy.pac send ".orvi" hosts here. Such a request is answered with a file
// fetched from the named peer's site; other plain HTTP requests are relayed
// to their host, on the port they name (80 when none), with their body, and
// CONNECT requests are tunnelled. A connection carries further ".orvi"
// requests while its client keeps it alive; a relay or a tunnel is its last.
//
// Each connection is its own coroutine on its own strand; the first read,
// the wait for each further request, the upstream connection, every relay
// read and every write have time limits, and past the cap on open
// connections a new one is answered 503.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvi-node/src/proxy/proxy_request.hpp"
#include "orvi-node/src/async/oneshot.hpp"
#include "orvi-node/src/node/node.hpp"
#include "p2p/core/asio.hpp"

namespace orvi {

// The complete HTTP response for one ".orvi" file, which tells the client
// whether the connection stays open.
p2p::Task<std::string> fetch_orvi_content(std::shared_ptr<Node> node, std::string name, std::string path,
                                          bool keep_alive = false);

// The connection cap and the time limits of the proxy.
struct ProxyLimits {
    // Open connections; each may hold a second socket upstream. Past this a
    // connection is answered 503 and closed.
    std::size_t max_connections = 512;
    // A browser that sends nothing is dropped; so is a kept-alive
    // connection whose next request has not arrived whole in this time.
    std::chrono::steady_clock::duration first_read_timeout = std::chrono::seconds(15);
    // Name resolution plus connecting upstream.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
    // Each read while relaying or tunnelling.
    std::chrono::steady_clock::duration relay_idle_timeout = std::chrono::seconds(120);
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
};

// Serves until the process ends. Must be started on the runtime's own
// executor; each connection gets a strand of it. `started` (optional) is
// told once the port is bound (and the line printed) or has failed.
p2p::Task<void> start_proxy(std::shared_ptr<Node> node, std::uint16_t port, OneShotSender<bool> started = {},
                            ProxyLimits limits = {});

}  // namespace orvi
