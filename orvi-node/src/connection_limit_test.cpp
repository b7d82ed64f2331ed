#include "orvi-node/src/connection_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvi {
namespace {

TEST(ConnectionLimit, PlacesAreTakenUpToTheCapAndFreedOnceEach) {
    ConnectionLimit limit(2);
    std::vector<ConnectionLimit::Slot> held;
    for (int i = 0; i < 2; ++i) {
        auto slot = limit.try_take();
        ASSERT_TRUE(slot);
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(limit.try_take());
    EXPECT_EQ(limit.open(), 2u);
    // A moved-from slot frees nothing; assigning over a slot frees its place.
    ConnectionLimit::Slot moved = std::move(held[0]);
    held.erase(held.begin());
    EXPECT_EQ(limit.open(), 2u);
    moved = ConnectionLimit::Slot();
    EXPECT_EQ(limit.open(), 1u);
    EXPECT_TRUE(limit.try_take());  // taken and dropped at once
    EXPECT_EQ(limit.open(), 1u);
    held.clear();
    EXPECT_EQ(limit.open(), 0u);
}

}  // namespace
}  // namespace orvi
