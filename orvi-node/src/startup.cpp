#include "orvi-node/src/startup.hpp"

#include <fmt/format.h>

#include <optional>

#include "orvi-core/src/config.hpp"
#include "orvi-core/src/identity.hpp"
#include "orvi-node/src/output.hpp"
#include "orvi-node/src/peer_names.hpp"
#include "trust/src/score.hpp"

namespace orvi {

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

boost::asio::awaitable<base::Result<void>> run_node() {
    print(banner_text());

    auto config = core::NodeConfig::defaults();
    config.apply_env();
    const auto bootstrap = core::process_env("ORVI_BOOTSTRAP");
    const auto auto_reply = core::process_env("ORVI_AUTO_REPLY");
    const auto own_name = core::process_env("ORVI_NAME");

    auto identity = core::NodeIdentity::load_or_generate(config.data_dir);
    if (!identity) co_return std::move(identity).error();
    const std::string my_peer_id = identity->peer_id().to_base58();
    print(fmt::format("  Your Peer ID:  {}\n", my_peer_id));

    auto trust = trust::TrustScore::create();
    PeerNames peer_names;

    print(fmt::format("  Trust Score:   {:.1f} | Role: {}\n\n", trust.total(),
                      trust::role_name(trust.role())));

    print("\n" + command_box_text() + "\n");

    (void)bootstrap;
    (void)auto_reply;
    (void)own_name;
    co_return base::Result<void>{};
}

}  // namespace orvi
