// The iterative lookup on its own, driven by hand or by a small driver over
// made-up networks: no sockets, and time is whatever the test passes in.
#include "p2p/protocols/kad/lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>

// Readable peers and states in failure messages (found by argument-dependent
// lookup, hence outside the unnamed namespace; static, so no other test file
// meets them).
namespace p2p {
static void PrintTo(const PeerId& p, std::ostream* os) { *os << p.to_base58(); }
}  // namespace p2p

namespace p2p::kad {

static void PrintTo(Lookup::State s, std::ostream* os) {
    constexpr const char* kNames[] = {"not_contacted", "waiting", "succeeded", "failed"};
    *os << kNames[static_cast<int>(s)];
}

namespace {

using namespace std::chrono_literals;
using State = Lookup::State;

const TimePoint t0 = TimePoint{} + 1h;
const Key kTarget = key_for_record(as_bytes("the key looked up"));

// A peer ID from a made-up public key; the lookup only hashes IDs.
PeerId peer(std::uint32_t n) {
    Ed25519PublicKey key{};
    for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
    key[31] = 0xa5;
    return PeerId::from_public_key(key);
}

const PeerId kLocal = peer(0);

void sort_nearest_first(std::vector<PeerId>& peers, const Key& target = kTarget) {
    std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
        return distance(key_for_peer(a), target) < distance(key_for_peer(b), target);
    });
}

// Peers 1..n, nearest the target first.
std::vector<PeerId> nearest_first(std::uint32_t n) {
    std::vector<PeerId> out;
    for (std::uint32_t i = 1; i <= n; ++i) out.push_back(peer(i));
    sort_nearest_first(out);
    return out;
}

LookupLimits limits(std::size_t k, std::size_t alpha, std::size_t max_candidates = 200) {
    LookupLimits l;
    l.k = k;
    l.alpha = alpha;
    l.max_candidates = max_candidates;
    l.request_timeout = 10s;
    l.lookup_timeout = 60s;
    return l;
}

std::optional<State> state_of(const Lookup& l, const PeerId& p) {
    const auto* c = l.find(p);
    return c ? std::optional<State>(c->state) : std::nullopt;
}

// A made-up network: the closer peers a peer names when asked, or nothing
// when its request fails.
using Answers = std::function<std::optional<std::vector<PeerId>>(const PeerId&)>;

struct Trace {
    std::vector<PeerId> asked;  // in the order next() named them
    std::size_t most_in_flight = 0;
};

// Drives a lookup to its end at one instant: takes what next() asks,
// answers the oldest request, and again. Each peer can be asked once and a
// lookup takes in a bounded number of peers, so the step bound is never the
// reason it stops when the lookup is right.
Trace drive(Lookup& l, const Answers& answers, TimePoint now = t0) {
    Trace run;
    std::deque<PeerId> waiting;
    for (int step = 0; step < 10000 && !l.finished(); ++step) {
        for (auto& p : l.next(now)) {
            run.asked.push_back(p);
            waiting.push_back(p);
        }
        run.most_in_flight = std::max(run.most_in_flight, l.in_flight());
        if (waiting.empty()) break;
        const PeerId p = waiting.front();
        waiting.pop_front();
        if (auto closer = answers(p)) {
            l.on_success(p, *closer, now);
        } else {
            l.on_failure(p, now);
        }
    }
    return run;
}

void expect_each_asked_once(const Trace& run) {
    std::set<PeerId> distinct(run.asked.begin(), run.asked.end());
    EXPECT_EQ(distinct.size(), run.asked.size()) << "a peer was asked twice";
    EXPECT_FALSE(distinct.contains(kLocal)) << "the local peer was asked";
}

// Peers whose routing tables hold each other (first come, first kept, as a
// real table keeps long-lived peers), each answering with the `k` peers it
// knows nearest the target. The local peer is one of them, so answers name
// it.
struct MadeUpNetwork {
    std::vector<PeerId> peers;
    std::map<PeerId, RoutingTable> tables;

    MadeUpNetwork(std::uint32_t n, std::size_t bucket_size) {
        for (std::uint32_t i = 0; i < n; ++i) peers.push_back(peer(i));
        for (const auto& p : peers) {
            RoutingTable t(p, bucket_size);
            for (const auto& q : peers) t.update(q, {}, t0);
            tables.emplace(p, std::move(t));
        }
    }
    Answers answers(std::size_t k) const {
        return [this, k](const PeerId& p) -> std::optional<std::vector<PeerId>> {
            std::vector<PeerId> out;
            for (const auto& e : tables.at(p).closest(kTarget, k)) out.push_back(e.peer);
            return out;
        };
    }
};

