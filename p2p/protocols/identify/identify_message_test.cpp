/*
 * Unit tests for the Identify codec. They cover round trips that must keep absent and empty values
 * apart, and the exact bytes and field order encode produces. They also cover decoding a
 * hand-built message with reordered, repeated and unknown fields, a table of malformed inputs that
 * must each fail, and the size limit at exactly kMaxIdentifyMessage and one byte over.
 */
#include "p2p/protocols/identify/identify_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace p2p {
namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Raw bytes of s, with no terminator.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(IdentifyMessage, RoundTrip) {
    IdentifyMessage full;
    full.protocol_version = "ipfs/0.1.0";
    full.agent_version = "orvi-node/0.1.0";
    full.public_key = Bytes{0x08, 0x01, 0x12, 0x02, 0xaa, 0xbb};
    full.listen_addrs = {Bytes{0x04, 127, 0, 0, 1, 0x06, 0x0f, 0xa1},
                         Bytes{0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x06, 0, 80}};
    full.observed_addr = Bytes{0x04, 192, 0, 2, 1, 0x06, 0x13, 0x88};
    // The escaped third protocol must pass the UTF-8 check in decode_identify for the round trip
    // to hold.
    full.protocols = {std::string(kIdentifyProtocol), "/ipfs/ping/1.0.0", "/\xe2\x9c\x93/1"};

    // Present-but-empty values must survive and stay distinct from absent ones.
    IdentifyMessage empty_values;
    empty_values.protocol_version = "";
    empty_values.agent_version = "";
    empty_values.public_key = Bytes{};
    empty_values.observed_addr = Bytes{};
    // Repeated fields holding one empty entry must decode to one empty entry, not to none.
    empty_values.listen_addrs = {Bytes{}};
    empty_values.protocols = {""};

    IdentifyMessage partial;  // an identify/push update with one field
    partial.listen_addrs = {Bytes{0x04, 10, 0, 0, 1, 0x06, 0, 1}};

    // The default message is included; it encodes to zero bytes, as the last check shows, and
    // decodes back to itself.
    for (const auto& m : {full, empty_values, partial, IdentifyMessage{}}) {
        const Bytes wire = encode(m);
        auto back = decode_identify(wire);
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_EQ(*back, m);
    }
    EXPECT_TRUE(encode(IdentifyMessage{}).empty());
}

TEST(IdentifyMessage, EncodesFieldsInNumberOrder) {
    IdentifyMessage m;
    m.agent_version = "a";
    m.protocol_version = "p";
    m.observed_addr = Bytes{0x04};
    m.protocols = {"x", "y"};
    m.listen_addrs = {Bytes{0x01}};
    m.public_key = Bytes{0x02};
    // Each field is one group of tag, one-byte length and payload. The tag is the field number
    // shifted left three bits, or'd with wire type 2, so field 1 gives 1<<3|2 = 0x0a. The two
    // protocols appear as two groups with the same tag.
    EXPECT_EQ(to_hex(encode(m)),
              "0a0102"
              "120101"
              "1a0178"
              "1a0179"
              "220104"
              "2a0170"
              "320161");
}

