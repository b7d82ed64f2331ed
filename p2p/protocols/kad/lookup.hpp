// One iterative Kademlia lookup as pure state: the target key, the peers
// learned so far in XOR distance order from it, each with its state and hop
// count, and the rules for whom to ask next and when to stop. It does no I/O
// and reads no clock. The caller asks the peers that next() names, reports
// each answer (on_success, with the closer peers it named) or failure
// (on_failure), and calls next() again after each report and at wake_at().
// The current time comes in with each of these calls; time limits take
// effect only through them. Not thread-safe: the Kademlia behaviour keeps
// each lookup on the swarm's strand, and tests drive it directly.
//
// A candidate's states:
//
//   not_contacted --next()--> waiting --on_success()------------> succeeded
//         |                      |
//         |                      +--on_failure(), or its request's
//         |                      |  time limit passes------------> failed
//   (forgotten when over the     |
//    candidate cap and among     +--(kept while waiting, whatever the cap)
//    the farthest; failed too)
//
// Succeeded and failed are final: an answer that comes after its request's
// time limit is ignored, so a slow peer cannot hold the lookup past the
// limits it was given.
//
// The window: the k nearest candidates that have not failed. A failure
// widens it by one, so the next candidate takes the failed one's place. At
// most alpha requests are waiting at a time, and only peers inside the window
// are asked. The lookup is finished when every peer in the window has
// answered (so also when no peer is known at all), when its own time limit
// passes first (timed_out()), or on stop(). A request still waiting outside
// the window, pushed out by nearer peers, does not hold the lookup up.
//
// Bounds: at most max_candidates candidates are kept (beyond that the
// farthest not being asked and not answered are forgotten), and at most
// max_candidates * 8 distinct peers are ever taken in, so a stream of
// answers full of made-up peers ends with the lookup ignoring them rather
// than growing or asking forever. Each peer is asked at most once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/routing_table.hpp"

namespace p2p::kad {

struct LookupLimits {
    std::size_t k = kDefaultBucketSize;  // replication factor; 0 is taken as 1
    std::size_t alpha = 3;               // requests waiting at once; 0 is taken as 1
    std::size_t max_candidates = 200;    // less than k is taken as k
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration lookup_timeout = std::chrono::seconds(60);
};

class Lookup {
public:
    enum class State { not_contacted, waiting, succeeded, failed };
    struct Candidate {
        PeerId peer;
        Key distance;  // from the target
        State state = State::not_contacted;
        // Requests on the path to this peer, its own included: 1 for a seed,
        // one more than the peer that first named it otherwise.
        std::size_t hops = 1;
        TimePoint deadline{};  // while waiting: when its request fails
    };

    // `seeds` (the routing table's nearest peers, say) start at one hop. The
    // local peer is never a candidate, whoever names it.
    Lookup(const Key& target, PeerId local, std::span<const PeerId> seeds, LookupLimits limits,
           TimePoint now);

    // Peers to ask now; each becomes waiting. Empty once finished. Also the
    // place where time limits passed since the last call take effect.
    // Within the window, peers for which `ready` is true (those the caller
    // can ask without a dial) are asked before the others: the answers a
    // record lookup waits for come a round trip away instead of a
    // handshake, and no handshake's work on this node delays reading them.
    // The order changes; whom the lookup asks before it finishes does not.
    std::vector<PeerId> next(TimePoint now,
                             const std::function<bool(const PeerId&)>& ready = {});
    // `peer` answered, naming `closer` peers. Returns its hop count when the
    // answer counts; nothing when the peer was not waiting for an answer
    // (never asked, answered or failed already, past its time limit, or
    // forgotten) or the lookup has finished.
    std::optional<std::size_t> on_success(const PeerId& peer, std::span<const PeerId> closer,
                                          TimePoint now);
    // The request to `peer` failed. Ignored unless it was waiting.
    void on_failure(const PeerId& peer, TimePoint now);
    // Ends the lookup now with what it has.
    void stop() { finished_ = true; }