TEST(Lookup, ConvergesOnTheKClosestOfAMadeUpNetwork) {
    struct Case {
        const char* what;
        std::uint32_t peers;
        std::size_t bucket_size;
        std::size_t k;
        std::size_t alpha;
    };
    const Case cases[] = {
        {"every peer knows every other", 40, 64, 5, 3},
        {"sparse tables, one request at a time", 300, 3, 3, 1},
        {"sparse tables, three at a time", 300, 4, 8, 3},
        {"usual k and alpha", 300, 20, 20, 3},
        {"k larger than the network", 7, 20, 20, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MadeUpNetwork net(c.peers, c.bucket_size);
        // Start from the single peer farthest from the target.
        std::vector<PeerId> others(net.peers.begin() + 1, net.peers.end());
        sort_nearest_first(others);
        const PeerId seed = others.back();
        Lookup l(kTarget, kLocal, std::span(&seed, 1), limits(c.k, c.alpha), t0);
        const Trace run = drive(l, net.answers(c.k));

        ASSERT_TRUE(l.finished());
        EXPECT_FALSE(l.timed_out());
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(std::min(others.size(), c.k)),
                     others.end());
        EXPECT_EQ(l.result(), others);
        EXPECT_LE(run.most_in_flight, c.alpha);
        expect_each_asked_once(run);
    }
}

TEST(Lookup, AlphaBoundsTheRequestsWaitingAtOnce) {
    struct Case {
        std::size_t k;
        std::size_t alpha;
        std::size_t first_batch;  // min(alpha, k, seeds)
    };
    const Case cases[] = {{4, 1, 1}, {20, 3, 3}, {3, 5, 3}, {20, 8, 6}, {20, 0, 1}};
    const std::vector<PeerId> pool = nearest_first(200);
    const std::vector<PeerId> seeds(pool.end() - 6, pool.end());
    // Each peer names five peers nearer than itself, so there is always
    // more to ask than alpha allows.
    const Answers answers = [&](const PeerId& p) -> std::optional<std::vector<PeerId>> {
        const auto at =
            static_cast<std::size_t>(std::find(pool.begin(), pool.end(), p) - pool.begin());
        std::vector<PeerId> out;
        for (std::size_t i = at >= 5 ? at - 5 : 0; i < at; ++i) out.push_back(pool[i]);
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("k " + std::to_string(c.k) + ", alpha " + std::to_string(c.alpha));
        {
            Lookup l(kTarget, kLocal, seeds, limits(c.k, c.alpha), t0);
            EXPECT_EQ(l.next(t0).size(), c.first_batch);
            EXPECT_TRUE(l.next(t0).empty()) << "asked again before any answer";
        }
        Lookup l(kTarget, kLocal, seeds, limits(c.k, c.alpha), t0);
        const Trace run = drive(l, answers);
        EXPECT_TRUE(l.finished());
        EXPECT_LE(run.most_in_flight, std::max<std::size_t>(c.alpha, 1));
        expect_each_asked_once(run);
        std::vector<PeerId> nearest(pool.begin(),
                                    pool.begin() + static_cast<std::ptrdiff_t>(c.k));
        EXPECT_EQ(l.result(), nearest);
    }
}

