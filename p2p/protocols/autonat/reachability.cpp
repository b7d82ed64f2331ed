/*
 * Implements the reachability tracker. Candidate addresses are filtered to dialable IP and port
 * forms, merged when equal, and ranked by source, sightings and recency. Servers carry per-round
 * flags, so each is asked at most once per round with no more than max_parallel probes out.
 * Outcomes become one result per server in a bounded, oldest-first deque. evaluate() turns a run
 * of confidence equal results at the newest end into public or private and queues a
 * ReachabilityChanged for take_events(). Time is always passed in; next_wakeup() tells the caller
 * when next_probes() or expire() next has work.
 */
#include "p2p/protocols/autonat/reachability.hpp"

#include <algorithm>
#include <utility>

namespace p2p::autonat {
namespace {

// Addresses a server could dial and whose answer is about us: an IP, then a
// TCP or UDP port, and no relay in between.
bool testable(const Multiaddr& addr) {
    auto parts = addr.components();
    std::size_t i = 0;
    if (i < parts.size() && parts[i].code == multiaddr_code::ip6zone) ++i;
    // i + 1 must index the port component, so at least two parts must remain after an optional
    // zone.
    if (i + 1 >= parts.size()) return false;
    if (parts[i].code != multiaddr_code::ip4 && parts[i].code != multiaddr_code::ip6) return false;
    if (parts[i + 1].code != multiaddr_code::tcp && parts[i + 1].code != multiaddr_code::udp) {
        return false;
    }
    // Every component is scanned, so a circuit part anywhere after a valid IP and port still
    // rejects the address.
    for (const auto& c : parts) {
        if (c.code == multiaddr_code::p2p_circuit) return false;
    }
    return true;
}

}  // namespace

std::string_view to_string(Reachability r) {
    switch (r) {
        case Reachability::unknown:
            return "unknown";
        case Reachability::public_:
            return "public";
        case Reachability::private_:
            return "private";
    }
    // Reached only for a value outside the three enumerators the switch names.
    return "unknown";
}

// Clamps the config. Confidence and max_parallel of 0 become 1, and max_results is raised to at
// least confidence, since evaluate() can only see a run of confidence if that many results are
// kept; for example, confidence 5 with max_results 3 gives max_results 5.
ReachabilityTracker::ReachabilityTracker(ClientConfig config) : config_(std::move(config)) {
    if (config_.confidence == 0) config_.confidence = 1;
    if (config_.max_parallel == 0) config_.max_parallel = 1;
    if (config_.max_results < config_.confidence) config_.max_results = config_.confidence;
}

void ReachabilityTracker::add_candidate(const Multiaddr& addr, CandidateSource source,
                                        TimePoint now) {
    // Stored without the /p2p/ suffix, so the same address with and without a peer ID is one
    // candidate.
    const Multiaddr plain = addr.without_peer_id();
    if (!testable(plain)) return;
    auto it = std::find_if(candidates_.begin(), candidates_.end(),
                           [&](const Candidate& c) { return c.addr == plain; });
    // A repeat sighting keeps the more credible source (lower enum value), counts one more
    // observation, and refreshes last_seen, which restarts the observed_ttl clock.
    if (it != candidates_.end()) {
        it->source = std::min(it->source, source);
        ++it->observations;
        it->last_seen = now;
        return;
    }
    Candidate fresh{plain, source, 1, now};
    // When full, the comparator ranks a higher source value, then fewer observations, as larger,
    // so max_element finds the least credible entry seen least often.
    if (candidates_.size() >= config_.max_candidates) {
        // Room only by pushing out a less credible address.
        auto worst = std::max_element(candidates_.begin(), candidates_.end(),
                                      [](const Candidate& a, const Candidate& b) {
                                          if (a.source != b.source) return a.source < b.source;
                                          return a.observations > b.observations;
                                      });
        // The newcomer, seen once, gives up if the worst entry is more credible, or of the same
        // source but seen more than once; a new mapped address evicts an observed one. With
        // max_candidates 0 the list stays empty.
        if (worst == candidates_.end() || worst->source < source ||
            (worst->source == source && worst->observations > 1)) {
            return;
        }
        candidates_.erase(worst);
    }
    candidates_.push_back(std::move(fresh));
}

void ReachabilityTracker::remove_candidate(const Multiaddr& addr) {
    const Multiaddr plain = addr.without_peer_id();
    std::erase_if(candidates_, [&](const Candidate& c) { return c.addr == plain; });
}

// Orders by source (mapped, listen, observed), then by more observations, then by the most recent
// sighting; stable_sort keeps insertion order among full ties. Sorting pointers avoids copying
// addresses until the output is built.
std::vector<Multiaddr> ReachabilityTracker::candidates() const {
    std::vector<const Candidate*> sorted;
    for (const auto& c : candidates_) sorted.push_back(&c);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Candidate* a, const Candidate* b) {
        if (a->source != b->source) return a->source < b->source;
        if (a->observations != b->observations) return a->observations > b->observations;
        return a->last_seen > b->last_seen;
    });
    std::vector<Multiaddr> out;
    for (const auto* c : sorted) out.push_back(c->addr);
    return out;
}

