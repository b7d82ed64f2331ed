/*
 * Tests the gossipsub RPC codec: round trips that must keep presence and bytes, fixed wire bytes
 * for small cases, skipping of unknown fields and merging of repeated control fields, rejection of
 * frames past each bound, and splitting of an oversized RPC into frames that each decode. Hostile
 * frames are built by hand with pb::Writer and the wrap and repeat_field helpers, so each one
 * reaches the decoder it targets.
 */
#include "p2p/protocols/gossipsub/rpc.hpp"

#include <gtest/gtest.h>

#include "p2p/core/protobuf.hpp"

namespace p2p::gossipsub {
namespace {

// Copies a string's characters into Bytes, for ids, payloads and peer fields.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sets nearly every field and each presence case: a SubOpts with neither field, a message whose
// data is present but empty, a PeerInfo with no fields and a PRUNE with backoff, so a round trip
// that lost presence would fail the equality check.
Rpc full_rpc() {
    Rpc rpc;
    rpc.subscriptions.push_back(SubOpts{true, "orvi/chat/room/global"});
    rpc.subscriptions.push_back(SubOpts{false, "old"});
    rpc.subscriptions.push_back(SubOpts{std::nullopt, std::nullopt});
    Message m;
    m.from = b("author");
    m.data = b("hello");
    m.seqno = Bytes{0, 0, 0, 0, 0, 0, 0, 7};
    m.topic = "orvi/chat/room/global";
    m.signature = Bytes(64, 0x5a);
    m.key = b("key");
    rpc.publish.push_back(m);
    Message bare;
    bare.topic = "t";
    bare.data = Bytes{};  // present but empty
    rpc.publish.push_back(bare);
    ControlMessage c;
    c.ihave.push_back(ControlIHave{"t", {b("id1"), b("id2")}});
    c.iwant.push_back(ControlIWant{{b("id3")}});
    c.graft.push_back(ControlGraft{"t"});
    ControlPrune p;
    p.topic = "t";
    p.peers.push_back(PeerInfo{b("peer"), b("record")});
    p.peers.push_back(PeerInfo{});
    p.backoff = 60;
    c.prune.push_back(p);
    rpc.control = c;
    return rpc;
}

TEST(GossipsubRpc, RoundTripKeepsEveryFieldAndPresence) {
    const Rpc rpc = full_rpc();
    const Bytes wire = encode(rpc);
    auto back = decode_rpc(wire);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, rpc);
    // Re-encoding the decoded value must reproduce the wire bytes, which holds because encode
    // writes fields in one fixed order.
    EXPECT_EQ(encode(*back), wire);
    // Empty RPC and an RPC with only an empty control message.
    Rpc empty;
    EXPECT_EQ(*decode_rpc(encode(empty)), empty);
    Rpc ctrl;
    // An empty ControlMessage must come back as a set optional, not nullopt.
    ctrl.control.emplace();
    EXPECT_EQ(*decode_rpc(encode(ctrl)), ctrl);
}

TEST(GossipsubRpc, KnownWireBytes) {
    // {subscriptions: [{subscribe: true, topicid: "a"}]}
    Rpc sub;
    sub.subscriptions.push_back(SubOpts{true, "a"});
    EXPECT_EQ(to_hex(encode(sub)), "0a050801120161");
    // {publish: [{data: "x", topic: "t"}]}; the signed bytes of that message.
    Message m;
    m.data = b("x");
    m.topic = "t";
    EXPECT_EQ(to_hex(encode(m)), "120178220174");
    // Signature and key are set here yet must be absent from the signing bytes, which hold only
    // the prefix and the data and topic fields.
    m.signature = Bytes{1};
    m.key = Bytes{2};
    EXPECT_EQ(as_chars(signing_bytes(m)), std::string("libp2p-pubsub:") + "\x12\x01x\x22\x01t");
}

TEST(GossipsubRpc, UnknownFieldsAreSkippedAndControlMerges) {
    pb::Writer ctrl1, ctrl2, idontwant, rpc;
    idontwant.bytes_field(1, b("x"));
    // Field 5 inside control is none of the four entry kinds, so decode_control skips it;
    // top-level fields 9 and 12 are skipped by decode_rpc.
    ctrl1.message_field(5, idontwant);  // v1.2 IDONTWANT
    pb::Writer graft;
    graft.string_field(1, "a");
    ctrl1.message_field(3, graft);
    ctrl2.message_field(3, graft);
    rpc.varint_field(9, 42);
    rpc.message_field(3, ctrl1);
    rpc.string_field(12, "future");
    // This second control field merges into the first, giving two GRAFT entries.
    rpc.message_field(3, ctrl2);
    auto got = decode_rpc(rpc.bytes());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->control);
    EXPECT_EQ(got->control->graft.size(), 2u);
}

