/*
 * Decides whether to serve one dial-back request, and at which addresses, without any I/O. decide
 * first checks the request's peer info against the requester. leading_ip then reduces the observed
 * connection and each offered address to comparable IP bytes. Only plain TCP addresses on that
 * same IP are kept, deduplicated and capped. Only when some address survives are the rate limits
 * consulted: expire drops aged entries from served_ and last_served_, and an accepted request is
 * recorded in both.
 */
#include "p2p/protocols/autonat/server_policy.hpp"

#include <algorithm>

#include "p2p/swarm/address_scope.hpp"

namespace p2p::autonat {
namespace {

// The IP of an address in a form that compares equal for the same host
// (an IPv4-mapped IPv6 address as its IPv4 bytes), with the index of the
// component after it; nothing for addresses that do not start with an IP.
struct Ip {
    Bytes bytes;
    // Index just past the IP, where the TCP component must be the last one.
    std::size_t next = 0;
};

std::optional<Ip> leading_ip(const std::vector<Multiaddr::Component>& parts) {
    std::size_t i = 0;
    // A leading zone is skipped, so a zoned IPv6 address compares by its 16 address bytes alone.
    if (i < parts.size() && parts[i].code == multiaddr_code::ip6zone) ++i;
    if (i >= parts.size()) return std::nullopt;
    const Bytes& v = parts[i].value;
    if (parts[i].code == multiaddr_code::ip4 && v.size() == 4) return Ip{v, i + 1};
    if (parts[i].code == multiaddr_code::ip6 && v.size() == 16) {
        const bool mapped =
            std::all_of(v.begin(), v.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
            v[10] == 0xff && v[11] == 0xff;
        if (mapped) return Ip{Bytes(v.begin() + 12, v.end()), i + 1};
        return Ip{v, i + 1};
    }
    return std::nullopt;
}

// A circuit component anywhere in the address counts, not only at its end.
bool relayed(const std::vector<Multiaddr::Component>& parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [](const auto& c) { return c.code == multiaddr_code::p2p_circuit; });
}

DialDecision refuse(ResponseStatus status, std::string reason) {
    return DialDecision{{}, status, std::move(reason)};
}

}  // namespace

void ServerPolicy::expire(std::chrono::steady_clock::time_point now) {
    while (!served_.empty() && served_.front() + config_.global_window <= now) served_.pop_front();
    // A peer's entry lasts exactly per_peer_interval; once it is erased, the peer may be served
    // again.
    std::erase_if(last_served_,
                  [&](const auto& e) { return e.second + config_.per_peer_interval <= now; });
}

DialDecision ServerPolicy::decide(const PeerId& requester, const Multiaddr& observed,
                                  const Dial& dial, const std::vector<Multiaddr>& local_addrs,
                                  std::chrono::steady_clock::time_point now) {
    if (!dial.peer) return refuse(ResponseStatus::e_bad_request, "no peer info");
    // An absent id is allowed; only a present id that differs from the requester is refused.
    if (dial.peer->id && *dial.peer->id != requester.bytes()) {
        // Dialling back anyone but the asker would make us a tool against
        // third parties.
        return refuse(ResponseStatus::e_dial_refused, "peer info names another peer");
    }
    const auto observed_parts = observed.components();
    if (relayed(observed_parts))
        return refuse(ResponseStatus::e_dial_refused, "relayed connection");
    const auto observed_ip = leading_ip(observed_parts);
    if (!observed_ip) return refuse(ResponseStatus::e_dial_refused, "connection without an IP");

    std::vector<Multiaddr> accepted;
    for (const auto& raw : dial.peer->addrs) {
        // The cap counts accepted addresses, not inspected ones, so rejected or unreadable entries
        // do not use it up.
        if (accepted.size() >= config_.max_addrs) break;
        auto addr = Multiaddr::from_bytes(raw);
        if (!addr) continue;
        // A /p2p suffix is allowed only if it names the requester. It is then stripped, so it
        // affects neither the IP and port checks nor duplicate detection.
        if (auto id = addr->peer_id(); id && *id != requester) continue;
        const Multiaddr plain = addr->without_peer_id();
        const auto parts = plain.components();
        if (relayed(parts)) continue;
        const auto ip = leading_ip(parts);
        if (!ip || ip->bytes != observed_ip->bytes) continue;
        // Only a transport port after the IP (/tcp/<port>): nothing that
        // would send us through DNS or another hop.
        if (ip->next + 1 != parts.size() || parts[ip->next].code != multiaddr_code::tcp) continue;
        // A zero port gives nothing to dial back to.
        if (parts[ip->next].text == "0") continue;
        const AddressScope scope = address_scope(plain);
        // Addresses with a scope other than AddressScope::other, such as loopback, pass only if
        // some local address has that same scope.
        if (scope != AddressScope::other) {
            const bool ours =
                std::any_of(local_addrs.begin(), local_addrs.end(),
                            [&](const Multiaddr& l) { return address_scope(l) == scope; });
            if (!ours) continue;
        }
        // An address listed twice is kept once and takes one slot.
        if (std::find(accepted.begin(), accepted.end(), plain) == accepted.end()) {
            accepted.push_back(plain);
        }
    }
    if (accepted.empty()) {
        return refuse(ResponseStatus::e_dial_refused, "no address on the IP the request came from");
    }

    // The limits are checked only after an address has passed, so requests refused above never
    // count against them.
    expire(now);
    if (last_served_.contains(requester)) {
        return refuse(ResponseStatus::e_dial_refused, "too many requests from this peer");
    }
    if (served_.size() >= config_.global_limit) {
        return refuse(ResponseStatus::e_dial_refused, "too many requests");
    }
    // This runs after the per-peer test, so only a peer not yet tracked can be refused here, while
    // the table is full.
    if (last_served_.size() >= config_.max_tracked_peers) {
        return refuse(ResponseStatus::e_dial_refused, "too many requesting peers");
    }
    last_served_.emplace(requester, now);
    served_.push_back(now);
    return DialDecision{std::move(accepted), ResponseStatus::ok, {}};
}

}  // namespace p2p::autonat