void ReachabilityTracker::add_server(const PeerId& peer) {
    // A known peer is left as it is, so re-adding a server mid-round keeps its flags; once
    // max_servers is reached, new peers are dropped.
    if (servers_.contains(peer) || servers_.size() >= config_.max_servers) return;
    servers_.emplace(peer, Server{});
}

void ReachabilityTracker::remove_server(const PeerId& peer) {
    // If a server is removed with a probe in flight, a later on_outcome for it still records its
    // vote, as only the flag update needs the server to be present.
    servers_.erase(peer);
}

std::size_t ReachabilityTracker::in_flight() const {
    return static_cast<std::size_t>(std::count_if(
        servers_.begin(), servers_.end(), [](const auto& e) { return e.second.in_flight; }));
}

void ReachabilityTracker::end_round(TimePoint now, Duration wait) {
    round_open_ = false;
    next_round_ = now + wait;
}

void ReachabilityTracker::probe_soon(TimePoint now) {
    // An open round is left alone; otherwise the next round is moved up to now, even if it was set
    // for later.
    if (!round_open_) next_round_ = now;
}

std::vector<Probe> ReachabilityTracker::next_probes(TimePoint now) {
    // Expiry runs first, so a state that just fell back to unknown has already pulled the next
    // round to now.
    expire(now);
    // The first call finds next_round_ unset and opens a round at once.
    if (!next_round_) next_round_ = now;
    if (!round_open_) {
        if (now < *next_round_) return {};
        round_open_ = true;
        // A new round clears every asked flag so each server may be asked again; in_flight flags
        // are kept.
        for (auto& [peer, s] : servers_) s.asked_this_round = false;
    }
    auto addrs = candidates();
    if (addrs.empty()) {
        // Nothing to test yet; look again once addresses may have come.
        end_round(now, config_.retry_interval);
        return {};
    }
    // Only the top max_addrs_per_request candidates are sent, and every probe from this call
    // carries the same list.
    if (addrs.size() > config_.max_addrs_per_request) addrs.resize(config_.max_addrs_per_request);

    std::vector<Probe> out;
    // busy counts probes already out, so the cap spans calls; for example, max_parallel 3 with one
    // in flight lets two more servers be asked now.
    std::size_t busy = in_flight();
    bool asked_any = false;
    for (auto& [peer, s] : servers_) {
        // Updated before the skips, so asked_any covers every server, even those passed over
        // because of the cap.
        asked_any = asked_any || s.asked_this_round;
        if (busy >= config_.max_parallel) continue;
        if (s.in_flight || s.asked_this_round) continue;
        s.in_flight = true;
        s.asked_this_round = true;
        asked_any = true;
        ++busy;
        out.push_back(Probe{peer, addrs});
    }
    // Every server of this round has answered without a decision: wait for
    // the next round. A round that has asked nobody yet stays open, so the
    // first server to arrive is asked at once.
    if (out.empty() && busy == 0 && asked_any) {
        // The gap depends on the state: retry_interval while unknown, refresh_interval once public
        // or private.
        const Duration wait =
            state_ == Reachability::unknown ? config_.retry_interval : config_.refresh_interval;
        end_round(now, wait);
    }
    return out;
}

