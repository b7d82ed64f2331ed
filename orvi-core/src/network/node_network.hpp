// The network service: the node's whole peer-to-peer stack (TCP, Noise,
// Yamux, Kademlia, mDNS, GossipSub, Identify, the direct-message protocol)
// driven by one task. It executes NetworkCommands, reports NetworkEvents and
// serves the node's site to peers that ask for files.
//
// Everything runs on the service's own strand; create() and run() may be
// called from any executor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/src/result.hpp"
#include "orvi-core/src/identity.hpp"
#include "orvi-core/src/network/commands.hpp"
#include "p2p/core/asio.hpp"

namespace orvi::core {

class NodeNetwork {
public:
    // Builds the stack from the identity; neither listens nor dials.
    // `io` runs the connections; the service gets a strand of its own.
    static base::Result<std::unique_ptr<NodeNetwork>> create(p2p::Executor io,
                                                             const NodeIdentity& identity,
                                                             std::uint16_t port,
                                                             EventSender event_tx,
                                                             CommandReceiver command_rx);
    ~NodeNetwork();

    // Listens on /ip4/0.0.0.0/tcp/<port>, then serves commands and the
    // network until stop(). Returns an error only when listening fails.
    p2p::Task<base::Result<void>> run(std::uint16_t port);

    // Ends run() and closes every connection (the node is quitting).
    void stop();

    const p2p::PeerId& local_peer() const;
    // The addresses it listens on (once run() has started listening).
    std::vector<p2p::Multiaddr> listen_addrs() const;

    struct Impl;

private:
    explicit NodeNetwork(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvi::core
