// Turns a raw connection of any transport into an authenticated,
// multiplexed one: multistream-select "/noise", the Noise XX handshake,
// multistream-select "/yamux/1.0.0", then a Yamux session. The whole
// upgrade has a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/muxer/yamux/session.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p {

struct UpgradedConnection {
    PeerId remote;
    std::shared_ptr<yamux::Session> session;
    Multiaddr local_addr;
    Multiaddr remote_addr;
    bool outbound = false;
};

// Runs on the connection's strand, the one the raw stream is bound to; the
// session lives there too. `expected`, when given, must equal the peer
// proven by the handshake.
Task<base::Result<UpgradedConnection>> upgrade_connection(
    RawConnection raw, const Ed25519Keypair& identity, bool outbound,
    std::optional<PeerId> expected, const yamux::Config& mux_config,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

}  // namespace p2p
