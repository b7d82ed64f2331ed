/*
 * Tests for the Kademlia wire message codec: `encode` turns a `KadMessage` into protobuf bytes and
 * `decode_kad` parses them back, returning an error result on failure. The tests check four
 * things. Messages survive a full round trip, and re-encoding gives identical bytes. Decoding
 * accepts what other protobuf writers legally produce, such as unknown fields, repeated scalars
 * and merged submessages. It rejects truncated input, wrong wire types, unknown message types and
 * invalid UTF-8. Each size and count limit admits exactly its bound and refuses one more.
 */
#include "p2p/protocols/kad/kad_message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p {
namespace {

// Copies the characters with no terminator, so `text("")` is an empty `Bytes`.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The qualified call reaches the library parser; this local wrapper only unwraps its result for
// hex literals the tests write by hand.
Bytes from_hex(std::string_view hex) { return p2p::from_hex(hex).value(); }

const Bytes kLoopback4001 = {0x04, 127, 0, 0, 1, 0x06, 0x0f, 0xa1};  // /ip4/127.0.0.1/tcp/4001

// Each message must decode to an equal value and then re-encode to the very same bytes, so the
// encoding is deterministic and decoding drops nothing the encoder writes.
TEST(KadMessage, RoundTripEveryType) {
    // Ids and addresses are opaque bytes to the codec: the second address is not a parseable
    // multiaddr, yet it round-trips.
    const KadPeer full_peer{Bytes{0x00, 0x02, 0xaa, 0xbb},
                            {kLoopback4001, Bytes{0xa2, 0x02}},
                            ConnectionType::can_connect};
    const KadPeer bare_peer{};  // an empty entry stays an entry

    KadMessage put;
    put.type = MessageType::put_value;
    put.key = text("/v/key");
    put.record = KadRecord{text("/v/key"), Bytes{0, 1, 2, 0xff}, "2024-05-01T12:00:00Z"};

    KadMessage put_empty_record;  // a present record, all fields empty, is not an absent one
    put_empty_record.record = KadRecord{};

    KadMessage get;
    get.type = MessageType::get_value;
    get.key = text("/v/key");
    get.record = KadRecord{text("/v/key"), text("value"), ""};
    // The bare peer sits between full entries to show that an empty submessage is kept, and kept
    // in order.
    get.closer_peers = {full_peer, bare_peer};
    get.provider_peers = {full_peer};

    KadMessage add;
    add.type = MessageType::add_provider;
    add.key = Bytes{0x12, 0x20, 1, 2, 3};
    add.provider_peers = {KadPeer{Bytes{9}, {kLoopback4001}, ConnectionType::connected}};

    KadMessage providers;
    providers.type = MessageType::get_providers;
    providers.key = Bytes{0x12, 0x20, 1, 2, 3};
    providers.closer_peers = {KadPeer{Bytes{7}, {}, ConnectionType::cannot_connect}};

    KadMessage find;
    find.type = MessageType::find_node;
    find.key = Bytes{0x00, 0x01, 0x02};
    // The same peer twice stays twice: the codec neither sorts nor removes duplicates.
    find.closer_peers = {full_peer, full_peer};

    KadMessage ping;
    ping.type = MessageType::ping;

    KadMessage clustered;  // the unused cluster level, at both int32 extremes
    clustered.type = MessageType::find_node;
    clustered.cluster_level = std::numeric_limits<std::int32_t>::min();
    KadMessage clustered_max = clustered;
    clustered_max.cluster_level = std::numeric_limits<std::int32_t>::max();

    // `KadMessage{}` is included because its zero type must still be written for the round trip to
    // hold.
    for (const auto& m : {put, put_empty_record, get, add, providers, find, ping, clustered,
                          clustered_max, KadMessage{}}) {
        const Bytes wire = encode(m);
        auto back = decode_kad(wire);
        // On failure, the error chain and the hex wire show which field went wrong.
        ASSERT_TRUE(back) << back.error().chain() << "\n" << to_hex(wire);
        EXPECT_EQ(*back, m) << to_hex(wire);
        EXPECT_EQ(encode(*back), wire);
    }
}

// Pins the field order and layout byte for byte, so a change in how fields are ordered or when
// they are omitted is caught here rather than by peers.
TEST(KadMessage, EncodesHandBuiltMessageExactly) {
    // Expected bytes written by a separate small protobuf encoder.
    KadMessage m;
    m.type = MessageType::get_value;
    m.key = Bytes{0x01, 0x02};
    m.record = KadRecord{Bytes{0x01, 0x02}, text("v"), "2024"};
    m.closer_peers = {KadPeer{Bytes{0xaa, 0xbb}, {kLoopback4001}, ConnectionType::connected}};
    m.provider_peers = {KadPeer{Bytes{0xcc}, {}, ConnectionType::not_connected}};
    // A negative int32 is widened to 64 bits before varint encoding, which is why -1 takes ten
    // bytes below.
    m.cluster_level = -1;
    EXPECT_EQ(to_hex(encode(m)),
              "0801"      // type GET_VALUE
              "12020102"  // key
              "1a0d"
              "0a020102"
              "120176"
              "2a0432303234"  // record: key, value, timeReceived
              "4210"
              "0a02aabb"
              "1208047f000001060fa1"
              "1801"  // closer peer
              "4a03"
              "0a01cc"                    // provider peer
              "50ffffffffffffffffff01");  // clusterLevelRaw -1, sign-extended

    // PUT_VALUE is zero yet still written; nothing else is.
    EXPECT_EQ(to_hex(encode(KadMessage{})), "0800");
}

// The wire carries no connection field, so each decoded peer must fall back to `not_connected`.
TEST(KadMessage, DecodesFindNodeResponseAsJsLibp2pSendsIt) {
    // A FIND_NODE answer: the key is the target's peer id, two closer peers
    // with Ed25519 identity peer ids and /ip4/.../tcp/... addresses, no
    // connection field. Built by a separate small protobuf encoder.
    const Bytes wire = from_hex(
        "0804122600240801122034a04005bcaf206eec990bd9637d9fdb6725e0a0c0d4aebf003f17f4c956eb5c423c"
        "0a260024080112207692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed1208047f"
        "000001060fa1120804c0a80114060fa142320a260024080112203fc4ccfe745870e2c0d99f71f30ff0656c8d"
        "edd41cc1d7d3d376b0dbe685e2f31208040a000007069a11");
    auto m = decode_kad(wire);
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->type, MessageType::find_node);
    EXPECT_EQ(to_hex(m->key),
              "00240801122034a04005bcaf206eec990bd9637d9fdb6725e0a0c0d4aebf003f17f4c956eb5c");
    EXPECT_FALSE(m->record);
    EXPECT_TRUE(m->provider_peers.empty());
    // Each peer's id and addresses are then parsed the way a caller would, proving the opaque
    // bytes are usable.
    ASSERT_EQ(m->closer_peers.size(), 2u);

