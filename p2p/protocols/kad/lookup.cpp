/*
 * Runs one iterative lookup toward a target key and decides which addresses named by other peers
 * may be dialed. Lookup keeps its candidates sorted by distance to the target. next() hands out
 * requests to the nearest live peers, and on_success, on_failure and timeouts update their states.
 * The lookup finishes once the k nearest peers that have not failed have all answered, or once its
 * overall deadline passes. The caller calls next() after each event and at wake_at(), then reads
 * result(). may_dial_named and NamedAddresses filter the addresses of peers that were named:
 * NamedAddresses hands each address out once and caps how many peers one host may hold.
 */
#include "p2p/protocols/kad/lookup.hpp"

#include <algorithm>
#include <utility>

#include "p2p/swarm/address_scope.hpp"

namespace p2p::kad {

namespace {

// Clamps the limits so the window loops can make progress: with k or alpha at 0, next() would
// never ask anyone.
LookupLimits sane(LookupLimits l) {
    l.k = std::max<std::size_t>(l.k, 1);
    l.alpha = std::max<std::size_t>(l.alpha, 1);
    // Fewer candidates than k could never fill the result.
    l.max_candidates = std::max(l.max_candidates, l.k);
    return l;
}

// How many distinct peers one lookup takes in, forgotten ones included:
// enough to walk past several rounds of far peers, few enough that made-up
// peers cannot keep it busy.
constexpr std::size_t kSeenPerCandidate = 8;

}  // namespace

// Seeds go through add() at one hop, so the local peer and duplicates are dropped.
Lookup::Lookup(const Key& target, PeerId local, std::span<const PeerId> seeds, LookupLimits limits,
               TimePoint now)
    : target_(target),
      local_(std::move(local)),
      limits_(sane(limits)),
      deadline_(now + limits_.lookup_timeout) {
    for (const auto& peer : seeds) add(peer, 1);
    // With no peer to ask there is nothing to wait for.
    finished_ = window_answered();
}

// Linear search. The returned pointer is only good until the next add(), which inserts and erases
// elements.
const Lookup::Candidate* Lookup::find(const PeerId& peer) const {
    auto it = std::find_if(candidates_.begin(), candidates_.end(),
                           [&](const Candidate& c) { return c.peer == peer; });
    return it == candidates_.end() ? nullptr : &*it;
}

Lookup::Candidate* Lookup::find_mut(const PeerId& peer) {
    return const_cast<Candidate*>(std::as_const(*this).find(peer));
}

// A peer seen once is never taken again, even after it has been forgotten. Once seen_ holds
// max_candidates*8 peers, for example 160 when max_candidates is 20, no new peer is taken at all.
void Lookup::add(const PeerId& peer, std::size_t hops) {
    if (peer == local_ || seen_.contains(peer) ||
        seen_.size() >= limits_.max_candidates * kSeenPerCandidate) {
        return;
    }
    seen_.insert(peer);
    Candidate c{peer, distance(key_for_peer(peer), target_), State::not_contacted, hops, {}};
    // Keeps candidates_ sorted nearest first. A new peer goes before any peer at an equal
    // distance.
    auto pos = std::lower_bound(candidates_.begin(), candidates_.end(), c.distance,
                                [](const Candidate& a, const Key& d) { return a.distance < d; });
    candidates_.insert(pos, std::move(c));
    // Too many: forget the farthest peers not being asked and not answered.
    // Those waiting or answered stay, so their answers still count and the
    // result keeps them; there are never more of them than peers asked.
    for (std::size_t i = candidates_.size();
         candidates_.size() > limits_.max_candidates && i-- > 0;) {
        const State st = candidates_[i].state;
        if (st == State::not_contacted || st == State::failed) {
            candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

std::size_t Lookup::in_flight() const {
    return static_cast<std::size_t>(std::count_if(
        candidates_.begin(), candidates_.end(),
        [](const Candidate& c) { return c.state == State::waiting; }));
}

// The window is the first k candidates that have not failed. If fewer than k remain and all have
// answered (for example, two answered and the rest failed with k=3), the lookup counts as done. An
// empty list also counts as done.
bool Lookup::window_answered() const {
    std::size_t live = 0;
    for (const auto& c : candidates_) {
        if (live == limits_.k) break;
        if (c.state == State::failed) continue;
        ++live;
        if (c.state != State::succeeded) return false;
    }
    return true;
}

// Expired requests turn failed, which moves the next live peer into the window.
void Lookup::advance(TimePoint now) {
    if (finished_) return;
    if (now >= deadline_) {
        finished_ = true;
        timed_out_ = true;
        return;
    }
    for (auto& c : candidates_) {
        if (c.state == State::waiting && now >= c.deadline) c.state = State::failed;
    }
    finished_ = window_answered();
}

// The `waiting` count starts at the number of requests already in flight, so the total never
// exceeds alpha. For example, with alpha 3 and one request waiting, at most two peers are
// returned. Pass 0 gives peers accepted by `ready` the first slots, and pass 1 fills whatever
// slots remain.
std::vector<PeerId> Lookup::next(TimePoint now, const std::function<bool(const PeerId&)>& ready) {
    advance(now);
    std::vector<PeerId> out;
    if (finished_) return out;
    std::size_t waiting = in_flight();
    // First the ready peers of the window, then (or, with no `ready`, only)
    // all of them, nearest first.
    for (int pass = ready ? 0 : 1; pass < 2; ++pass) {
        std::size_t live = 0;
        for (auto& c : candidates_) {
            if (live == limits_.k || waiting == limits_.alpha) break;
            if (c.state == State::failed) continue;
            ++live;
            if (c.state != State::not_contacted) continue;
            if (pass == 0 && !ready(c.peer)) continue;
            c.state = State::waiting;
            c.deadline = now + limits_.request_timeout;
            ++waiting;
            out.push_back(c.peer);
        }
    }
    return out;
}

// Const, so it runs no advance() and checks both deadlines itself. It returns a hop count only for
// a request that is still pending.
std::optional<std::size_t> Lookup::counts(const PeerId& peer, TimePoint now) const {
    if (finished_ || now >= deadline_) return std::nullopt;
    const Candidate* c = find(peer);
    if (!c || c->state != State::waiting || now >= c->deadline) return std::nullopt;
    return c->hops;
}

// Late, unknown or repeated answers return nullopt and change nothing. Peers named in an answer
// come in one hop further away than the peer that named them.
std::optional<std::size_t> Lookup::on_success(const PeerId& peer, std::span<const PeerId> closer,
                                              TimePoint now) {
    advance(now);
    if (finished_) return std::nullopt;
    Candidate* c = find_mut(peer);
    if (!c || c->state != State::waiting) return std::nullopt;
    c->state = State::succeeded;
    // Copied before add() moves candidates around.
    const std::size_t hops = c->hops;
    for (const auto& p : closer) add(p, hops + 1);
    finished_ = window_answered();
    return hops;
}

void Lookup::on_failure(const PeerId& peer, TimePoint now) {
    advance(now);
    if (finished_) return;
    Candidate* c = find_mut(peer);
    if (!c || c->state != State::waiting) return;
    c->state = State::failed;
    finished_ = window_answered();
}

// Earliest of the overall deadline and the deadlines of pending requests. At that time, next() or
// advance() turns the expiry into state.
std::optional<TimePoint> Lookup::wake_at() const {
    if (finished_) return std::nullopt;
    TimePoint at = deadline_;
    for (const auto& c : candidates_) {
        if (c.state == State::waiting) at = std::min(at, c.deadline);
    }
    return at;
}

// Nearest answered peers, up to k of them. After a timeout there may be fewer.
std::vector<PeerId> Lookup::result() const {
    std::vector<PeerId> out;
    for (const auto& c : candidates_) {
        if (out.size() == limits_.k) break;
        if (c.state == State::succeeded) out.push_back(c.peer);
    }
    return out;
}

// A node that is itself on loopback may dial anything. Addresses with scope other are always
// allowed.
bool may_dial_named(const Multiaddr& addr, const Multiaddr& named_via, bool node_on_loopback) {
    if (node_on_loopback) return true;
    if (address_scope(addr) == AddressScope::other) return true;
    // A loopback or link-local address: only on the word of a peer on this
    // very machine.
    return !named_via.empty() && address_scope(named_via) == AddressScope::loopback;
}

// Returns true only if at least one listen address has an IP host and every such address is
// loopback. A node with no IP addresses gets false.
bool on_loopback_only(std::span<const Multiaddr> listen_addrs) {
    bool any_ip = false;
    for (const auto& a : listen_addrs) {
        if (!address_host(a)) continue;  // no IP (in-memory)
        any_ip = true;
        if (address_scope(a) != AddressScope::loopback) return false;
    }
    return any_ip;
}

// Seeds start out settled, so admit() never returns addresses for them.
NamedAddresses::NamedAddresses(std::span<const PeerId> seeds, std::size_t max_peers_per_host,
                               bool node_on_loopback)
    : max_peers_per_host_(max_peers_per_host),
      node_on_loopback_(node_on_loopback),
      settled_(seeds.begin(), seeds.end()) {}

// A peer becomes settled only when it yields at least one address. A peer with none stays open and
// can be tried again with other addresses. Each host is counted once per peer. With
// max_peers_per_host 2, once two peers hold a host, a third peer's addresses on that host are
// skipped.
std::vector<Multiaddr> NamedAddresses::admit(const PeerId& peer, std::span<const Multiaddr> addrs,
                                             const Multiaddr& named_via) {
    std::vector<Multiaddr> out;
    if (settled_.contains(peer)) return out;
    // Hosts this peer takes a place on, once each, whatever its addresses.
    std::vector<std::string> hosts;
    for (const auto& named : addrs) {
        Multiaddr a = named.without_peer_id();
        if (a.empty() || handed_out_.contains(a) ||
            std::find(out.begin(), out.end(), a) != out.end() ||
            !may_dial_named(a, named_via, node_on_loopback_)) {
            continue;
        }
        if (auto host = address_host(a)) {
            const bool counted = std::find(hosts.begin(), hosts.end(), *host) != hosts.end();
            if (!counted) {
                auto it = peers_per_host_.find(*host);
                if (it != peers_per_host_.end() && it->second >= max_peers_per_host_) continue;
                hosts.push_back(std::move(*host));
            }
        }
        out.push_back(std::move(a));
    }
    // Counters change only when something is handed out, so a rejected peer takes no host slot.
    if (out.empty()) return out;
    settled_.insert(peer);
    for (const auto& a : out) handed_out_.insert(a);
    for (const auto& h : hosts) ++peers_per_host_[h];
    return out;
}

}  // namespace p2p::kad
