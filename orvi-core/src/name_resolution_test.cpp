/*
 * Table tests of NameResolution over records made once from two fixed keys: which answers count
 * toward the quorum, which owner and record win and with what trust, the rival and stale peers in
 * a conflict, the empty outcome, and how the outcome changes as answers arrive. Each case feeds
 * its answers in order through run() and compares the fields of the outcome.
 */
#include "orvi-core/src/name_resolution.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "p2p/core/keys.hpp"

namespace orvi::core {
namespace {

// 2026-12-16T13:00:00Z, and a day later.
constexpr base::UtcTime kNow{1'797'426'000, 0};
// 86,400 seconds after kNow, used as the end of the signed records' validity.
constexpr base::UtcTime kDayLater{1'797'512'400, 0};

// The seed bytes are first, first+1, up to first+31, so each starting value gives a fixed,
// distinct key.
p2p::Ed25519Keypair seed_key(std::uint8_t first) {
    std::array<std::uint8_t, 32> seed{};
    std::iota(seed.begin(), seed.end(), first);
    return p2p::Ed25519Keypair::from_seed(seed);
}

// value() assumes the record encodes.
p2p::Bytes encode(const NameRecord& r) {
    return NameRecord::to_bytes(r).value();
}

// Two owners' records for "mysite", signed and unsigned, and answers that
// do not pass the check.
struct Records {
    p2p::Ed25519Keypair a = seed_key(0), b = seed_key(100);
    NameRecord signed_by(const p2p::Ed25519Keypair& k, std::uint64_t seq) const {
        return NameRecord::create_signed("mysite", k, seq, kNow, kDayLater);
    }
    // The seq-0 records serve only to learn each key's peer ID.
    std::string id_a = signed_by(a, 0).peer_id, id_b = signed_by(b, 0).peer_id;
    // a5 and a6 belong to the same owner at seq 5 and 6; b7 belongs to the other owner.
    p2p::Bytes a5 = encode(signed_by(a, 5)), a6 = encode(signed_by(a, 6)),
               b7 = encode(signed_by(b, 7));
    // Built directly rather than by create_signed; this is the unsigned form the tests expect for
    // ua and ub.
    p2p::Bytes ua = encode({"mysite", id_a, kNow, kNow, {}});
    p2p::Bytes ub = encode({"mysite", id_b, kNow, kNow, {}});
    p2p::Bytes garbage = {'{', '}'};
    // Valid from a minute before kNow until kNow itself, which the check at kNow refuses.
    p2p::Bytes expired =
        encode(NameRecord::create_signed("mysite", a, 9, {kNow.seconds - 60, 0}, kNow));
    // Properly signed but for another name, so it fails the check against the key of "mysite".
    p2p::Bytes other_name = encode(NameRecord::create_signed("othersite", a, 9, kNow, kDayLater));
};
// Built on first use and shared by all tests, so the records are signed only once.
const Records& rec() {
    static const Records r;
    return r;
}

struct Answer {
    std::optional<std::string> from;  // nothing: the own store
    p2p::Bytes value;
};

// Builds a resolution for "mysite" at kNow and adds the answers in the given order.
NameResolution run(const std::vector<Answer>& answers, std::optional<NamePin> pin = std::nullopt,
                   std::size_t quorum = NameResolution::kQuorum) {
    NameResolution res("mysite", std::move(pin), kNow, quorum);
    for (const auto& a : answers) res.add(a.from, a.value);
    return res;
}

TEST(NameResolution, QuorumCountsValidAnswersFromOtherPeersOnce) {
    const auto& r = rec();
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        std::size_t quorum;
        bool decided;
        std::size_t answers_count, valid;
    };
    // In "invalid answers", only p1 and p5 of the five answers pass. In "a peer answering twice",
    // p1's a6 is dropped, leaving two answers. The own copy in its case adds to neither count.
    const Case cases[] = {
        {"nothing yet", {}, 3, false, 0, 0},
        {"three peers", {{"p1", r.a5}, {"p2", r.a5}, {"p3", r.a6}}, 3, true, 3, 3},
        {"the own copy is not counted",
         {{std::nullopt, r.a5}, {"p1", r.a5}, {"p2", r.a5}},
         3,
         false,
         2,
         2},
        {"invalid answers are not counted",
         {{"p1", r.a5}, {"p2", r.garbage}, {"p3", r.expired}, {"p4", r.other_name}, {"p5", r.a5}},
         3,
         false,
         5,
         2},
        {"a peer answering twice counts once",
         {{"p1", r.a5}, {"p1", r.a6}, {"p2", r.a5}},
         3,
         false,
         2,
         2},
        {"unsigned and other owners' answers are valid",
         {{"p1", r.ua}, {"p2", r.b7}, {"p3", r.ub}},
         3,
         true,
         3,
         3},
        {"a smaller quorum", {{"p1", r.a5}}, 1, true, 1, 1},
    };
    for (const auto& c : cases) {
        const NameResolution res = run(c.answers, std::nullopt, c.quorum);
        EXPECT_EQ(res.decided(), c.decided) << c.what;
        const auto out = res.outcome();
        EXPECT_EQ(out.answers, c.answers_count) << c.what;
        EXPECT_EQ(out.valid, c.valid) << c.what;
    }
}

// Live for one second past kNow, so it still applies at kNow.
TEST(NameResolution, BestRecordTrustRivalAndStalePeers) {
    const auto& r = rec();
    const NamePin pin_a{r.id_a, {kNow.seconds + 1, 0}};
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        std::optional<NamePin> pin;
        std::optional<std::string> owner;
        NameTrust trust;
        const p2p::Bytes* record;          // the chosen record as answered; null: none
        std::optional<std::string> rival;  // its owner
        std::vector<std::string> stale;
    };
    // Traced: in "the own copy weighs as one", b has 2 answers (own store and p1) against a's 3,
    // so a wins. In "pin kept in a conflict", a and b have 2 answers each and neither has the own
    // copy, so b, first at index 0, is best; the pin on a overrides it, making a5 the record and
    // b7 the rival, with p1, p2 (other owner) and p4 (unsigned) stale. In "pin expired", expires
    // equals kNow, which is not after it, so the pin is ignored.
    const Case cases[] = {
        {"all agree",
         {{"p1", r.a5}, {"p2", r.a5}, {"p3", r.a5}},
         {},
         r.id_a,
         NameTrust::verified,
         &r.a5,
         {},
         {}},
        {"older seq is stale",
         {{"p1", r.a5}, {"p2", r.a6}, {"p3", r.a5}},
         {},
         r.id_a,
         NameTrust::verified,
         &r.a6,
         {},
         {"p1", "p3"}},
        {"the own copy may be the newest",
         {{std::nullopt, r.a6}, {"p1", r.a5}, {"p2", r.a5}},
         {},
         r.id_a,
         NameTrust::verified,
         &r.a6,
         {},
         {"p1", "p2"}},
        {"unsigned under signed is stale",
         {{"p1", r.ua}, {"p2", r.a5}},
         {},
         r.id_a,
         NameTrust::verified,
         &r.a5,
         {},
         {"p1"}},
        {"signed beats another owner's unsigned",
         {{"p1", r.ub}, {"p2", r.ub}, {"p3", r.a5}},
         {},
         r.id_a,
         NameTrust::verified,
         &r.a5,
         {},
         {"p1", "p2"}},
        {"invalid answers are stale",
         {{"p1", r.garbage}, {"p2", r.a5}, {"p3", r.expired}, {"p4", r.other_name}},
         {},
         r.id_a,
         NameTrust::verified,
         &r.a5,
         {},
         {"p1", "p3", "p4"}},
        {"two signed owners: the one most answers name",
         {{"p1", r.b7}, {"p2", r.a5}, {"p3", r.a5}},
         {},
         r.id_a,
         NameTrust::verified,
         &r.a5,
         {},
         {"p1"}},
        {"two signed owners: the own copy weighs as one",
         {{std::nullopt, r.b7}, {"p1", r.b7}, {"p2", r.a5}, {"p3", r.a5}, {"p4", r.a5}},
         {},
         r.id_a,
         NameTrust::verified,
         &r.a5,
         {},
         {"p1"}},
        {"two signed owners, even: the own copy's",
         {{std::nullopt, r.b7}, {"p1", r.a5}},
         {},
         r.id_b,
         NameTrust::verified,
         &r.b7,
         {},
         {"p1"}},
        {"two signed owners, even, no own copy: the first",
         {{"p1", r.b7}, {"p2", r.a5}},
         {},
         r.id_b,
         NameTrust::verified,
         &r.b7,
         {},
         {"p2"}},
        {"only unsigned: the one most answers name",
         {{"p1", r.ub}, {"p2", r.ua}, {"p3", r.ua}},
         {},
         r.id_a,
         NameTrust::unverified,
         &r.ua,
         {},
         {"p1"}},
        {"pin kept in a conflict",
         {{"p1", r.b7}, {"p2", r.b7}, {"p3", r.a5}, {"p4", r.ua}},
         pin_a,
         r.id_a,
         NameTrust::conflict,
         &r.a5,
         r.id_b,
         {"p1", "p2", "p4"}},
        {"pin kept with none of its owner's records",
         {{"p1", r.b7}, {"p2", r.b7}},
         pin_a,
         r.id_a,
         NameTrust::conflict,
         nullptr,
         r.id_b,
         {}},
        {"pin that agrees",
         {{"p1", r.a5}, {"p2", r.b7}},
         pin_a,
         r.id_a,
         NameTrust::verified,
         &r.a5,
         {},
         {"p2"}},
        {"pin expired",
         {{"p1", r.b7}, {"p2", r.a5}},
         NamePin{r.id_a, kNow},
         r.id_b,
         NameTrust::verified,
         &r.b7,
         {},
         {"p2"}},
    };
    // The rival is compared by its owner only, and the record by its encoding.
    for (const auto& c : cases) {
        const auto out = run(c.answers, c.pin).outcome();
        EXPECT_EQ(out.owner, c.owner) << c.what;
        EXPECT_EQ(out.trust, c.trust) << c.what;
        EXPECT_EQ(out.stale, c.stale) << c.what;
        ASSERT_EQ(out.rival.has_value(), c.rival.has_value()) << c.what;
        if (c.rival) {
            EXPECT_EQ(out.rival->peer_id, *c.rival) << c.what;
        }
        ASSERT_EQ(out.record.has_value(), c.record != nullptr) << c.what;
        if (c.record) {
            EXPECT_EQ(encode(*out.record), *c.record) << c.what;
        }
    }
}

TEST(NameResolution, NoValidAnswerResolvesToNobody) {
    const auto& r = rec();
    // Runs once without a pin and once with a live one: when there is no valid record, the pin is
    // not applied either.
    for (const auto& pin :
         {std::optional<NamePin>{}, std::optional<NamePin>{{r.id_a, kDayLater}}}) {
        const auto nothing = run({}, pin).outcome();
        EXPECT_FALSE(nothing.owner);
        EXPECT_FALSE(nothing.record);
        EXPECT_EQ(nothing.answers, 0u);

        // The own store's expired copy is not counted in answers, so two remain.
        const auto out =
            run({{"p1", r.garbage}, {std::nullopt, r.expired}, {"p2", r.other_name}}, pin)
                .outcome();
        EXPECT_FALSE(out.owner);
        EXPECT_FALSE(out.record);
        EXPECT_FALSE(out.rival);
        EXPECT_EQ(out.trust, NameTrust::unverified);
        EXPECT_TRUE(out.stale.empty());  // nothing to give them
        EXPECT_EQ(out.answers, 2u);
        EXPECT_EQ(out.valid, 0u);
    }
}

// The outcome grows with the answers: a later, newer record takes over
// and the peers that held the older one become stale.
TEST(NameResolution, OutcomeFollowsTheAnswersSoFar) {
    const auto& r = rec();
    NameResolution res("mysite", std::nullopt, kNow);
    res.add("p1", r.a5);
    auto first = res.outcome();
    ASSERT_TRUE(first.record);
    EXPECT_EQ(first.record->seq, 5u);
    EXPECT_TRUE(first.stale.empty());
    // A newer record from p2 replaces a5, and p1, which held a5, becomes stale.
    res.add("p2", r.a6);
    auto second = res.outcome();
    ASSERT_TRUE(second.record);
    EXPECT_EQ(second.record->seq, 6u);
    EXPECT_EQ(second.stale, std::vector<std::string>{"p1"});
}

}  // namespace
}  // namespace orvi::core
