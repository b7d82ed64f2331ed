// The relay wire codec and the reservation voucher: round trips of every
// message shape, a table of malformed inputs, and vouchers that must not be
// accepted (wrong signer, wrong peer, wrong domain, tampered).
#include "p2p/protocols/relay/relay_message.hpp"

#include <gtest/gtest.h>

#include "p2p/core/protobuf.hpp"
#include "p2p/protocols/relay/circuit_transport.hpp"
#include "p2p/protocols/relay/voucher.hpp"

namespace p2p::relay {
namespace {

// Each call generates a fresh Ed25519 key, so every call yields a distinct peer id.
PeerId random_peer() {
    return PeerId::from_public_key(Ed25519Keypair::generate().public_key());
}

// Three hop shapes are encoded, decoded and compared whole: a STATUS with a reservation and a
// limit, a CONNECT naming a peer with no addresses, and a message with every field left at its
// default.
TEST(RelayMessage, HopRoundTrips) {
    HopMessage reserve_ok;
    reserve_ok.type = HopType::status;
    reserve_ok.status = Status::ok;
    reserve_ok.reservation =
        Reservation{1'700'000'000, {*Multiaddr::parse("/ip4/1.2.3.4/tcp/4001")}, Bytes{1, 2, 3}};
    reserve_ok.limit = Limit{600, 8u << 20};
    HopMessage connect;
    connect.type = HopType::connect;
    connect.peer = RelayPeer{random_peer(), {}};
    HopMessage bare;  // RESERVE carries nothing else
    for (const HopMessage& m : {reserve_ok, connect, bare}) {
        auto back = decode_hop(encode(m));
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_EQ(*back, m);
    }
}

TEST(RelayMessage, StopRoundTrips) {
    StopMessage connect;
    connect.type = StopType::connect;
    connect.peer = RelayPeer{random_peer(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}};
    // One part of the limit is left as nullopt, so the round trip must keep an absent optional
    // absent rather than turning it into zero.
    connect.limit = Limit{std::nullopt, 1024};
    StopMessage status;
    status.type = StopType::status;
    status.status = Status::ok;
    for (const StopMessage& m : {connect, status}) {
        auto back = decode_stop(encode(m));
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_EQ(*back, m);
    }
}

// Builds a CONNECT by hand whose peer has a valid id and an address field that is no multiaddr;
// decoding must succeed and drop only the address, whereas a bad peer id refuses the whole
// message.
TEST(RelayMessage, AddressesThatDoNotParseAreDropped) {
    pb::Writer peer;
    peer.bytes_field(1, random_peer().bytes());
    peer.bytes_field(2, Bytes{0xff, 0xff, 0xff});
    pb::Writer hop;
    hop.varint_field(1, 1);
    hop.message_field(2, peer);
    auto m = decode_hop(hop.bytes());
    ASSERT_TRUE(m) << m.error().chain();
    ASSERT_TRUE(m->peer);
    EXPECT_TRUE(m->peer->addrs.empty());
}

struct MalformedCase {
    const char* name;
    Bytes input;
};

// Runs `build` on a fresh writer and returns its bytes, so each malformed case is built inline
// from raw protobuf fields.
Bytes hop_with(auto&& build) {
    pb::Writer w;
    build(w);
    return w.take();
}

// Field numbers as the cases use them: 1 type, 2 peer, 3 reservation, 4 limit, 5 status, with type
// 0 decoding as RESERVE; each nested writer is a sub-message that lacks or breaks one required
// part.
TEST(RelayMessage, MalformedHopMessagesAreRefused) {
    pb::Writer bad_peer_id;
    bad_peer_id.bytes_field(1, Bytes{0x12, 0x20, 1});
    pb::Writer peer_without_id;
    peer_without_id.bytes_field(2, Multiaddr::from_memory(1).bytes());
    pb::Writer reservation_without_expire;
    reservation_without_expire.bytes_field(3, Bytes{1});
    pb::Writer limit_too_long;
    // 2^33 does not fit the 32-bit duration, so the message must be refused.
    limit_too_long.varint_field(1, std::uint64_t{1} << 33);
    const std::vector<MalformedCase> cases{
        {"empty: no type", {}},
        {"truncated varint", {0x08, 0x80}},
        {"length past the end", {0x08, 0x00, 0x12, 0x05, 0x01}},
        {"unknown type", hop_with([](pb::Writer& w) { w.varint_field(1, 3); })},
        {"type as bytes", hop_with([](pb::Writer& w) { w.bytes_field(1, Bytes{0}); })},
        {"unknown status", hop_with([](pb::Writer& w) {
             w.varint_field(1, 2);
             w.varint_field(5, 101);
         })},
        {"peer as varint", hop_with([](pb::Writer& w) {
             w.varint_field(1, 1);
             w.varint_field(2, 1);
         })},
        {"peer id that is no multihash", hop_with([&](pb::Writer& w) {
             w.varint_field(1, 1);
             w.message_field(2, bad_peer_id);
         })},
        {"peer without id", hop_with([&](pb::Writer& w) {
             w.varint_field(1, 1);
             w.message_field(2, peer_without_id);
         })},
        {"reservation without expiry", hop_with([&](pb::Writer& w) {
             w.varint_field(1, 2);
             w.message_field(3, reservation_without_expire);
         })},
        {"duration over 32 bits", hop_with([&](pb::Writer& w) {
             w.varint_field(1, 2);
             w.message_field(4, limit_too_long);
         })},
        {"over the size limit", hop_with([](pb::Writer& w) {
             w.varint_field(1, 0);
             // A field body of exactly kMaxRelayMessage bytes, plus its tag, its length prefix and
             // the type field, makes the encoding longer than kMaxRelayMessage.
             w.bytes_field(99, Bytes(kMaxRelayMessage, 0));
         })},
    };
    // Every input must fail under both decoders, since none of them is a valid stop message
    // either.
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_hop(c.input)) << c.name;
        EXPECT_FALSE(decode_stop(c.input)) << c.name;
    }
}

// Fields 42 and 43, one length-delimited and one varint, are unknown; decoding must skip both and
// still read the type.
TEST(RelayMessage, UnknownFieldsAreSkipped) {
    auto bytes = hop_with([](pb::Writer& w) {
        w.varint_field(1, 0);
        w.bytes_field(42, Bytes{1, 2});
        w.varint_field(43, 7);
    });
    auto m = decode_hop(bytes);
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->type, HopType::reserve);
}

