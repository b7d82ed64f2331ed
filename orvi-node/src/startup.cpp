#include "orvi-node/src/startup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/src/log.hpp"
#include "base/src/memory.hpp"
#include "base/src/utf8.hpp"
#include "orvi-core/src/config.hpp"
#include "orvi-core/src/identity.hpp"
#include "orvi-core/src/network/node_network.hpp"
#include "orvi-core/src/site/site_manager.hpp"
#include "orvi-node/src/console_reader.hpp"
#include "orvi-node/src/event_loop.hpp"
#include "orvi-node/src/node_state.hpp"
#include "orvi-node/src/output.hpp"
#include "orvi-node/src/proxy.hpp"
#include "orvi-node/src/web/server.hpp"
#include "p2p/core/multiaddr.hpp"

namespace orvi {
namespace {

namespace asio = boost::asio;

// The network service while its task runs. Used only on the main loop's
// strand: the task drops the service there when run() ends (which closes
// the event queue), and /quit stops it there.
struct NetworkSlot {
    std::unique_ptr<core::NodeNetwork> net;
};

p2p::Task<void> network_task(std::shared_ptr<NetworkSlot> slot, std::uint16_t port) {
    const p2p::Executor home = co_await asio::this_coro::executor;
    base::Result<void> result = co_await slot->net->run(port);
    co_await asio::post(home, asio::use_awaitable);
    if (!result) base::log::get("orvi_node")->error("Network error: {}", result.error().message());
    slot->net.reset();
}

// Registers the name given in ORVI_NAME, unchecked and as given, and sets up
// its site. The PutRecord waits in the command queue until the network task
// starts.
p2p::Task<void> register_own_name(NodeState& s, const core::NodeConfig& config,
                                  const std::string& name) {
    core::NameRecord record = core::NameRecord::create(name, s.my_peer_id);
    auto value = core::NameRecord::to_bytes(record);
    if (!value) co_return;
    co_await send_command(s, put_record_command(name, std::move(*value)));
    s.names.add_my_name(name);
    s.names.insert(std::move(record));
    print(fmt::format("  Registered:    {}.orvi\n", name));

    const std::filesystem::path site_dir = config.data_dir / "site";
    auto site = core::SiteManager::init_site(site_dir, name);
    if (!site) {
        base::log::get("orvi_node")->warn("Failed to init site: {}", site.error().message());
        co_return;
    }
    print(fmt::format("  Your site:     {}.orvi (serving from {})\n", name,
                      base::debug_quoted(site_dir.string())));
}

// How long start-up waits for the web interface and the proxy to bind.
constexpr auto kServiceStartLimit = std::chrono::seconds(10);

std::uint16_t env_port(std::string_view name, std::uint16_t fallback) {
    const auto text = core::process_env(name);
    if (!text) return fallback;
    return core::parse_port(*text).value_or(fallback);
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
    const p2p::Executor strand = co_await asio::this_coro::executor;
    print(banner_text());

    auto config = core::NodeConfig::defaults();
    config.apply_env();
    const auto bootstrap = core::process_env("ORVI_BOOTSTRAP");
    const auto auto_reply = core::process_env("ORVI_AUTO_REPLY");
    const auto own_name = core::process_env("ORVI_NAME");

    auto identity = core::NodeIdentity::load_or_generate(config.data_dir);
    if (!identity) co_return std::move(identity).error();
    NodeState state;
    state.my_peer_id = identity->peer_id().to_base58();
    state.auto_reply = auto_reply;
    state.own_name = own_name;
    state.llm = LlmSettings::from_env();
    print(fmt::format("  Your Peer ID:  {}\n", state.my_peer_id));

    print(fmt::format("  Trust Score:   {:.1f} | Role: {}\n\n", state.trust.total(),
                      trust::role_name(state.trust.role())));

    auto events = core::make_queue<core::NetworkEvent>(core::kNetworkQueueCapacity);
    auto commands = core::make_queue<core::NetworkCommand>(core::kNetworkQueueCapacity);
    state.cmd_tx = std::move(commands.first);

    auto created = core::NodeNetwork::create(io, *identity, config.port, std::move(events.first),
                                             std::move(commands.second));
    if (!created) co_return std::move(created).error();
    auto network = std::make_shared<NetworkSlot>();
    network->net = std::move(created).value();

    if (own_name) co_await register_own_name(state, config, *own_name);

    print("\n" + command_box_text() + "\n");

    core::CommandSender bootstrap_tx = state.cmd_tx;
    state.web = web::make_web_state(state.my_peer_id, own_name, state.cmd_tx, state.seen_rooms);

    // The web interface, then the proxy; both run on the runtime itself so
    // that each of their connections gets a strand of its own.
    // Start-up waits until each has printed its lines and bound its port
    // (or failed), so the lines come in order and the ports answer at once.
    const std::uint16_t web_port = env_port("ORVI_WEB_PORT", 8080);
    {
        auto [started, ready] = web::make_oneshot<bool>();
        auto server = web::start_web_server(state.web, web_port, std::move(started));
        asio::co_spawn(io, std::move(server), asio::detached);
        (void)co_await ready.receive(kServiceStartLimit);
    }
    const std::uint16_t proxy_port = env_port("ORVI_PROXY_PORT", 9080);
    {
        auto [started, ready] = web::make_oneshot<bool>();
        auto proxy = start_proxy(state.web, proxy_port, std::move(started));
        asio::co_spawn(io, std::move(proxy), asio::detached);
        (void)co_await ready.receive(kServiceStartLimit);
    }

    asio::co_spawn(strand, network_task(network, config.port), asio::detached);

    if (bootstrap) {
        print("  Connecting to network...\n");
        if (auto address = p2p::Multiaddr::parse(*bootstrap)) {
            core::NetworkCommand dial = dial_command(std::move(address).value());
            (void)co_await bootstrap_tx.send(std::move(dial));
        }
    }

    auto lines = core::make_queue<std::string>(kConsoleQueueCapacity);
    const auto reader = ConsoleReader::start(asio::make_strand(io), std::move(lines.first));
    // What start-up allocated and freed goes back to the system now rather
    // than staying kept for large answers.
    base::release_freed_memory();

    const LoopEnd end = co_await run_main_loop(state, events.second, lines.second);
    reader->stop();
    if (end == LoopEnd::inputs_closed) {
        co_return base::Error("The network service has stopped and standard input has ended");
    }
    if (network->net) network->net->stop();
    co_return base::Result<void>{};
}

}  // namespace orvi
