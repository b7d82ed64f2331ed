// What the node believes about its own reachability, as pure state: the
// addresses it may be reached at (candidates), the peers that can test them
// (servers), the answers they gave, and when to ask again. It does no I/O
// and reads no clock: the behaviour passes the time in, takes the probes to
// send, and reports each answer back. Not thread-safe; the behaviour keeps
// it on the swarm's strand.
//
//   unknown  --N reached----------------->  public
//   unknown  --N unreachable------------->  private
//   public   --N unreachable------------->  private
//   private  --N reached----------------->  public
//   public, private --every answer expired-->  unknown
//   (N = confidence, in a row, each from a different server)
//
// One vote per server: a newer answer from a server replaces its older
// one, so a single peer cannot decide the state by answering repeatedly.
// Refusals, bad answers and failed streams say nothing about our
// reachability and cast no vote.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::autonat {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

enum class Reachability { unknown, public_, private_ };

std::string_view to_string(Reachability r);

// The state changed, or while public the confirmed address changed.
struct ReachabilityChanged {
    Reachability old_state;
    Reachability new_state;
    // The address a server reached us at; set when public.
    std::optional<Multiaddr> address;
};

// Where a candidate address came from; a request lists the more credible
// sources first. A mapping made on the router comes first. A listen address
// comes before an address a peer saw: over TCP without port reuse a peer
// sees the passing port of our outbound connection, which nobody can dial,
// while a listen address on a public IP is exactly what a server should
// try (and one on a private IP is left out by the server at no cost, as it
// dials only the IP the request came from).
enum class CandidateSource { mapped = 0, listen = 1, observed = 2 };

struct ClientConfig {
    // Answers in a row needed to call the node public or private.
    std::size_t confidence = 3;
    // Probes in flight at once, each to a different server.
    std::size_t max_parallel = 3;
    // Time between rounds while the state is unknown, or when a round ran
    // out of servers before it decided.
    Duration retry_interval = std::chrono::seconds(15);
    // Time between rounds once the state is known.
    Duration refresh_interval = std::chrono::minutes(15);
    // An answer older than this no longer counts; with none left the state
    // goes back to unknown.
    Duration result_ttl = std::chrono::hours(1);
    // An observed address not seen again for this long is dropped.
    Duration observed_ttl = std::chrono::hours(1);
    // Bounds: candidate addresses (the least credible is dropped past it),
    // servers remembered (new ones are ignored past it), addresses in one
    // request, answers kept.
    std::size_t max_candidates = 16;
    std::size_t max_servers = 256;
    std::size_t max_addrs_per_request = 8;
    std::size_t max_results = 16;
};

// Ask `server` to dial us back at `addrs`.
struct Probe {
    PeerId server;
    std::vector<Multiaddr> addrs;
};

// What came of a probe.
struct ProbeOutcome {
    enum class Kind {
        reached,      // OK: the server dialled us at `address`
        unreachable,  // E_DIAL_ERROR: every dial failed
        no_answer,    // refused, bad request, stream failure: no vote
    };
    Kind kind = Kind::no_answer;
    std::optional<Multiaddr> address;
};

class ReachabilityTracker {
  public:
    explicit ReachabilityTracker(ClientConfig config = {});

    const ClientConfig& config() const { return config_; }
    Reachability reachability() const { return state_; }
    const std::optional<Multiaddr>& confirmed_address() const { return confirmed_; }

    // Candidates. An address without an IP and a TCP or UDP port, or with a
    // /p2p-circuit/ part, is ignored (a server could not dial it, or the
    // answer would be about the relay). A /p2p/ suffix is removed.
    void add_candidate(const Multiaddr& addr, CandidateSource source, TimePoint now);
    void remove_candidate(const Multiaddr& addr);
    std::vector<Multiaddr> candidates() const;

    // Peers known to serve the protocol and connected now.
    void add_server(const PeerId& peer);
    void remove_server(const PeerId& peer);
    std::size_t num_servers() const { return servers_.size(); }

    // The probes to start now (each server at most once per round, at most
    // max_parallel in flight); each must be answered by on_outcome().
    std::vector<Probe> next_probes(TimePoint now);
    // Records what came of a probe to `server`.
    void on_outcome(const PeerId& server, const ProbeOutcome& outcome, TimePoint now);
    // Drops expired answers and observed addresses.
    void expire(TimePoint now);
    // When next_probes() or expire() has work next.
    TimePoint next_wakeup(TimePoint now) const;
    // Starts a round now, for example after the listen addresses changed.
    void probe_soon(TimePoint now);

    std::vector<ReachabilityChanged> take_events();

  private:
    struct Candidate {
        Multiaddr addr;
        CandidateSource source;
        std::size_t observations = 0;
        TimePoint last_seen;
    };
    struct Server {
        bool in_flight = false;
        bool asked_this_round = false;
    };
    struct Result {
        PeerId server;
        TimePoint at;
        bool reached;
        std::optional<Multiaddr> address;
    };

    void end_round(TimePoint now, Duration wait);
    void evaluate(TimePoint now);
    void set_state(Reachability s, std::optional<Multiaddr> address);
    std::size_t in_flight() const;

    ClientConfig config_;
    Reachability state_ = Reachability::unknown;
    std::optional<Multiaddr> confirmed_;
    std::vector<Candidate> candidates_;
    std::map<PeerId, Server> servers_;
    std::deque<Result> results_;  // oldest first
    // Unset until the first call: the first round starts at once.
    std::optional<TimePoint> next_round_;
    bool round_open_ = false;
    std::vector<ReachabilityChanged> events_;
};

}  // namespace p2p::autonat