    // What a caller does with each peer: parse the id and every address.
    std::vector<std::vector<std::string>> addrs;
    for (const auto& p : m->closer_peers) {
        EXPECT_EQ(p.connection, ConnectionType::not_connected);
        auto id = PeerId::from_bytes(p.id);
        ASSERT_TRUE(id) << id.error().chain();
        EXPECT_EQ(id->to_base58().substr(0, 2), "12");
        auto& texts = addrs.emplace_back();
        for (const auto& a : p.addrs) {
            auto ma = Multiaddr::from_bytes(a);
            ASSERT_TRUE(ma) << ma.error().chain();
            texts.push_back(ma->to_string());
        }
    }
    EXPECT_EQ(addrs, (std::vector<std::vector<std::string>>{
                         {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001"},
                         {"/ip4/10.0.0.7/tcp/39441"}}));
    // The input had no connection field, so matching the re-encoding shows that `not_connected` is
    // omitted when writing.
    EXPECT_EQ(encode(*m), wire);
}

// Each case is valid protobuf that another encoder may send; it must decode, and a per-case lambda
// checks the result.
TEST(KadMessage, DecodesLeniently) {
    struct Case {
        const char* what;
        Bytes wire;
        std::function<void(const KadMessage&)> check;
    };
    const Case cases[] = {
        {"no fields at all: PUT_VALUE with nothing set",
         {},
         [](const KadMessage& m) { EXPECT_EQ(m, KadMessage{}); }},
        {"unknown fields of every wire type, top level",
         {0x20, 0x07, 0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x35, 1, 2, 3, 4, 0x3a, 0x01, 0xff, 0x08, 0x04},
         [](const KadMessage& m) { EXPECT_EQ(m.type, MessageType::find_node); }},
        {"the last type wins",
         {0x08, 0x01, 0x08, 0x03},
         [](const KadMessage& m) { EXPECT_EQ(m.type, MessageType::get_providers); }},
        {"type as a non-minimal varint",
         {0x08, 0x84, 0x80, 0x00},
         [](const KadMessage& m) { EXPECT_EQ(m.type, MessageType::find_node); }},
        {"record author and signature fields skipped",
         {0x1a, 0x0c, 0x0a, 0x01, 'k', 0x1a, 0x01, 'a', 0x22, 0x01, 's', 0x12, 0x01, 'v'},
         [](const KadMessage& m) {
             // Fields the record type does not keep are skipped, and an absent timeReceived reads
             // as an empty string.
             EXPECT_EQ(m.record, (KadRecord{text("k"), text("v"), ""}));
         }},
        {"a second record merges into the first",
         {0x1a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'v', 0x1a, 0x06, 0x12, 0x01, 'w', 0x2a, 0x01,
          't'},
         [](const KadMessage& m) {
             // Protobuf merge rules apply: the second record overwrites the value, adds a time,
             // and leaves the first record's key alone.
             EXPECT_EQ(m.record, (KadRecord{text("k"), text("w"), "t"}));
         }},
        {"peer: unknown fields, last id wins, unknown connection is not_connected",
         {0x42, 0x0d, 0x0a, 0x01, 0x01, 0x20, 0x05, 0x0a, 0x01, 0x02, 0x18, 0x07, 0x12, 0x01, 0x04},
         [](const KadMessage& m) {
             ASSERT_EQ(m.closer_peers.size(), 1u);
             // The later id replaces the earlier one, the unknown field inside the peer is
             // skipped, and an out-of-range connection value becomes `not_connected` rather than
             // an error.
             EXPECT_EQ(m.closer_peers[0],
                       (KadPeer{Bytes{0x02}, {Bytes{0x04}}, ConnectionType::not_connected}));
         }},
        {"cluster level as a 32-bit varint reads as negative",
         {0x50, 0xff, 0xff, 0xff, 0xff, 0x0f},
         [](const KadMessage& m) { EXPECT_EQ(m.cluster_level, -1); }},
        {"empty provider peer entry",
         {0x4a, 0x00},
         [](const KadMessage& m) {
             EXPECT_EQ(m.provider_peers, (std::vector<KadPeer>{KadPeer{}}));
         }},
    };
    for (const auto& c : cases) {
        // Labels any failing expectation with the case description.
        SCOPED_TRACE(c.what);
        auto m = decode_kad(c.wire);
        ASSERT_TRUE(m) << m.error().chain();
        c.check(*m);
    }
}

// Every case here must fail. They cover truncation anywhere, including inside a nested peer or
// record. They also cover known fields sent with the wrong wire type, type values outside the
// enum, and a timeReceived that is not UTF-8.
TEST(KadMessage, MalformedIsRejected) {
    struct Case {
        const char* what;
        Bytes wire;
    };
    const Case cases[] = {
        {"truncated tag", {0x80}},
        {"truncated varint", {0x08, 0x80}},
        {"truncated key", {0x12, 0x05, 0x01}},
        {"group wire type", {0x0b}},
        {"field number 0", {0x02, 0x00}},
        {"valid field then garbage", {0x08, 0x04, 0x12}},
        {"type 6", {0x08, 0x06}},
        {"type 2^32 + 4 (would wrap to FIND_NODE)", {0x08, 0x84, 0x80, 0x80, 0x80, 0x10}},
        {"type -1", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"type as length-delimited", {0x0a, 0x01, 0x04}},
        {"key as varint", {0x10, 0x01}},
        {"record as varint", {0x18, 0x01}},
        {"closer peer as varint", {0x40, 0x01}},
        {"provider peer as fixed32", {0x4d, 1, 2, 3, 4}},
        {"cluster level as length-delimited", {0x52, 0x00}},
        {"cluster level as fixed64", {0x51, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"peer id as varint", {0x42, 0x02, 0x08, 0x01}},
        {"peer address as fixed64", {0x42, 0x09, 0x11, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"peer connection as length-delimited", {0x4a, 0x03, 0x1a, 0x01, 0x01}},
        {"peer truncated inside", {0x42, 0x02, 0x0a, 0x05}},
        {"record key as varint", {0x1a, 0x02, 0x08, 0x01}},
        {"record value as fixed32", {0x1a, 0x05, 0x15, 1, 2, 3, 4}},
        {"record timeReceived as varint", {0x1a, 0x02, 0x28, 0x01}},
        {"record timeReceived not UTF-8", {0x1a, 0x04, 0x2a, 0x02, 0xc3, 0x28}},
        {"record truncated inside", {0x1a, 0x01, 0x80}},
        {"record field 3 with a group wire type", {0x1a, 0x01, 0x1b}},
    };
    for (const auto& c : cases) {
        auto m = decode_kad(c.wire);
        EXPECT_FALSE(m) << c.what << ": " << to_hex(c.wire);
    }

    // The unknown-type refusal must name its cause in the message, not only fail.
    auto unknown = decode_kad(Bytes{0x08, 0x06});
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message().find("unknown message type"), std::string::npos)
        << unknown.error().chain();
}

// For each limit, a message that reaches it must round-trip unchanged, and the same message with
// one more item or byte must be refused.
TEST(KadMessage, Bounds) {
    // Each bound: a message built with `n` of something; n at the limit reads,
    // one more does not.
    struct Case {
        const char* what;
        std::size_t limit;
        std::function<KadMessage(std::size_t)> make;
    };
    const Case cases[] = {
        {"closer peers", kMaxKadPeers,
         [](std::size_t n) {
             KadMessage m;
             // `{}` leaves the connection at its default, so encoding omits it.
             m.closer_peers.assign(n, KadPeer{Bytes(38, 0x11), {kLoopback4001}, {}});
             return m;
         }},
        {"provider peers", kMaxKadPeers,
         [](std::size_t n) {
             KadMessage m;
             m.provider_peers.assign(n, KadPeer{Bytes(38, 0x11), {kLoopback4001}, {}});
             return m;
         }},
        {"addresses of one peer", kMaxKadPeerAddrs,
         [](std::size_t n) {
             KadMessage m;
             m.closer_peers = {KadPeer{Bytes{1}, std::vector<Bytes>(n, kLoopback4001), {}}};
             return m;
         }},
        {"peer id bytes", kMaxKadPeerIdSize,
         [](std::size_t n) {
             KadMessage m;
             m.provider_peers = {KadPeer{Bytes(n, 0x22), {}, {}}};
             return m;
         }},
        {"address bytes", kMaxKadAddrSize,
         [](std::size_t n) {
             KadMessage m;
             m.closer_peers = {KadPeer{Bytes{1}, {Bytes(n, 0x33)}, {}}};
             return m;
         }},
        {"whole message bytes", kMaxKadMessage,
         [](std::size_t n) {
             // type (2 bytes) plus a key field: tag, two-byte length, payload.
             KadMessage m;
             // Worked sizes: 2 bytes of type, 1 tag byte, 2 length bytes and n - 5 payload bytes
             // add up to n. This holds only while n - 5 needs a two-byte length varint, which the
             // next line checks.
             m.key = Bytes(n - 5, 0x44);
             EXPECT_EQ(encode(m).size(), n);
             return m;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const KadMessage at_limit = c.make(c.limit);
        auto ok = decode_kad(encode(at_limit));
        ASSERT_TRUE(ok) << ok.error().chain();
        EXPECT_EQ(*ok, at_limit);
        // Only the builder's count changes between the two calls, so the refusal can only come
        // from that bound.
        EXPECT_FALSE(decode_kad(encode(c.make(c.limit + 1))));
    }

    // The size limit is checked before anything is read.
    Bytes huge(kMaxKadMessage + 1, 0x80);
    auto too_big = decode_kad(huge);
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().message().find("over the limit"), std::string::npos);
}

}  // namespace
}  // namespace p2p