TEST(Lookup, AFailedOrTimedOutPeerIsReplacedByTheNextCandidate) {
    // k = 2 and alpha = 2: p0 and p1 are asked; p1 answers at once and p0
    // fails in one of these ways. p2 then takes p0's place.
    struct Case {
        const char* what;
        // Fails p0 and returns whom the lookup asks next.
        std::function<std::vector<PeerId>(Lookup&, const PeerId&)> fail;
    };
    const Case cases[] = {
        {"refused",
         [](Lookup& l, const PeerId& p) {
             l.on_failure(p, t0 + 2s);
             return l.next(t0 + 2s);
         }},
        {"past its time limit", [](Lookup& l, const PeerId&) { return l.next(t0 + 10s); }},
        {"past its time limit, seen at another's answer",
         [](Lookup& l, const PeerId&) {
             EXPECT_FALSE(l.on_success(peer(999), {}, t0 + 10s)) << "never asked";
             return l.next(t0 + 10s);
         }},
    };
    const std::vector<PeerId> p = nearest_first(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lookup l(kTarget, kLocal, p, limits(2, 2), t0);
        ASSERT_EQ(l.next(t0), std::vector<PeerId>({p[0], p[1]}));
        ASSERT_TRUE(l.on_success(p[1], {}, t0 + 1s));
        EXPECT_EQ(l.wake_at(), t0 + 10s) << "p0's time limit";
        EXPECT_EQ(c.fail(l, p[0]), std::vector<PeerId>({p[2]}));
        EXPECT_EQ(state_of(l, p[0]), State::failed);
        // A late answer from p0 does not count, nor do the peers it names.
        EXPECT_FALSE(l.on_success(p[0], std::vector<PeerId>{peer(77)}, t0 + 11s));
        EXPECT_EQ(l.find(peer(77)), nullptr);
        ASSERT_TRUE(l.on_success(p[2], {}, t0 + 11s));
        EXPECT_TRUE(l.finished());
        EXPECT_EQ(l.result(), std::vector<PeerId>({p[1], p[2]}));
        EXPECT_EQ(state_of(l, p[3]), State::not_contacted) << "asked without need";
    }
}

TEST(Lookup, EveryPeerFailingEndsItWithNothing) {
    const std::vector<PeerId> p = nearest_first(6);
    Lookup l(kTarget, kLocal, p, limits(3, 2), t0);
    const Trace run = drive(l, [](const PeerId&) { return std::nullopt; });
    EXPECT_TRUE(l.finished());
    EXPECT_FALSE(l.timed_out());
    EXPECT_TRUE(l.result().empty());
    EXPECT_EQ(run.asked, p);
}

