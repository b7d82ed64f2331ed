#include "orvi-node/src/node/peer_names.hpp"

#include <gtest/gtest.h>

namespace orvi {
namespace {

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

}  // namespace
}  // namespace orvi
