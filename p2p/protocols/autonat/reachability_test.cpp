/*
 * Drives ReachabilityTracker directly on a clock the tests advance by hand. A Fixture registers
 * servers with fresh random peer IDs and one listen candidate, and step() answers each due probe
 * in turn from a scripted list of outcomes. The tests cover how runs of answers decide the state,
 * one vote per server, per-round and max_parallel limits on probes, retry versus refresh timing,
 * and expiry back to unknown. They also cover refusing unasked addresses, candidate ranking and
 * bounds, and that probing waits for a candidate.
 */
#include "p2p/protocols/autonat/reachability.hpp"

#include <gtest/gtest.h>

#include "p2p/core/keys.hpp"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using Kind = ProbeOutcome::Kind;

// Only for literals known to parse; the result is dereferenced without a check.
Multiaddr ma(std::string_view s) {
    return *Multiaddr::parse(s);
}

// A new random Ed25519 key per call, so each call gives a distinct peer.
PeerId peer() {
    return PeerId::from_public_key(Ed25519Keypair::generate().public_key());
}

const Multiaddr kPublicAddr = ma("/ip4/198.51.100.7/tcp/4001");

struct Fixture {
    // The candidate is added at now, so the tracker has an address to test from its first call.
    explicit Fixture(std::size_t servers, ClientConfig cfg = {}) : tracker(cfg) {
        for (std::size_t i = 0; i < servers; ++i) {
            ids.push_back(peer());
            tracker.add_server(ids.back());
        }
        tracker.add_candidate(kPublicAddr, CandidateSource::listen, now);
    }
    // Answers every probe now due with the next outcome from `outcomes`.
    std::vector<Probe> step(std::vector<Kind>& outcomes) {
        // Each probe is answered right after the call, in the order returned; a probe left when
        // the outcomes run out stays in flight. A reached answer names the probe's first address,
        // a candidate it was asked about, so the tracker keeps it as confirmed.
        auto probes = tracker.next_probes(now);
        for (const auto& p : probes) {
            if (outcomes.empty()) break;
            ProbeOutcome o{outcomes.front(), std::nullopt};
            outcomes.erase(outcomes.begin());
            if (o.kind == Kind::reached) o.address = p.addrs.front();
            tracker.on_outcome(p.server, o, now);
        }
        return probes;
    }

    TimePoint now = TimePoint{} + 1000h;
    ReachabilityTracker tracker;
    std::vector<PeerId> ids;
};

TEST(Reachability, AnswersDecideTheState) {
    const struct Case {
        const char* name;
        std::vector<Kind> answers;
        Reachability expected;
        std::size_t events;
    } cases[] = {
        {"three reached", {Kind::reached, Kind::reached, Kind::reached}, Reachability::public_, 1},
        {"two reached are not enough", {Kind::reached, Kind::reached}, Reachability::unknown, 0},
        {"three unreachable",
         {Kind::unreachable, Kind::unreachable, Kind::unreachable},
         Reachability::private_,
         1},
        {"a failure breaks the run",
         {Kind::reached, Kind::reached, Kind::unreachable, Kind::reached},
         Reachability::unknown,
         0},
        {"refusals cast no vote",
         {Kind::reached, Kind::no_answer, Kind::reached, Kind::no_answer, Kind::reached},
         Reachability::public_,
         1},
        {"private, then public",
         {Kind::unreachable, Kind::unreachable, Kind::unreachable, Kind::reached, Kind::reached,
          Kind::reached},
         Reachability::public_,
         2},
        {"public survives one failure",
         {Kind::reached, Kind::reached, Kind::reached, Kind::unreachable},
         Reachability::public_,
         1},
    };
    // One server per scripted answer and max_parallel 1, so one probe is out at a time. Equal
    // refresh and retry intervals bring a new round 15 seconds after a decision.
    for (const auto& c : cases) {
        ClientConfig cfg;
        cfg.max_parallel = 1;
        cfg.refresh_interval = cfg.retry_interval;  // keep rounds coming
        Fixture f(c.answers.size(), cfg);
        std::vector<Kind> answers = c.answers;
        std::vector<ReachabilityChanged> events;
        // 100 one-second steps leave room for the wait between rounds; the loop stops as soon as
        // every scripted answer is used.
        for (int i = 0; i < 100 && !answers.empty(); ++i) {
            f.step(answers);
            for (auto& e : f.tracker.take_events()) events.push_back(e);
            f.now += 1s;
        }
        EXPECT_TRUE(answers.empty()) << c.name;
        EXPECT_EQ(f.tracker.reachability(), c.expected) << c.name;
        EXPECT_EQ(events.size(), c.events) << c.name;
        // Each reached answer named the listen candidate, so both the confirmed address and the
        // last event's address must be that candidate.
        if (c.expected == Reachability::public_) {
            EXPECT_EQ(f.tracker.confirmed_address(), kPublicAddr) << c.name;
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().new_state, Reachability::public_);
            EXPECT_EQ(events.back().address, kPublicAddr);
        }
    }
}