TEST(Lookup, AnswersThatNameThemselvesUsOrEachOtherDoNotLoop) {
    const std::vector<PeerId> pool = nearest_first(40);
    const std::vector<PeerId> seeds(pool.end() - 3, pool.end());
    struct Case {
        const char* what;
        std::function<std::vector<PeerId>(const PeerId& self)> names;
    };
    const Case cases[] = {
        {"itself", [](const PeerId& self) { return std::vector<PeerId>(3, self); }},
        {"the local peer", [](const PeerId&) { return std::vector<PeerId>(3, kLocal); }},
        {"one peer many times, then the seeds",
         [&](const PeerId& self) {
             std::vector<PeerId> out(10, pool[0]);
             out.insert(out.end(), seeds.begin(), seeds.end());
             out.push_back(self);
             return out;
         }},
        {"everyone, every time, the local peer too",
         [&](const PeerId&) {
             std::vector<PeerId> out(pool.rbegin(), pool.rend());
             out.push_back(kLocal);
             return out;
         }},
        {"the next farther peer, in a ring",
         [&](const PeerId& self) {
             const auto at = std::find(pool.begin(), pool.end(), self) - pool.begin();
             return std::vector<PeerId>{pool[static_cast<std::size_t>(at + 1) % pool.size()]};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lookup l(kTarget, kLocal, seeds, limits(4, 3), t0);
        const Trace run = drive(l, [&](const PeerId& p) { return c.names(p); });
        EXPECT_TRUE(l.finished());
        EXPECT_LE(run.asked.size(), pool.size());
        expect_each_asked_once(run);
        EXPECT_EQ(l.find(kLocal), nullptr);
        const auto result = l.result();
        EXPECT_LE(result.size(), 4u);
        EXPECT_TRUE(std::is_sorted(result.begin(), result.end(), [](auto& a, auto& b) {
            return distance(key_for_peer(a), kTarget) < distance(key_for_peer(b), kTarget);
        }));
    }
}

TEST(Lookup, AnswersThatDoNotCountChangeNothing) {
    const std::vector<PeerId> p = nearest_first(4);
    const PeerId stranger = peer(500);
    const std::vector<PeerId> named{peer(600), peer(601)};
    struct Case {
        const char* what;
        std::function<void(Lookup&)> before;  // p0 and p1 are waiting
        PeerId from;
    };
    const Case cases[] = {
        {"from a candidate never asked", [](Lookup&) {}, p[3]},
        {"from a peer never heard of", [](Lookup&) {}, stranger},
        {"a second answer", [&](Lookup& l) { (void)l.on_success(p[0], {}, t0); }, p[0]},
        {"after a failure", [&](Lookup& l) { l.on_failure(p[0], t0); }, p[0]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lookup l(kTarget, kLocal, p, limits(3, 2), t0);
        ASSERT_EQ(l.next(t0).size(), 2u);
        c.before(l);
        const auto state = state_of(l, c.from);
        const std::size_t seen = l.seen();
        EXPECT_FALSE(l.counts(c.from, t0 + 1s));
        EXPECT_EQ(l.counts(p[1], t0 + 1s), 1u) << "a peer still waiting";
        EXPECT_FALSE(l.counts(p[1], t0 + 10s)) << "past its request's time limit";
        EXPECT_FALSE(l.on_success(c.from, named, t0 + 1s));
        EXPECT_EQ(state_of(l, c.from), state);
        EXPECT_EQ(l.seen(), seen);
        l.on_failure(c.from, t0 + 1s);
        EXPECT_EQ(state_of(l, c.from), state);
    }
}

TEST(Lookup, PeersReadyWithoutADialAreAskedFirstWithinTheWindow) {
    const std::vector<PeerId> p = nearest_first(8);
    // k 4: the window is p0..p3 until one of them fails.
    const std::set<PeerId> connected{p[2], p[3], p[6]};
    const auto ready = [&](const PeerId& x) { return connected.contains(x); };
    Lookup l(kTarget, kLocal, p, limits(4, 3), t0);
    EXPECT_EQ(l.next(t0, ready), (std::vector<PeerId>{p[2], p[3], p[0]}))
        << "the ready ones of the window, then the nearest others; p6 is outside it";
    l.on_failure(p[2], t0);
    EXPECT_EQ(l.next(t0, ready), (std::vector<PeerId>{p[1]})) << "the window widened to p4 only";
    l.on_failure(p[3], t0);
    EXPECT_EQ(l.next(t0, ready), (std::vector<PeerId>{p[4]}));
    l.on_failure(p[0], t0);
    EXPECT_EQ(l.next(t0, ready), (std::vector<PeerId>{p[6]})) << "p6 ready, inside the window now";
    for (const auto& x : {p[1], p[4], p[6]}) (void)l.on_success(x, {}, t0);
    EXPECT_EQ(l.next(t0, ready), (std::vector<PeerId>{p[5]}));
    (void)l.on_success(p[5], {}, t0);
    EXPECT_TRUE(l.finished());
    EXPECT_EQ(l.result(), (std::vector<PeerId>{p[1], p[4], p[5], p[6]}));
}

TEST(Lookup, CandidateCapsKeepTheNearest) {
    struct Case {
        std::size_t max_candidates;
        std::uint32_t named;  // distinct new peers in the seed's answer
    };
    // The seed answers once; below the cap nothing is forgotten, above it
    // the farthest are, and past eight times the cap no more are taken in.
    const Case cases[] = {{10, 5}, {10, 30}, {10, 100}, {3, 200}};
    const PeerId seed = peer(9999);
    for (const auto& c : cases) {
        SCOPED_TRACE("cap " + std::to_string(c.max_candidates) + ", " + std::to_string(c.named) +
                     " named");
        std::vector<PeerId> named;
        for (std::uint32_t i = 1; i <= c.named; ++i) named.push_back(peer(i));
        std::shuffle(named.begin(), named.end(), std::mt19937(c.named));
        Lookup l(kTarget, kLocal, std::span(&seed, 1), limits(3, 1, c.max_candidates), t0);
        ASSERT_EQ(l.next(t0), std::vector<PeerId>{seed});
        ASSERT_TRUE(l.on_success(seed, named, t0));

        const std::size_t seen_cap = c.max_candidates * 8;
        EXPECT_EQ(l.seen(), std::min<std::size_t>(1 + c.named, seen_cap));
        // The peers taken in are the first ones named; of those, the
        // nearest stay.
        std::vector<PeerId> taken(named.begin(),
                                  named.begin() + static_cast<std::ptrdiff_t>(l.seen() - 1));
        sort_nearest_first(taken);
        taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(
                                        std::min(taken.size(), c.max_candidates - 1)),
                    taken.end());
        std::vector<PeerId> kept;
        for (const auto& cand : l.candidates()) {
            if (cand.peer != seed) kept.push_back(cand.peer);
        }
        EXPECT_EQ(kept, taken);
        EXPECT_LE(l.candidates().size(), c.max_candidates);

        // More names once the cap of distinct peers is reached are ignored,
        // and the lookup still ends.
        const Trace run = drive(l, [&](const PeerId&) {
            std::vector<PeerId> fresh;
            for (std::uint32_t i = 0; i < 20; ++i) fresh.push_back(peer(20000 + i));
            return std::optional(fresh);
        });
        EXPECT_TRUE(l.finished());
        EXPECT_LE(l.seen(), seen_cap);
        EXPECT_LE(l.candidates().size(), c.max_candidates + run.asked.size() + 1);
    }
}

TEST(Lookup, WithNoOneToAskItFinishesAtOnce) {
    const std::vector<PeerId> none;
    const std::vector<PeerId> only_us(3, kLocal);
    for (const auto* seeds : {&none, &only_us}) {
        Lookup l(kTarget, kLocal, *seeds, limits(20, 3), t0);
        EXPECT_TRUE(l.finished());
        EXPECT_FALSE(l.timed_out());
        EXPECT_TRUE(l.next(t0).empty());
        EXPECT_EQ(l.wake_at(), std::nullopt);
        EXPECT_TRUE(l.result().empty());
    }
}

TEST(Lookup, ItsOwnTimeLimitEndsIt) {
    // Requests may take 10 s, the lookup 60 s; it wakes at the earlier.
    const std::vector<PeerId> p = nearest_first(4);
    Lookup l(kTarget, kLocal, p, limits(4, 1), t0);
    ASSERT_EQ(l.next(t0), std::vector<PeerId>{p[0]});
    ASSERT_TRUE(l.on_success(p[0], {}, t0 + 9s));
    ASSERT_EQ(l.next(t0 + 9s), std::vector<PeerId>{p[1]});
    EXPECT_EQ(l.wake_at(), t0 + 19s) << "p1's limit";
    ASSERT_TRUE(l.on_success(p[1], {}, t0 + 18s));
    ASSERT_EQ(l.next(t0 + 55s), std::vector<PeerId>{p[2]});
    EXPECT_EQ(l.wake_at(), t0 + 60s) << "the lookup's limit, before p2's";

    EXPECT_TRUE(l.next(t0 + 60s).empty());
    EXPECT_TRUE(l.finished());
    EXPECT_TRUE(l.timed_out());
    EXPECT_EQ(l.wake_at(), std::nullopt);
    EXPECT_FALSE(l.on_success(p[2], {}, t0 + 61s));
    EXPECT_EQ(l.result(), std::vector<PeerId>({p[0], p[1]}));
}

TEST(Lookup, StopsOnceTheNearestHaveAnswered) {
    const std::vector<PeerId> p = nearest_first(8);
    // The two nearest answering is enough; the others are never asked.
    {
        Lookup l(kTarget, kLocal, p, limits(2, 3), t0);
        const Trace run =
            drive(l, [](const PeerId&) { return std::optional(std::vector<PeerId>{}); });
        EXPECT_EQ(run.asked, std::vector<PeerId>({p[0], p[1]}));
        EXPECT_EQ(l.result(), std::vector<PeerId>({p[0], p[1]}));
    }
    // A request pushed out of the window by nearer peers still counts
    // against alpha, but does not hold the lookup up.
    {
        Lookup l(kTarget, kLocal, std::vector<PeerId>{p[4], p[5]}, limits(2, 2), t0);
        ASSERT_EQ(l.next(t0), std::vector<PeerId>({p[4], p[5]}));
        ASSERT_TRUE(l.on_success(p[4], std::vector<PeerId>{p[0], p[1]}, t0));
        EXPECT_EQ(l.next(t0), std::vector<PeerId>{p[0]}) << "p5 still waits";
        ASSERT_TRUE(l.on_success(p[0], {}, t0));
        EXPECT_EQ(l.next(t0), std::vector<PeerId>{p[1]});
        ASSERT_TRUE(l.on_success(p[1], {}, t0));
        EXPECT_TRUE(l.finished());
        EXPECT_EQ(state_of(l, p[5]), State::waiting);
        EXPECT_EQ(l.result(), std::vector<PeerId>({p[0], p[1]}));
    }
}

TEST(Lookup, HopsCountTheRequestsOnTheFirstPathToAPeer) {
    // a (a seed) names b and d; b names c; c names d again and a. d keeps
    // the count of the path it was first named on.
    const PeerId a = peer(1), b = peer(2), c = peer(3), d = peer(4);
    const std::map<PeerId, std::vector<PeerId>> names{
        {a, {b, d}}, {b, {c}}, {c, {d, a}}, {d, {}}};
    const std::map<PeerId, std::size_t> expected{{a, 1}, {b, 2}, {c, 3}, {d, 2}};

    Lookup l(kTarget, kLocal, std::span(&a, 1), limits(10, 1), t0);
    std::map<PeerId, std::size_t> reported;
    for (int step = 0; step < 10 && !l.finished(); ++step) {
        for (const auto& p : l.next(t0)) {
            auto hops = l.on_success(p, names.at(p), t0);
            ASSERT_TRUE(hops);
            reported[p] = *hops;
        }
    }
    EXPECT_TRUE(l.finished());
    EXPECT_EQ(reported, expected) << "as returned by on_success";
    for (const auto& [p, hops] : expected) EXPECT_EQ(l.find(p)->hops, hops);
}

// ---------------------------------------------------------------------------
// Which addresses named in answers a lookup lets the node dial

Multiaddr ma(std::string_view text) { return Multiaddr::parse(text).value(); }

TEST(NamedAddresses, LocalAddressesOnlyOnTheWordOfALocalPeerOrForALocalNode) {
    struct Case {
        const char* named;
        const char* via;  // where the naming peer was reached; "" for not known
        bool node_on_loopback;
        bool dialled;
    };
    const char* remote = "/ip4/198.51.100.7/tcp/4001";
    const char* local = "/ip4/127.0.0.1/tcp/4001";
    const Case cases[] = {
        // A node reachable from elsewhere, told by a remote peer.
        {"/ip4/203.0.113.5/tcp/4001", remote, false, true},
        {"/ip4/10.1.2.3/tcp/4001", remote, false, true},  // a private network is a network
        {"/ip6/2001:db8::5/tcp/4001", remote, false, true},
        {"/dns4/example.org/tcp/4001", remote, false, true},
        {"/ip4/127.0.0.1/tcp/8999", remote, false, false},
        {"/ip4/127.3.4.5/tcp/8999", remote, false, false},
        {"/ip4/0.0.0.0/tcp/8999", remote, false, false},  // dialling it reaches this host
        {"/ip4/169.254.10.1/tcp/8999", remote, false, false},
        {"/ip6/::1/tcp/8999", remote, false, false},
        {"/ip6/::/tcp/8999", remote, false, false},
        {"/ip6/::ffff:127.0.0.1/tcp/8999", remote, false, false},
        {"/ip6/fe80::1/tcp/8999", remote, false, false},
        {"/ip6zone/eth0/ip6/fe80::1/tcp/8999", remote, false, false},
        {"/dns4/localhost/tcp/8999", remote, false, false},
        {"/dns/a.LOCALHOST/tcp/8999", remote, false, false},
        // A peer reached over link-local is on the link, not on this host.
        {"/ip6/fe80::2/tcp/8999", "/ip6zone/eth0/ip6/fe80::9/tcp/1", false, false},
        {"/ip4/127.0.0.1/tcp/8999", "", false, false},
        // A peer on this very host may name local addresses.
        {"/ip4/127.0.0.1/tcp/8999", local, false, true},
        {"/ip6/fe80::1/tcp/8999", "/ip6/::1/tcp/1", false, true},
        // A node on loopback only: its peers are local too.
        {"/ip4/127.0.0.1/tcp/8999", remote, true, true},
        {"/ip4/169.254.10.1/tcp/8999", remote, true, true},
    };
    for (const auto& c : cases) {
        const Multiaddr via = *c.via ? ma(c.via) : Multiaddr{};
        EXPECT_EQ(may_dial_named(ma(c.named), via, c.node_on_loopback), c.dialled)
            << c.named << " named via " << c.via << (c.node_on_loopback ? " (node on loopback)" : "");
    }
}

TEST(NamedAddresses, ANodeIsOnLoopbackOnlyWhenAllItsIpListenAddressesAre) {
    struct Case {
        std::vector<const char*> listen;
        bool on_loopback;
    };
    const Case cases[] = {
        {{"/ip4/127.0.0.1/tcp/4001"}, true},
        {{"/ip6/::1/tcp/4001", "/ip4/127.0.0.1/tcp/4001"}, true},
        {{"/ip4/127.0.0.1/tcp/4001", "/memory/3"}, true},
        {{"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.4/tcp/4001"}, false},
        {{"/ip4/192.168.1.4/tcp/4001"}, false},
        {{"/memory/3"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::vector<Multiaddr> listen;
        for (const char* a : c.listen) listen.push_back(ma(a));
        EXPECT_EQ(on_loopback_only(listen), c.on_loopback)
            << (c.listen.empty() ? "(none)" : c.listen.front()) << " and " << c.listen.size();
    }
}

// One lookup's answers, named in turn: what each named peer is given.
TEST(NamedAddresses, EachAddressOnceAndACapOfPeersPerHost) {
    struct Naming {
        const char* what;
        std::uint32_t peer;
        std::vector<std::string> addrs;
        std::vector<std::string> given;
    };
    const std::string trap = "/ip4/198.51.100.9/tcp/8999";
    const Naming namings[] = {
        {"first peer at an address", 101, {trap}, {trap}},
        {"second peer at the same address", 102, {trap}, {}},
        {"same address with our /p2p/ suffix", 103, {trap + "/p2p/" + peer(103).to_base58()}, {}},
        {"a used and a fresh address: the fresh one", 104, {trap, "/ip4/198.51.100.9/tcp/9000"},
         {"/ip4/198.51.100.9/tcp/9000"}},
        {"third peer on the host", 105, {"/ip4/198.51.100.9/tcp/9001"}, {"/ip4/198.51.100.9/tcp/9001"}},
        {"past the cap of 3 peers on the host", 106, {"/ip4/198.51.100.9/tcp/9002"}, {}},
        {"past the cap, and another host", 107,
         {"/ip4/198.51.100.9/tcp/9003", "/ip4/203.0.113.1/tcp/1"}, {"/ip4/203.0.113.1/tcp/1"}},
        {"the host as IPv4-mapped IPv6: past the cap", 108, {"/ip6/::ffff:198.51.100.9/tcp/1"}, {}},
        {"a peer named again gets nothing more", 101, {"/ip4/203.0.113.2/tcp/1"}, {}},
        {"a seed gets nothing", 1, {"/ip4/203.0.113.3/tcp/1"}, {}},
        // IPv6 hosts are counted by /64.
        {"ipv6 a", 110, {"/ip6/2001:db8:0:1::1/tcp/1"}, {"/ip6/2001:db8:0:1::1/tcp/1"}},
        {"ipv6 b", 111, {"/ip6/2001:db8:0:1::2/tcp/1"}, {"/ip6/2001:db8:0:1::2/tcp/1"}},
        {"ipv6 c", 112, {"/ip6/2001:db8:0:1:ff::3/tcp/1"}, {"/ip6/2001:db8:0:1:ff::3/tcp/1"}},
        {"ipv6 past the cap in the /64", 113, {"/ip6/2001:db8:0:1::4/tcp/1"}, {}},
        {"ipv6 another /64", 114, {"/ip6/2001:db8:0:2::4/tcp/1"}, {"/ip6/2001:db8:0:2::4/tcp/1"}},
        // Not on this host: refused, and the peer may still be given a
        // good address later.
        {"only a loopback address", 120, {"/ip4/127.0.0.1/tcp/1"}, {}},
        {"later a good one", 120, {"/ip4/203.0.113.4/tcp/1"}, {"/ip4/203.0.113.4/tcp/1"}},
        // Addresses without a host are handed out once each, with no cap.
        {"memory a", 130, {"/memory/7"}, {"/memory/7"}},
        {"memory b", 131, {"/memory/8"}, {"/memory/8"}},
        {"memory c", 132, {"/memory/9"}, {"/memory/9"}},
        {"memory d", 133, {"/memory/10"}, {"/memory/10"}},
        {"memory a again", 134, {"/memory/7"}, {}},
    };
    const std::vector<PeerId> seeds{peer(1)};
    NamedAddresses named(seeds, 3, false);
    const Multiaddr via = ma("/ip4/192.0.2.1/tcp/4001");
    for (const auto& n : namings) {
        std::vector<Multiaddr> addrs, given;
        for (const auto& a : n.addrs) addrs.push_back(ma(a));
        for (const auto& a : n.given) given.push_back(ma(a));
        EXPECT_EQ(named.admit(peer(n.peer), addrs, via), given) << n.what;
    }
}

}  // namespace
}  // namespace p2p::kad
