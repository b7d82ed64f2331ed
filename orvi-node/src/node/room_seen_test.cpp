#include "orvi-node/src/node/room_seen.hpp"

#include <gtest/gtest.h>

namespace orvi {
namespace {

using namespace std::chrono_literals;
using Clock = RoomSeenCache::Clock;

TEST(RoomSeenCache, SameMessageOnceWithinTheWindow) {
    RoomSeenCache seen(30s, 100);
    const Clock::time_point t0{};
    EXPECT_TRUE(seen.first_sighting("global", "bob", "hi", t0));
    EXPECT_FALSE(seen.first_sighting("global", "bob", "hi", t0 + 1s));
    EXPECT_FALSE(seen.first_sighting("global", "bob", "hi", t0 + 29s));
    // Any field differing makes another message; fields do not run together.
    EXPECT_TRUE(seen.first_sighting("dev", "bob", "hi", t0 + 2s));
    EXPECT_TRUE(seen.first_sighting("global", "alice", "hi", t0 + 2s));
    EXPECT_TRUE(seen.first_sighting("global", "bob", "hi!", t0 + 2s));
    EXPECT_TRUE(seen.first_sighting("globalb", "ob", "hi", t0 + 2s));
    // After the window the same text is a new message.
    EXPECT_TRUE(seen.first_sighting("global", "bob", "hi", t0 + 31s));
    EXPECT_FALSE(seen.first_sighting("global", "bob", "hi", t0 + 32s));
}

TEST(RoomSeenCache, StaysWithinItsCapacity) {
    RoomSeenCache seen(30s, 10);
    const Clock::time_point t0{};
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(seen.first_sighting("r", "s", std::to_string(i), t0 + std::chrono::milliseconds(i)));
        EXPECT_LE(seen.size(), 10u);
    }
    // The newest are still known, the oldest were let go.
    EXPECT_FALSE(seen.first_sighting("r", "s", "999", t0 + 1s));
    EXPECT_TRUE(seen.first_sighting("r", "s", "0", t0 + 1s));
    // Expired entries are dropped as time moves on.
    EXPECT_TRUE(seen.first_sighting("r", "s", "late", t0 + 100s));
    EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace orvi