TEST(IdentifyMessage, DecodesHandBuiltMessage) {
    // Fields out of order, a repeated optional field, the signed peer record
    // (field 8) and unknown fields of every wire type.
    const Bytes wire = concat({
        {0x32, 0x05},
        text("old/1"),                   // agentVersion, replaced below
        {0x0a, 0x03, 0x01, 0x02, 0x03},  // publicKey
        {0x12, 0x08, 0x04, 0x7f, 0x00, 0x00, 0x01, 0x06, 0x0f, 0xa1},  // listenAddrs[0]
        {0x1a, 0x0e},
        text("/ipfs/id/1.0.0"),                      // protocols[0]
        {0x42, 0x02, 0xde, 0xad},                    // signedPeerRecord
        {0x48, 0x96, 0x01},                          // field 9, varint
        {0x51, 1, 2, 3, 4, 5, 6, 7, 8},              // field 10, fixed64
        {0x5d, 1, 2, 3, 4},                          // field 11, fixed32
        {0x62, 0x01, 0xff},                          // field 12, bytes (not UTF-8)
        {0x12, 0x02, 0xa2, 0x02},                    // listenAddrs[1]: /p2p-circuit
        {0x22, 0x05, 0x04, 0xc0, 0x00, 0x02, 0x01},  // observedAddr
        {0x2a, 0x0a},
        text("ipfs/0.1.0"),  // protocolVersion
        {0x1a, 0x10},
        text("/ipfs/ping/1.0.0"),  // protocols[1]
        {0x32, 0x05},
        text("new/2"),  // agentVersion
        {0x1a, 0x00},   // protocols[2]: empty string
    });
    // Checks last-wins for agentVersion and that an empty protocol is kept. Field 8 and unknown
    // fields of every wire type must be skipped, including field 12, whose bytes are not UTF-8 but
    // are never validated.
    auto m = decode_identify(wire);
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->protocol_version, "ipfs/0.1.0");
    EXPECT_EQ(m->agent_version, "new/2");
    EXPECT_EQ(m->public_key, (Bytes{1, 2, 3}));
    ASSERT_EQ(m->listen_addrs.size(), 2u);
    EXPECT_EQ(to_hex(m->listen_addrs[0]), "047f000001060fa1");
    EXPECT_EQ(to_hex(m->listen_addrs[1]), "a202");
    EXPECT_EQ(m->observed_addr, (Bytes{0x04, 0xc0, 0x00, 0x02, 0x01}));
    EXPECT_EQ(m->protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", ""}));
}

TEST(IdentifyMessage, MalformedIsRejected) {
    struct Case {
        const char* what;
        Bytes wire;
    };
    // Each case holds a single defect. decode_identify would skip field number 0 as unknown, so
    // that case fails only if pb::Reader reports it.
    const Case cases[] = {
        {"truncated length-delimited value", {0x0a, 0x05, 0x01}},
        {"truncated tag", {0x80}},
        {"group wire type", {0x0b}},
        {"field number 0", {0x02, 0x00}},
        {"publicKey as varint", {0x08, 0x01}},
        {"listenAddrs as varint", {0x10, 0x01}},
        {"protocols as fixed32", {0x1d, 1, 2, 3, 4}},
        {"observedAddr as fixed64", {0x21, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"protocolVersion as varint", {0x28, 0x01}},
        {"agentVersion as varint", {0x30, 0x01}},
        {"protocol not UTF-8", {0x1a, 0x02, 0xc3, 0x28}},
        {"protocolVersion not UTF-8", {0x2a, 0x01, 0x80}},
        {"agentVersion with a surrogate", {0x32, 0x03, 0xed, 0xa0, 0x80}},
        {"valid field then garbage", {0x2a, 0x01, 'a', 0x12}},
    };
    // The failure message names the case and prints its bytes.
    for (const auto& c : cases) {
        auto m = decode_identify(c.wire);
        EXPECT_FALSE(m) << c.what << ": " << to_hex(c.wire);
    }
}

TEST(IdentifyMessage, SizeLimit) {
    // One publicKey field: tag, two-byte length, payload.
    const auto message_of_size = [](std::size_t total) {
        IdentifyMessage m;
        // The payload is total minus 3. For total 8192 the payload is 8189 bytes, whose length
        // varint takes two bytes (values 128 to 16383), plus one tag byte.
        m.public_key = Bytes(total - 3, 0x55);
        Bytes wire = encode(m);
        EXPECT_EQ(wire.size(), total);
        return wire;
    };
    EXPECT_TRUE(decode_identify(message_of_size(kMaxIdentifyMessage)));
    // One byte over the limit is refused by the size check before any parsing.
    EXPECT_FALSE(decode_identify(message_of_size(kMaxIdentifyMessage + 1)));
}

}  // namespace
}  // namespace p2p
