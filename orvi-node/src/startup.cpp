#include "orvi-node/src/startup.hpp"

#include <fmt/format.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/src/log.hpp"
#include "base/src/memory.hpp"
#include "base/src/utf8.hpp"
#include "orvi-core/src/config.hpp"
#include "orvi-core/src/identity.hpp"
#include "orvi-core/src/site/site_manager.hpp"
#include "orvi-node/src/async/oneshot.hpp"
#include "orvi-node/src/async/queue.hpp"
#include "orvi-node/src/console/console.hpp"
#include "orvi-node/src/console/console_reader.hpp"
#include "orvi-node/src/node/node.hpp"
#include "orvi-node/src/output.hpp"
#include "orvi-node/src/proxy/proxy.hpp"
#include "orvi-node/src/responder/responder.hpp"
#include "orvi-node/src/store/data_lock.hpp"
#include "orvi-node/src/web/clients.hpp"
#include "orvi-node/src/web/server.hpp"
#include "p2p/core/multiaddr.hpp"

namespace orvi {
namespace {

namespace asio = boost::asio;

// Registers the name given in ORVI_NAME, unchecked and as given, and sets up
// its site.
void register_own_name(Node& node, const core::NodeConfig& config, const std::string& name) {
    node.register_name(name);
    print(fmt::format("  Registered:    {}.orvi\n", name));
    auto site = core::SiteManager::init_site(config.site_dir, name);
    if (!site) {
        base::log::get("orvi_node")->warn("Failed to init site: {}", site.error().message());
        return;
    }
    print(fmt::format("  Your site:     {}.orvi (serving from {})\n", name,
                      base::debug_quoted(config.site_dir.string())));
}

// How long start-up waits for the web interface and the proxy to bind.
constexpr auto kServiceStartLimit = std::chrono::seconds(10);

std::uint16_t env_port(std::string_view name, std::uint16_t fallback) {
    const auto text = core::process_env(name);
    if (!text) return fallback;
    return core::parse_port(*text).value_or(fallback);
}

// SIGINT and SIGTERM: the first one is handed to the main loop as a stop;
// a second one takes the default action and ends the process at once, even
// if the stop itself hangs.
void watch_stop_signals(const p2p::Executor& io, Sender<int> stops) {
    auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
    signals->async_wait([signals, stops](const boost::system::error_code& ec, int signo) mutable {
        if (ec) return;
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        (void)stops.try_send(signo);
    });
}

// Takes console lines until /quit or a stop signal. With standard input at
// its end the node goes on serving until a signal, unless it has no
// network either.
p2p::Task<base::Result<void>> main_loop(Console& console, Receiver<std::string>& lines,
                                        Receiver<int>& stops, bool network_up) {
    bool lines_open = true;
    for (;;) {
        if (lines_open) {
            co_await wait_any(lines, stops);
        } else {
            co_await wait_any(stops);
        }
        bool ended = false;
        if (auto signo = stops.try_receive(ended)) {
            print(fmt::format("  Stopping ({}).\n  Goodbye.\n", *signo == SIGINT ? "SIGINT" : "SIGTERM"));
            co_return base::Result<void>{};
        }
        if (!lines_open) continue;
        std::optional<std::string> line = lines.try_receive(ended);
        if (!line) {
            if (!ended) continue;
            lines_open = false;
            if (!network_up) {
                co_return base::Error("The network service has stopped and standard input has ended");
            }
            continue;
        }
        // Nothing the user types may end the loop but /quit: a failure in
        // one line is logged and the loop goes on.
        try {
            if (co_await console.handle_line(std::move(*line)) == LineOutcome::quit) {
                co_return base::Result<void>{};
            }
        } catch (const std::exception& e) {
            base::log::get("orvi_node")->error("Failed to handle a console line: {}", e.what());
        }
    }
}

}  // namespace

std::string banner_text() {
    return "\n"
           "  ╔══════════════════════════════════════════════╗\n"
           "  ║                                              ║\n"
           "  ║     ORVI - Halvane                           ║\n"
           "  ║     Trustless. Decentralized. Yours.         ║\n"
           "  ║                                              ║\n"
           "  ╚══════════════════════════════════════════════╝\n"
           "\n";
}

std::string command_box_text() {
    return "  ┌─────────────────────────────────────────────┐\n"
           "  │  Commands:                                   │\n"
           "  │                                              │\n"
           "  │  /msg <name> <text>   Message by ORVI name   │\n"
           "  │  /dm <peerid> <text>  Message by Peer ID     │\n"
           "  │  /register <name>     Register a ORVI name   │\n"
           "  │  /resolve <name>      Look up a ORVI name    │\n"
           "  │  /names               Your registered names  │\n"
           "  │  /peers               Connected peers        │\n"
           "  │  /trust               Your trust score       │\n"
           "  │  /quit                Exit                   │\n"
           "  │                                              │\n"
           "  │  Or just type to chat in #global             │\n"
           "  └─────────────────────────────────────────────┘\n";
}

boost::asio::awaitable<base::Result<void>> run_node(p2p::Executor io) {
    // Signals are watched from the start: a stop during start-up is kept
    // for the main loop.
    auto [stop_tx, stop_rx] = make_queue<int>(1);
    watch_stop_signals(io, std::move(stop_tx));
    print(banner_text());

    auto config = core::NodeConfig::defaults();
    config.apply_env();
    const auto bootstrap = core::process_env("ORVI_BOOTSTRAP");
    const auto own_name = core::process_env("ORVI_NAME");

    // Before anything in the data directory is read or written: a second
    // node on the same directory stops here.
    auto lock = store::DataDirLock::acquire(config.data_dir);
    if (!lock) co_return std::move(lock).error();

    auto identity = core::NodeIdentity::load_or_generate(config.data_dir);
    if (!identity) co_return std::move(identity).error();

    NodeSettings settings;
    auto listen = p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/" + std::to_string(config.port));
    if (!listen) co_return base::Error("Invalid listen address");
    settings.listen.push_back(std::move(*listen));
    settings.site_dir = config.site_dir;
    if (auto relay = core::process_env("ORVI_RELAY"); relay && *relay == "off") settings.relay = false;
    settings.store_file = config.data_dir / store::kStoreFileName;
    if (auto expiry = core::process_env("ORVI_OUTBOX_EXPIRY")) {
        // Seconds; for tests and for users who want a shorter wait.
        // Up to ten years.
        if (auto secs = core::parse_seconds(*expiry, std::chrono::hours(24 * 3650))) {
            settings.outbox.expiry = *secs;
        } else {
            base::log::get("orvi_node")
                ->warn("ORVI_OUTBOX_EXPIRY is not a whole number of seconds above 0; messages wait 7 days");
        }
    }
    auto created = Node::create(io, *identity, std::move(settings));
    if (!created) co_return std::move(created).error();
    std::shared_ptr<Node> node = std::move(created).value();
    print(fmt::format("  Your Peer ID:  {}\n", node->peer_id()));
    print(fmt::format("  Trust Score:   {:.1f} | Role: {}\n\n", node->trust().total(),
                      trust::role_name(node->trust().role())));

    // The node's clients, each subscribed to its events.
    Console console(node, print);
    Responder responder(node, ResponderSettings{core::process_env("ORVI_AUTO_REPLY"), LlmSettings::from_env()},
                        print);
    auto hub = std::make_shared<web::ClientHub>(node);

    if (own_name) register_own_name(*node, config, *own_name);
    for (const auto& name : node->register_stored_names()) {
        print(fmt::format("  Registered:    {}.orvi (kept from the last run)\n", name));
    }
    print("\n" + command_box_text() + "\n");

    // The web interface, then the proxy. Start-up waits until each has
    // printed its lines and bound its port (or failed), so the lines come
    // in order and the ports answer at once.
    {
        auto [started, ready] = make_oneshot<bool>();
        auto server = web::start_web_server(hub, web::WebSettings::from_env(env_port("ORVI_WEB_PORT", 8080)),
                                            std::move(started));
        asio::co_spawn(io, std::move(server), asio::detached);
        (void)co_await ready.receive(kServiceStartLimit);
    }
    {
        auto [started, ready] = make_oneshot<bool>();
        auto proxy = start_proxy(node, env_port("ORVI_PROXY_PORT", 9080), std::move(started));
        asio::co_spawn(io, std::move(proxy), asio::detached);
        (void)co_await ready.receive(kServiceStartLimit);
    }

    bool network_up = true;
    if (auto listening = co_await node->listen(); !listening) {
        base::log::get("orvi_node")->error("Network error: {}", listening.error().message());
        network_up = false;
    }

    if (bootstrap) {
        print("  Connecting to network...\n");
        const auto list = core::parse_bootstrap_list(*bootstrap);
        for (const auto& bad : list.invalid) {
            base::log::get("orvi_node")->warn("ORVI_BOOTSTRAP: not a multiaddr, skipped: {}", bad);
        }
        for (const auto& address : list.addresses) node->dial(address);
    }

    auto [line_tx, line_rx] = make_queue<std::string>(kConsoleQueueCapacity);
    const auto reader = ConsoleReader::start(asio::make_strand(io), std::move(line_tx));
    // What start-up allocated and freed goes back to the system now rather
    // than staying kept for large answers.
    base::release_freed_memory();

    base::Result<void> end = co_await main_loop(console, line_rx, stop_rx, network_up);
    reader->stop();
    // Connections and listeners close now, so the ports are free for the
    // next node as soon as this process has gone.
    node->stop();
    co_return end;
}

}  // namespace orvi
