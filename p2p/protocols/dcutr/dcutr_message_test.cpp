/*
 * Unit tests for HolePunch encoding: round trips, trimming past the size limit, rejection of
 * malformed wire data and protobuf's last-wins rule for a repeated type.
 */
#include "p2p/protocols/dcutr/dcutr_message.hpp"

#include <gtest/gtest.h>

namespace p2p::dcutr {
namespace {

TEST(DcutrMessage, RoundTrip) {
    const HolePunch connect{MessageType::connect,
                            {Bytes{0x04, 1, 2, 3, 4, 0x06, 0x0f, 0xa1}, Bytes{}, Bytes{0x29}}};
    const HolePunch sync{MessageType::sync, {}};
    for (const auto& m : {connect, sync}) {
        auto back = decode_hole_punch(encode(m));
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_EQ(*back, m);
    }
    // type=300 as a varint: 0x08 0xac 0x02.
    EXPECT_EQ(to_hex(encode(sync)), "08ac02");
}

TEST(DcutrMessage, LeavesOutAddressesPastTheSizeLimit) {
    HolePunch big{MessageType::connect, {}};
    // Each address encodes as a tag, a one-byte length (100 < 128) and 100 bytes, 102 in all. With
    // the 2-byte type field, 40 addresses take 4082 bytes while 41 would need 4184, so encode
    // keeps the first 40.
    for (int i = 0; i < 100; ++i) big.obs_addrs.push_back(Bytes(100, static_cast<std::uint8_t>(i)));
    const Bytes wire = encode(big);
    EXPECT_LE(wire.size(), kMaxMessageSize);
    auto back = decode_hole_punch(wire);
    ASSERT_TRUE(back);
    ASSERT_FALSE(back->obs_addrs.empty());
    EXPECT_LT(back->obs_addrs.size(), big.obs_addrs.size());
    EXPECT_EQ(back->obs_addrs.front(), big.obs_addrs.front());
}

TEST(DcutrMessage, RejectsMalformedInput) {
    struct Case {
        const char* name;
        Bytes wire;
    };
    // The length varint 0xfc 0x1f is 4092, so the whole input is 5 + 4092 = 4097 bytes, one past
    // kMaxMessageSize.
    Bytes oversized = {0x08, 0x64, 0x12, 0xfc, 0x1f};  // CONNECT, one 4092-byte address
    oversized.resize(oversized.size() + 4092, 0);
    const Case cases[] = {
        {"empty: no type", {}},
        {"addresses without a type", {0x12, 0x01, 0x04}},
        {"unknown type", {0x08, 0x01}},
        {"type zero", {0x08, 0x00}},
        {"type as bytes", {0x0a, 0x01, 0x64}},
        {"address as varint", {0x08, 0x64, 0x10, 0x01}},
        {"truncated address", {0x08, 0x64, 0x12, 0x05, 0x04}},
        {"truncated type varint", {0x08, 0xac}},
        {"group wire type", {0x08, 0x64, 0x13}},
        {"over 4 KiB", oversized},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_hole_punch(c.wire)) << c.name;
    }
}

TEST(DcutrMessage, SkipsUnknownFieldsAndTakesTheLastType) {
    // Unknown field 7 (varint), then CONNECT, then SYNC: the last wins as in protobuf.
    auto m = decode_hole_punch(Bytes{0x38, 0x05, 0x08, 0x64, 0x08, 0xac, 0x02});
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->type, MessageType::sync);
}

}  // namespace
}  // namespace p2p::dcutr
