// Which dial-back requests this node serves, as pure state: the addresses
// of one request it is willing to dial, and the rate limits per peer and in
// all. It does no I/O and reads no clock. Not thread-safe; the behaviour
// keeps it on the swarm's strand.
//
// A request is served only at addresses on the very IP the request came
// from. Otherwise anyone could make many servers dial a third party (a
// flood with our help), or probe hosts behind us on our own network.
// Requests over a relayed connection have no IP of their own to check and
// are refused. Only requests that lead to a dial count against the limits,
// so refusing a flood costs the flooder's future nothing once it stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/autonat/autonat_message.hpp"

namespace p2p::autonat {

struct ServerConfig {
    // Addresses dialled for one request; the rest are not tried.
    std::size_t max_addrs = 4;
    // One dial-back per peer in this time.
    std::chrono::steady_clock::duration per_peer_interval = std::chrono::seconds(30);
    // Dial-backs in all per window.
    std::size_t global_limit = 30;
    std::chrono::steady_clock::duration global_window = std::chrono::minutes(1);
    // Peers remembered for their limit; when full, requests from peers not
    // in it are refused until entries age out.
    std::size_t max_tracked_peers = 1024;
};

// What to do with one request: dial `addrs`, or answer `status` with
// `reason` and dial nothing.
struct DialDecision {
    std::vector<Multiaddr> addrs;
    ResponseStatus status = ResponseStatus::ok;
    std::string reason;

    bool accepted() const { return status == ResponseStatus::ok; }
};

class ServerPolicy {
  public:
    explicit ServerPolicy(ServerConfig config = {}) : config_(config) {}

    const ServerConfig& config() const { return config_; }

    // Decides on a Dial from `requester`, who reached us over a connection
    // whose remote end is `observed`; `local_addrs` are the addresses this
    // node listens on (a loopback or link-local address is dialled only if
    // we are on such a network ourselves). An accepted request is counted
    // against the limits at once.
    DialDecision decide(const PeerId& requester, const Multiaddr& observed, const Dial& dial,
                        const std::vector<Multiaddr>& local_addrs,
                        std::chrono::steady_clock::time_point now);

  private:
    void expire(std::chrono::steady_clock::time_point now);

    ServerConfig config_;
    std::unordered_map<PeerId, std::chrono::steady_clock::time_point> last_served_;
    std::deque<std::chrono::steady_clock::time_point> served_;  // oldest first
};

}  // namespace p2p::autonat
