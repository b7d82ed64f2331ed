// Identify ("/ipfs/id/1.0.0"): tells each connected peer who we are (public
// key, protocol version, listen addresses, the address we see it at, the
// protocols we serve) and learns the same about it. A connection is
// identified when it is established and again at every interval.
//
// State lives on the swarm's strand; the stream handler runs on the
// connection's strand and only reads thread-safe snapshots.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "p2p/protocols/identify/identify_message.hpp"
#include "p2p/swarm/swarm.hpp"

namespace p2p {

struct IdentifyConfig {
    std::string protocol_version = "/ipfs/0.1.0";
    std::string agent_version = "orvi-p2p/0.1.0";
    std::chrono::steady_clock::duration interval = std::chrono::minutes(5);
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
    // Addresses announced besides the listen addresses: those others
    // reach this node at (a relayed address, a confirmed public one). Asked
    // each time a message is built, from the connection's strand: it must be
    // safe to call from any strand.
    std::function<std::vector<Multiaddr>()> external_addrs;
};

struct IdentifyInfo {
    PeerId peer;
    ConnectionId connection;
    std::string protocol_version;
    std::string agent_version;
    std::vector<Multiaddr> listen_addrs;
    std::vector<std::string> protocols;
    std::optional<Multiaddr> observed_addr;
};

class Identify : public std::enable_shared_from_this<Identify> {
public:
    using Observer = std::function<void(const IdentifyInfo&)>;

    Identify(std::shared_ptr<Swarm> swarm, IdentifyConfig config);
    // Registers the protocol handler and the connection observer.
    void install();
    void add_observer(Observer o) { observers_.push_back(std::move(o)); }

    // The message this node sends on `conn`.
    IdentifyMessage local_message(const Connection& conn) const;

private:
    Task<void> identify_loop(ConnectionId id);
    base::Result<IdentifyInfo> check(const IdentifyMessage& msg, const Connection& conn) const;

    std::shared_ptr<Swarm> swarm_;
    IdentifyConfig config_;
    std::vector<Observer> observers_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace p2p