struct Hostile {
    const char* what;
    Bytes wire;
};

// Writes payload n times as field, to build counts at or just past a bound.
Bytes repeat_field(std::uint32_t field, const Bytes& payload, std::size_t n) {
    pb::Writer w;
    for (std::size_t i = 0; i < n; ++i) w.bytes_field(field, payload);
    return w.take();
}

// Nests inner as one length-delimited field, routing a payload to the decoder behind that field
// number.
Bytes wrap(std::uint32_t field, const Bytes& inner) {
    pb::Writer w;
    w.bytes_field(field, inner);
    return w.take();
}

TEST(GossipsubRpc, HostileFramesAreRejectedWhole) {
    pb::Writer sub;
    sub.bool_field(1, true);
    sub.string_field(2, "t");
    pb::Writer msg;
    msg.string_field(4, "t");
    pb::Writer no_topic;
    no_topic.bytes_field(2, b("data"));
    pb::Writer bad_utf8;
    bad_utf8.bytes_field(4, Bytes{0xff, 0xfe});
    pb::Writer long_topic;
    long_topic.string_field(4, std::string(kMaxTopicSize + 1, 'a'));
    pb::Writer ihave_many;
    // One more than kMaxIdsPerEntry ids, so add_id fails on the last.
    for (std::size_t i = 0; i <= kMaxIdsPerEntry; ++i) ihave_many.bytes_field(2, Bytes{1});
    pb::Writer long_id;
    long_id.bytes_field(1, Bytes(kMaxMessageIdSize + 1, 1));
    pb::Writer graft;
    graft.string_field(1, "t");
    pb::Writer prune_many;
    // Empty PeerInfo payloads are valid, so only the count can fail.
    for (std::size_t i = 0; i <= kMaxPrunePeers; ++i) prune_many.bytes_field(2, Bytes{});
    pb::Writer wrong_type;
    wrong_type.varint_field(1, 5);  // subscriptions as a varint
    pb::Writer backoff_as_bytes;
    backoff_as_bytes.bytes_field(3, Bytes{1});

    // wrap(2, …) puts a message in publish; wrap(3, wrap(1, 2 or 4, …)) reaches IHAVE, IWANT or
    // PRUNE through the control message, the long id sitting in IWANT's field 1; the last case
    // fails the size check before any parsing.
    const Hostile cases[] = {
        {"truncated field", Bytes{0x0a, 0x05, 0x08}},
        {"group wire type", Bytes{0x0b}},
        {"field number zero", Bytes{0x02, 0x00}},
        {"subscriptions with the wrong wire type", wrong_type.take()},
        {"message without a topic", wrap(2, no_topic.bytes())},
        {"topic not UTF-8", wrap(2, bad_utf8.bytes())},
        {"topic over the limit", wrap(2, long_topic.bytes())},
        {"too many subscriptions", repeat_field(1, sub.bytes(), kMaxSubscriptions + 1)},
        {"too many messages", repeat_field(2, msg.bytes(), kMaxMessages + 1)},
        {"too many ids in one IHAVE", wrap(3, wrap(1, ihave_many.bytes()))},
        {"message id over the limit", wrap(3, wrap(2, long_id.bytes()))},
        {"too many control entries", wrap(3, repeat_field(3, graft.bytes(), kMaxControlEntries + 1))},
        {"too many PX peers", wrap(3, wrap(4, prune_many.bytes()))},
        {"backoff with the wrong wire type", wrap(3, wrap(4, backoff_as_bytes.bytes()))},
        {"frame over the transmit size", Bytes(kMaxTransmitSize + 1, 0)},
    };
    for (const auto& c : cases) {
        // Crossing any bound fails the whole decode, so no partial RPC comes back.
        EXPECT_FALSE(decode_rpc(c.wire)) << c.what;
    }
    // At the bounds exactly, frames are fine.
    EXPECT_TRUE(decode_rpc(repeat_field(1, sub.bytes(), kMaxSubscriptions)));
    // kMaxControlEntries GRAFTs in one control field hit the cap exactly and pass.
    EXPECT_TRUE(decode_rpc(wrap(3, repeat_field(3, graft.bytes(), kMaxControlEntries))));
}