void ReachabilityTracker::on_outcome(const PeerId& server, const ProbeOutcome& outcome,
                                     TimePoint now) {
    // The flag is cleared for every outcome, so a no_answer frees a slot without casting a vote;
    // the server's asked flag stays set, so it is not asked again this round.
    if (auto it = servers_.find(server); it != servers_.end()) it->second.in_flight = false;
    if (outcome.kind == ProbeOutcome::Kind::no_answer) return;
    std::optional<Multiaddr> address;
    // A server may name any address in its answer; keep it only when it is
    // one we asked about, so that a lying server cannot put an address of
    // its choosing into what we announce.
    if (outcome.address) {
        const Multiaddr plain = outcome.address->without_peer_id();
        const bool ours = std::any_of(candidates_.begin(), candidates_.end(),
                                      [&](const Candidate& c) { return c.addr == plain; });
        if (ours) address = plain;
    }
    // A server's older result is removed before the new one is appended, so each server holds one
    // vote, at its newest position.
    std::erase_if(results_, [&](const Result& r) { return r.server == server; });
    results_.push_back(Result{server, now, outcome.kind == ProbeOutcome::Kind::reached, address});
    while (results_.size() > config_.max_results) results_.pop_front();
    evaluate(now);
}

// Counts the run of equal outcomes at the newest end. With confidence 3, the sequence reached,
// reached, unreachable, reached gives a run of one and decides nothing, while unreachable followed
// by three reached makes the node public.
void ReachabilityTracker::evaluate(TimePoint now) {
    if (results_.size() < config_.confidence) return;
    const bool last = results_.back().reached;
    std::size_t run = 0;
    for (auto it = results_.rbegin(); it != results_.rend() && it->reached == last; ++it) ++run;
    if (run < config_.confidence) return;
    if (last) {
        std::optional<Multiaddr> address;
        // Takes the newest result that has an address; if none has one, the existing confirmation
        // is kept, and it is empty unless the node was already public.
        for (auto it = results_.rbegin(); it != results_.rend() && !address; ++it)
            address = it->address;
        if (!address) address = confirmed_;
        set_state(Reachability::public_, address);
    } else {
        set_state(Reachability::private_, std::nullopt);
    }
    // Decided or confirmed: this round is over.
    end_round(now, config_.refresh_interval);
}

void ReachabilityTracker::set_state(Reachability s, std::optional<Multiaddr> address) {
    // No event when both state and address are unchanged; a new address alone while public does
    // emit one.
    if (s == state_ && address == confirmed_) return;
    events_.push_back(ReachabilityChanged{state_, s, address});
    state_ = s;
    confirmed_ = std::move(address);
}

void ReachabilityTracker::expire(TimePoint now) {
    // Results are oldest first, so the loop stops at the first one still fresh; an answer exactly
    // result_ttl old is dropped.
    while (!results_.empty() && results_.front().at + config_.result_ttl <= now)
        results_.pop_front();
    std::erase_if(candidates_, [&](const Candidate& c) {
        // Only observed candidates age out; mapped and listen ones stay until remove_candidate.
        return c.source == CandidateSource::observed && c.last_seen + config_.observed_ttl <= now;
    });
    // With no answers left, a decided state falls back to unknown, and the next round is pulled to
    // now unless one is open.
    if (results_.empty() && state_ != Reachability::unknown) {
        set_state(Reachability::unknown, std::nullopt);
        probe_soon(now);
    }
}

TimePoint ReachabilityTracker::next_wakeup(TimePoint now) const {
    // While a round is open, or before the first call, the next look is after retry_interval;
    // otherwise it is the scheduled round start. The earliest result or observed-candidate expiry
    // can bring it sooner, and the result is never before now.
    TimePoint t = round_open_ || !next_round_ ? now + config_.retry_interval : *next_round_;
    if (!results_.empty()) t = std::min(t, results_.front().at + config_.result_ttl);
    for (const auto& c : candidates_) {
        if (c.source == CandidateSource::observed)
            t = std::min(t, c.last_seen + config_.observed_ttl);
    }
    return std::max(t, now);
}

std::vector<ReachabilityChanged> ReachabilityTracker::take_events() {
    // Hands over the queued events and leaves the queue empty, so each event is returned once.
    return std::exchange(events_, {});
}

}  // namespace p2p::autonat