// Outcomes are given without probes; each replaces the server's previous one, leaving a single
// result, below the default confidence of 3.
TEST(Reachability, OneServerHasOneVote) {
    Fixture f(1);
    for (int i = 0; i < 3; ++i) {
        f.tracker.on_outcome(f.ids[0], {Kind::reached, kPublicAddr}, f.now);
        f.now += 1s;
    }
    EXPECT_EQ(f.tracker.reachability(), Reachability::unknown);
}

TEST(Reachability, AsksDistinctServersAtMostMaxParallel) {
    ClientConfig cfg;
    cfg.max_parallel = 2;
    Fixture f(5, cfg);
    // Five servers but max_parallel 2: the first call opens two probes, and a second call at the
    // same time opens none.
    auto first = f.tracker.next_probes(f.now);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].server, first[1].server);
    EXPECT_TRUE(f.tracker.next_probes(f.now).empty()) << "two already in flight";

    // One answer frees a slot; the next probe must go to a third server, since both first servers
    // are marked asked this round.
    f.tracker.on_outcome(first[0].server, {Kind::unreachable, {}}, f.now);
    auto second = f.tracker.next_probes(f.now);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].server, first[0].server) << "a server is asked once per round";
    EXPECT_NE(second[0].server, first[1].server);
}

TEST(Reachability, RoundsWaitRetryWhileUnknownAndRefreshOnceKnown) {
    ClientConfig cfg;
    Fixture f(2, cfg);
    // Two reached answers are below confidence 3, and with both servers asked and none in flight,
    // the next call ends the round for retry_interval.
    auto probes = f.tracker.next_probes(f.now);
    ASSERT_EQ(probes.size(), 2u);
    for (const auto& p : probes)
        f.tracker.on_outcome(p.server, {Kind::reached, kPublicAddr}, f.now);
    // Every server answered without a decision: the round ends.
    EXPECT_TRUE(f.tracker.next_probes(f.now).empty());
    EXPECT_EQ(f.tracker.next_wakeup(f.now), f.now + cfg.retry_interval);
    EXPECT_TRUE(f.tracker.next_probes(f.now + cfg.retry_interval - 1ms).empty());

    f.now += cfg.retry_interval;
    f.tracker.add_server(peer());
    // The new round clears the asked flags, so the two earlier servers are asked again with the
    // new one; their votes replace the old ones, giving three reached in a row.
    probes = f.tracker.next_probes(f.now);
    ASSERT_EQ(probes.size(), 3u);
    for (const auto& p : probes)
        f.tracker.on_outcome(p.server, {Kind::reached, kPublicAddr}, f.now);
    EXPECT_EQ(f.tracker.reachability(), Reachability::public_);
    EXPECT_TRUE(f.tracker.next_probes(f.now + cfg.refresh_interval - 1s).empty());
    // After the decision the round ends with refresh_interval; at exactly that time all three
    // servers are asked again.
    EXPECT_EQ(f.tracker.next_probes(f.now + cfg.refresh_interval).size(), 3u);
}

TEST(Reachability, ANewServerIsAskedWhileTheFirstRoundWaitsForServers) {
    Fixture f(0);
    // With no servers the round opens, but nobody is asked, so it stays open and a server added a
    // moment later is probed without waiting.
    EXPECT_TRUE(f.tracker.next_probes(f.now).empty());
    f.tracker.add_server(peer());
    EXPECT_EQ(f.tracker.next_probes(f.now + 1ms).size(), 1u);
}