    bool finished() const { return finished_; }
    // Finished because its own time limit passed before the window was done.
    bool timed_out() const { return timed_out_; }
    // When next() must be called even if no answer comes: the earliest time
    // limit of a waiting request or of the lookup. Nothing once finished.
    std::optional<TimePoint> wake_at() const;
    // The hop count of `peer`'s answer if it came now: nothing when the
    // lookup has finished or `peer` is not waiting for an answer within its
    // time limit. Lets a caller use what an answer carries before it works
    // through the peers the answer names.
    std::optional<std::size_t> counts(const PeerId& peer, TimePoint now) const;
    // The k nearest peers that answered, nearest first.
    std::vector<PeerId> result() const;

    const Key& target() const { return target_; }
    const LookupLimits& limits() const { return limits_; }
    std::size_t in_flight() const;
    // Nearest first.
    const std::vector<Candidate>& candidates() const { return candidates_; }
    const Candidate* find(const PeerId& peer) const;
    // Distinct peers taken in so far, forgotten ones included.
    std::size_t seen() const { return seen_.size(); }

private:
    Candidate* find_mut(const PeerId& peer);
    void add(const PeerId& peer, std::size_t hops);
    // Applies the time limits passed by `now`; then whether it is finished.
    void advance(TimePoint now);
    bool window_answered() const;

    Key target_;
    PeerId local_;
    LookupLimits limits_;
    TimePoint deadline_;
    std::vector<Candidate> candidates_;  // nearest first
    std::unordered_set<PeerId> seen_;
    bool finished_ = false;
    bool timed_out_ = false;
};

// The addresses an answer gives for the peers it names are the answering
// peer's word alone. A hostile peer can name made-up peers at an address of
// its choosing, so that each lookup dials that host over and over, or dials
// the node's own machine or link (whose services may trust local callers).
// These rules decide which named addresses one lookup lets the node dial:
//
// - A loopback or link-local address (see address_scope()) named by a remote
//   peer, one reached over an address that is not loopback, is never
//   dialled, unless the node itself listens on loopback only (a test
//   network, a local setup), where its peers are on loopback too.
// - Each address is handed out once per lookup: named for several peers, it
//   goes to the first of them only.
// - At most max_peers_per_host distinct named peers on one host (see
//   address_host(): an IPv4 address, an IPv6 /64, a DNS name) get addresses
//   in one lookup.
// - A peer gets addresses the first time it is named with any that pass;
//   the lookup's seeds (known from the routing table) get none.
//
// A named peer given no address is not worth asking. Peers the node is
// connected to need no dial: the caller asks them over their connection
// without asking these rules. Pure: no I/O, no clock.

// Whether `addr`, named by a peer reached at `named_via`, may be dialled at
// all by a node that listens on loopback only (`node_on_loopback`) or not.
// An empty `named_via` (not known) counts as remote.
bool may_dial_named(const Multiaddr& addr, const Multiaddr& named_via, bool node_on_loopback);

// Whether a node listening at `listen_addrs` is on loopback only: it has IP
// listen addresses and all of them are loopback.
bool on_loopback_only(std::span<const Multiaddr> listen_addrs);

class NamedAddresses {
public:
    NamedAddresses(std::span<const PeerId> seeds, std::size_t max_peers_per_host,
                   bool node_on_loopback);

    // The addresses of `peer`, named by a peer reached at `named_via`, that
    // this lookup may dial: those of `addrs` the rules above let through
    // (each without a /p2p/ suffix). Empty when there are none, or when the
    // peer got its addresses before or is a seed.
    std::vector<Multiaddr> admit(const PeerId& peer, std::span<const Multiaddr> addrs,
                                 const Multiaddr& named_via);

private:
    std::size_t max_peers_per_host_;
    bool node_on_loopback_;
    std::unordered_set<PeerId> settled_;  // seeds and peers given addresses
    std::unordered_set<Multiaddr> handed_out_;
    std::unordered_map<std::string, std::size_t> peers_per_host_;
};

}  // namespace p2p::kad