// A voucher signed with the relay's own key and checked against that relay and peer decodes back
// to the exact voucher, expiry included.
TEST(Voucher, MadeByTheRelayChecksOut) {
    auto relay_key = Ed25519Keypair::generate();
    const PeerId relay = PeerId::from_public_key(relay_key.public_key());
    const PeerId peer = random_peer();
    const Voucher v{relay, peer, 1'800'000'000};
    auto checked = check_voucher(make_voucher(relay_key, v), relay, peer);
    ASSERT_TRUE(checked) << checked.error().chain();
    EXPECT_EQ(*checked, v);
}

TEST(Voucher, ForgedOrMisdirectedVouchersAreRefused) {
    auto relay_key = Ed25519Keypair::generate();
    auto other_key = Ed25519Keypair::generate();
    const PeerId relay = PeerId::from_public_key(relay_key.public_key());
    const PeerId other = PeerId::from_public_key(other_key.public_key());
    const PeerId peer = random_peer();
    const Voucher v{relay, peer, 1'800'000'000};
    Bytes tampered = make_voucher(relay_key, v);
    // Flipping one bit in the middle of the sealed envelope must make the whole check fail.
    tampered[tampered.size() / 2] ^= 0x01;
    // Two bytes used as a payload type that check_voucher must not accept.
    const std::uint8_t wrong_type[2] = {0x03, 0x01};
    struct Case {
        const char* name;
        Bytes envelope;
        PeerId relay;
        PeerId peer;
    };
    // Each case changes one thing from the valid voucher: the signing key, the expected peer or
    // relay, the envelope's domain string or payload type, or its bytes; empty input and input one
    // byte over kMaxEnvelope must be refused as well.
    const std::vector<Case> cases{
        {"signed by another key", make_voucher(other_key, v), relay, peer},
        {"for another peer", make_voucher(relay_key, v), relay, other},
        {"from another relay", make_voucher(relay_key, v), other, peer},
        {"voucher names a relay that did not sign",
         make_voucher(other_key, Voucher{relay, peer, 1}), other, peer},
        {"another domain",
         seal_envelope(relay_key, "libp2p-routing-state", kVoucherPayloadType,
                       encode_voucher_payload(v)),
         relay, peer},
        {"another payload type",
         seal_envelope(relay_key, kVoucherDomain, wrong_type, encode_voucher_payload(v)), relay,
         peer},
        {"tampered", tampered, relay, peer},
        {"empty", {}, relay, peer},
        {"oversized", Bytes(kMaxEnvelope + 1, 0), relay, peer},
    };
    for (const auto& c : cases) EXPECT_FALSE(check_voucher(c.envelope, c.relay, c.peer)) << c.name;
}

}  // namespace
}  // namespace p2p::relay

namespace p2p::relay {
namespace {

// A relay with /p2p, then /p2p-circuit, then exactly one /p2p target counts as a dialable circuit;
// a relay named by /p2p alone, with no transport part, is accepted too.
TEST(CircuitAddress, OnlyOneHopToANamedTargetIsDialled) {
    const std::string relay = "/ip4/127.0.0.1/tcp/4001/p2p/" + random_peer().to_base58();
    const std::string target = "/p2p/" + random_peer().to_base58();
    struct Case {
        std::string addr;
        bool dialled;
    };
    const std::vector<Case> cases{
        {relay + "/p2p-circuit" + target, true},
        {"/p2p/" + random_peer().to_base58() + "/p2p-circuit" + target, true},
        {relay + "/p2p-circuit", false},                          // no target
        {"/ip4/127.0.0.1/tcp/4001/p2p-circuit" + target, false},  // relay unnamed
        {relay + target, false},
        {relay + "/p2p-circuit" + target + "/p2p-circuit" + target, false},
    };
    // Every address must parse; the cases differ only in what the circuit check returns.
    for (const auto& c : cases) {
        auto a = Multiaddr::parse(c.addr);
        ASSERT_TRUE(a) << c.addr << ": " << a.error().chain();
        EXPECT_EQ(is_circuit_dial_address(*a), c.dialled) << c.addr;
    }
    auto whole = Multiaddr::parse(relay + "/p2p-circuit" + target);
    // The address's peer id is the target's: substr(5) drops the five characters of "/p2p/" from
    // the target string.
    EXPECT_EQ(whole->peer_id()->to_base58(), target.substr(5));
}

}  // namespace
}  // namespace p2p::relay
