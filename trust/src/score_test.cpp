/*
 * Checks a fresh score, the time component's growth with the connection count, and the role
 * thresholds with the clamped total. Totals are compared as one-decimal strings, so log2 results
 * need no floating-point tolerance.
 */
#include "trust/src/score.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvi::trust {
namespace {

TEST(TrustScore, NewScoreIsNewcomerAtZero) {
    auto s = TrustScore::create();
    EXPECT_EQ(fmt::format("{:.1f}", s.total()), "0.0");
    EXPECT_EQ(s.role(), NodeRole::Newcomer);
    EXPECT_EQ(role_name(s.role()), "Newcomer");
}

TEST(TrustScore, TimeComponentFollowsConnectionCount) {
    struct Case {
        int events;
        const char* total;
        NodeRole role;
    };
    // Two connections give 10 * log2(3) ≈ 15.85, printed as "15.8". Seven give exactly 30. From
    // fifteen on the total stays at 40, so even 1000 is only Member.
    const Case cases[] = {
        {1, "10.0", NodeRole::Newcomer}, {2, "15.8", NodeRole::Newcomer},
        {3, "20.0", NodeRole::Member},   {7, "30.0", NodeRole::Member},
        {15, "40.0", NodeRole::Member},  {1000, "40.0", NodeRole::Member},
    };
    for (const auto& c : cases) {
        auto s = TrustScore::create();
        for (int i = 0; i < c.events; ++i) s.on_peer_connected();
        EXPECT_EQ(fmt::format("{:.1f}", s.total()), c.total) << c.events;
        EXPECT_EQ(s.role(), c.role) << c.events;
        EXPECT_EQ(s.peer_connections, static_cast<std::uint64_t>(c.events));
    }
    auto s = TrustScore::create();
    for (int i = 0; i < 15; ++i) s.on_peer_connected();
    // Exact equality holds because the cap assigns kTimeMax itself.
    EXPECT_EQ(s.time_score, 40.0);
}

TEST(TrustScore, RoleThresholdsAndClampedTotal) {
    struct Case {
        double time, vouch, activity, penalty;
        NodeRole role;
    };
    // Each pair sits on a threshold and just under it: 20, 60 and 80.
    const Case cases[] = {
        {20.0, 0, 0, 0, NodeRole::Member},       {19.9, 0, 0, 0, NodeRole::Newcomer},
        {40.0, 20.0, 0, 0, NodeRole::Guardian},  {40.0, 19.9, 0, 0, NodeRole::Member},
        {40.0, 35.0, 5.0, 0, NodeRole::Elder},   {40.0, 35.0, 4.9, 0, NodeRole::Guardian},
        {10.0, 0, 0, 25.0, NodeRole::Newcomer},
    };
    for (const auto& c : cases) {
        // Components are set directly, because only the time component has an updater.
        TrustScore s;
        s.time_score = c.time;
        s.vouch_score = c.vouch;
        s.activity_score = c.activity;
        s.penalty = c.penalty;
        EXPECT_EQ(s.role(), c.role);
        EXPECT_GE(s.total(), 0.0);
    }
    TrustScore s;
    s.time_score = 10.0;
    s.penalty = 25.0;
    // 10 minus 25 would give -15, and total() clamps that to 0.
    EXPECT_EQ(s.total(), 0.0);
}

}  // namespace
}  // namespace orvi::trust