TEST(GossipsubRpc, SplitKeepsFramesWithinTheLimit) {
    Rpc rpc;
    // 3000 subscriptions exceed kMaxSubscriptions, forcing several frames by count even though
    // each is small.
    for (int i = 0; i < 3000; ++i) rpc.subscriptions.push_back(SubOpts{true, "topic-" + std::to_string(i)});
    ControlIHave ihave;
    ihave.topic = "t";
    // 5000 ids together are too large for one frame, so add_id_entries must cut the IHAVE into
    // several entries that each keep the topic.
    for (int i = 0; i < 5000; ++i) ihave.message_ids.push_back(b("12D3KooWSomeAuthorPeerIdInBase58Text" + std::to_string(i)));
    rpc.control.emplace();
    rpc.control->ihave.push_back(ihave);
    // More entries than one frame may hold, though small.
    for (int i = 0; i < 2000; ++i) rpc.control->graft.push_back(ControlGraft{"t"});
    Message big;
    big.topic = "t";
    big.data = Bytes(70000, 1);  // cannot fit any frame
    rpc.publish.push_back(big);
    Message small;
    small.topic = "t";
    small.data = b("ok");
    rpc.publish.push_back(small);

    std::size_t dropped = 0;
    const auto frames = split_rpc(rpc, kMaxTransmitSize, &dropped);
    // Only the oversized message is dropped; everything else must arrive.
    EXPECT_EQ(dropped, 1u);
    ASSERT_GT(frames.size(), 1u);
    Rpc joined;
    joined.control.emplace();
    std::vector<Bytes> ids;
    // Each frame must decode on its own; pieces are joined in frame order and compared with the
    // input.
    for (const auto& f : frames) {
        EXPECT_LE(f.size(), kMaxTransmitSize);
        auto r = decode_rpc(f);
        ASSERT_TRUE(r) << r.error().message();
        for (auto& s : r->subscriptions) joined.subscriptions.push_back(s);
        for (auto& m : r->publish) joined.publish.push_back(m);
        if (r->control) {
            for (auto& h : r->control->ihave) {
                EXPECT_EQ(h.topic, "t");
                ids.insert(ids.end(), h.message_ids.begin(), h.message_ids.end());
            }
            for (auto& g : r->control->graft) joined.control->graft.push_back(g);
        }
    }
    EXPECT_EQ(joined.subscriptions, rpc.subscriptions);
    ASSERT_EQ(joined.publish.size(), 1u);
    EXPECT_EQ(joined.publish[0], small);
    // Ids joined across the cut IHAVE entries must equal the original list in order.
    EXPECT_EQ(ids, ihave.message_ids);
    EXPECT_EQ(joined.control->graft.size(), 2000u);
    // Something small stays one frame, byte-identical to encode().
    Rpc one;
    one.subscriptions.push_back(SubOpts{true, "a"});
    one.control.emplace();
    one.control->graft.push_back(ControlGraft{"a"});
    const auto single = split_rpc(one, kMaxTransmitSize);
    ASSERT_EQ(single.size(), 1u);
    // Equal bytes show that Packer writes the same field order as encode.
    EXPECT_EQ(single[0], encode(one));
}

}  // namespace
}  // namespace p2p::gossipsub
