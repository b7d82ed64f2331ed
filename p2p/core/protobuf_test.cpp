/*
 * Round-trips one field of each wire type the Writer emits through the Reader. Then checks that
 * the first next() call on each malformed input fails.
 */
#include "p2p/core/protobuf.hpp"

#include <gtest/gtest.h>

namespace p2p::pb {
namespace {

TEST(Protobuf, WriteThenReadEveryWireType) {
    Writer nested;
    nested.string_field(1, "inner");
    Writer w;
    // 300 is above 127, so it takes a two-byte varint.
    w.varint_field(1, 300);
    w.bytes_field(2, as_bytes("abc"));
    w.message_field(3, nested);
    w.fixed64_field(4, 0x0102030405060708ull);
    w.bool_field(5, true);

    Reader r(w.bytes());
    std::vector<Field> fields;
    for (;;) {
        auto f = r.next();
        ASSERT_TRUE(f) << f.error().message();
        if (!*f) break;
        fields.push_back(**f);
    }
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0].value, 300u);
    EXPECT_EQ(fields[1].as_string(), "abc");
    // A nested message comes back as length-delimited data, and a second Reader over that data
    // yields the inner field.
    auto inner = Reader(fields[2].data).next();
    ASSERT_TRUE(inner && *inner);
    EXPECT_EQ((*inner)->as_string(), "inner");
    EXPECT_EQ(fields[3].value, 0x0102030405060708ull);
    EXPECT_EQ(fields[4].value, 1u);
}

TEST(Protobuf, MalformedInputIsAnError) {
    // Each tag byte is the field number times eight plus the wire type. So 0x12 is field 2,
    // length-delimited, and 0x0b is field 1 with wire type 3.
    const Bytes cases[] = {
        {0x08},                    // varint value missing
        {0x12, 0x05, 'a'},         // length beyond the input
        {0x0b},                    // start-group wire type
        {0x00, 0x01},              // field number 0
        {0x09, 1, 2, 3},           // truncated fixed64
        {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // 11-byte varint
    };
    for (const auto& c : cases) {
        Reader r(c);
        auto f = r.next();
        EXPECT_FALSE(f) << to_hex(c);
    }
}

}  // namespace
}  // namespace p2p::pb
