/*
 * Checks labels with and without a stored name, and checks that old labels are forgotten both by
 * count and by size.
 */
#include "orvi-node/src/node/peer_names.hpp"

#include <gtest/gtest.h>

namespace orvi {
namespace {

// kTwin shares its first 12 characters with kPeer, so only a lookup by the full ID tells the two
// apart.
const std::string kPeer = "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefgh";
const std::string kTwin = "12D3KooWAbCdZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ";

TEST(PeerNames, LabelsWithAndWithoutName) {
    PeerNames names;
    EXPECT_EQ(names.short_label(kPeer), "12D3KooWAbCd");
    EXPECT_EQ(names.display(kPeer), "12D3KooWAbCd");

    names.set(kPeer, "alice.orvi");
    EXPECT_EQ(names.short_label(kPeer), "alice.orvi");
    EXPECT_EQ(names.display(kPeer), "alice.orvi (12D3KooWAbCd)");
    // Same first 12 characters, different peer: no name.
    EXPECT_EQ(names.short_label(kTwin), "12D3KooWAbCd");

    names.set(kPeer, "bob.orvi");
    EXPECT_EQ(names.display(kPeer), "bob.orvi (12D3KooWAbCd)");
}

// Anyone can start lookups, so labels are bounded: the oldest goes first.
TEST(PeerNames, LabelsAreBounded) {
    PeerNames names;
    names.set(kPeer, "alice.orvi");
    // kMaxLabels newer names push out kPeer, which was set first.
    for (std::size_t i = 0; i < PeerNames::kMaxLabels; ++i) names.set("peer" + std::to_string(i), "x.orvi");
    EXPECT_EQ(names.short_label(kPeer), "12D3KooWAbCd");
    EXPECT_EQ(names.short_label("peer1"), "x.orvi");
    // Two names of half kMaxBytes cannot both fit once their IDs and overhead are added. So
    // setting kPeer's name pushes out kTwin's, which is older.
    const std::string huge(PeerNames::kMaxBytes / 2, 'n');
    names.set(kTwin, huge);
    names.set(kPeer, huge);
    EXPECT_EQ(names.short_label(kPeer), huge);
    EXPECT_EQ(names.short_label(kTwin), "12D3KooWAbCd");
}

}  // namespace
}  // namespace orvi