TEST(Reachability, OldAnswersExpireBackToUnknown) {
    ClientConfig cfg;
    cfg.result_ttl = 10min;
    cfg.refresh_interval = 1h;  // no refresh before the answers expire
    Fixture f(3, cfg);
    for (const auto& p : f.tracker.next_probes(f.now)) {
        f.tracker.on_outcome(p.server, {Kind::unreachable, {}}, f.now);
    }
    ASSERT_EQ(f.tracker.reachability(), Reachability::private_);
    (void)f.tracker.take_events();
    // The wakeup is the oldest result's expiry at 10 minutes, earlier than the 1-hour refresh; the
    // listen candidate does not age.
    EXPECT_EQ(f.tracker.next_wakeup(f.now), f.now + 10min);
    f.tracker.expire(f.now + 10min);
    EXPECT_EQ(f.tracker.reachability(), Reachability::unknown);
    auto events = f.tracker.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].old_state, Reachability::private_);
    EXPECT_EQ(events[0].new_state, Reachability::unknown);
    // Unknown again: a new round starts at once.
    EXPECT_EQ(f.tracker.next_probes(f.now + 10min).size(), 3u);
}

// The servers name an address that was never a candidate. The votes still make the node public,
// but the address is not kept, and there is no earlier confirmation to fall back on.
TEST(Reachability, AnAddressWeDidNotAskAboutIsNotConfirmed) {
    Fixture f(3);
    for (const auto& p : f.tracker.next_probes(f.now)) {
        f.tracker.on_outcome(p.server, {Kind::reached, ma("/ip4/203.0.113.9/tcp/80")}, f.now);
    }
    EXPECT_EQ(f.tracker.reachability(), Reachability::public_);
    EXPECT_EQ(f.tracker.confirmed_address(), std::nullopt);
}

TEST(Reachability, CandidatesAreRankedFilteredAndBounded) {
    ClientConfig cfg;
    cfg.max_candidates = 3;
    cfg.observed_ttl = 1h;
    ReachabilityTracker t(cfg);
    const TimePoint now{};
    // Sightings: .1 once and .2 twice; the listen address then fills the third slot.
    t.add_candidate(ma("/ip4/198.51.100.1/tcp/2"), CandidateSource::observed, now);
    t.add_candidate(ma("/ip4/198.51.100.2/tcp/3"), CandidateSource::observed, now);
    t.add_candidate(ma("/ip4/198.51.100.2/tcp/3"), CandidateSource::observed, now);
    t.add_candidate(ma("/ip4/10.0.0.2/tcp/1/p2p/" + peer().to_base58()), CandidateSource::listen,
                    now);
    // The list is full, so the mapped address evicts the least credible entry: observed .1, seen
    // once.
    t.add_candidate(ma("/ip4/198.51.100.3/tcp/4"), CandidateSource::mapped, now);
    // Not testable: no IP, a relay, no port.
    t.add_candidate(ma("/dns4/example.com/tcp/4001"), CandidateSource::mapped, now);
    t.add_candidate(ma("/ip4/198.51.100.4/tcp/1/p2p-circuit"), CandidateSource::mapped, now);
    t.add_candidate(ma("/ip4/198.51.100.5"), CandidateSource::mapped, now);

    // The mapped address pushed out the observed one seen least; the rest
    // go mapped, listen (its /p2p/ part removed), observed.
    EXPECT_EQ(t.candidates(),
              (std::vector<Multiaddr>{ma("/ip4/198.51.100.3/tcp/4"), ma("/ip4/10.0.0.2/tcp/1"),
                                      ma("/ip4/198.51.100.2/tcp/3")}));
    // An observed address does not push out a more credible one.
    t.add_candidate(ma("/ip4/198.51.100.6/tcp/1"), CandidateSource::observed, now);
    // The worst entry is now the observed address seen twice, and a same-source newcomer seen once
    // cannot replace an entry seen more than once.
    EXPECT_EQ(t.candidates().size(), 3u);
    EXPECT_EQ(t.candidates().back(), ma("/ip4/198.51.100.2/tcp/3"));

    // Everything was added at now; at now plus observed_ttl only the observed address is dropped.
    t.expire(now + 1h);
    EXPECT_EQ(t.candidates(),
              (std::vector<Multiaddr>{ma("/ip4/198.51.100.3/tcp/4"), ma("/ip4/10.0.0.2/tcp/1")}))
        << "observed addresses not seen again are dropped";
}

TEST(Reachability, NoCandidatesNoProbes) {
    ReachabilityTracker t;
    t.add_server(peer());
    // The round opens, finds no addresses and ends for retry_interval; probe_soon then moves the
    // next round to one second, so the probe goes out without waiting.
    EXPECT_TRUE(t.next_probes(TimePoint{}).empty());
    t.add_candidate(kPublicAddr, CandidateSource::mapped, TimePoint{});
    t.probe_soon(TimePoint{} + 1s);
    auto probes = t.next_probes(TimePoint{} + 1s);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].addrs, std::vector<Multiaddr>{kPublicAddr});
}

}  // namespace
}  // namespace p2p::autonat
