/*
 * Tests the AutoNAT message codec in four ways. Messages built with make_dial and make_response,
 * and a default Message, must survive encode then decode_message unchanged. A hand-built byte
 * sequence must decode to the expected fields, with its unknown trailing field skipped on decode
 * and dropped on re-encode. Each of a table of malformed inputs must be rejected, and an over-long
 * status text must come back cut to kMaxStatusText. The helpers cat and ld assemble raw wire
 * bytes, so the decoder can be fed input that encode itself would not produce.
 */
#include "p2p/protocols/autonat/autonat_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/varint.hpp"

namespace p2p::autonat {
namespace {

// Joins the byte strings in the order given, so several fields can be laid side by side within one
// message or nested payload.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A length-delimited field: tag, varint length, payload.
Bytes ld(std::uint8_t tag, const Bytes& payload) {
    Bytes out{tag};
    varint::append(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(AutoNatMessage, RoundTrip) {
    const Bytes addr = Multiaddr::parse("/ip4/198.51.100.7/tcp/4001")->bytes();
    // One real address and one empty address, so the round trip also covers a zero-length entry in
    // the address list.
    Message dial = make_dial(Bytes{0x00, 0x24, 0x08, 0x01}, {addr, Bytes{}});

    Message ok = make_response(ResponseStatus::ok, {}, addr);
    Message refused = make_response(ResponseStatus::e_dial_refused, "too many requests");
    Message empty_peer;  // a dial whose peer info says nothing
    empty_peer.type = MessageType::dial;
    empty_peer.dial = Dial{PeerInfo{}};

    // Message{} is included so the default message with no fields also round-trips; on failure the
    // error chain is printed.
    for (const auto& m : {dial, ok, refused, empty_peer, Message{}}) {
        auto back = decode_message(encode(m));
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_EQ(*back, m);
    }
}

TEST(AutoNatMessage, ReadsTheWireLayout) {
    // type=DIAL_RESPONSE, dialResponse{status=E_DIAL_ERROR(100), statusText="x"},
    // then an unknown field 9 (varint) that must be skipped.
    const Bytes wire =
        cat({Bytes{0x08, 0x01}, ld(0x1a, cat({Bytes{0x08, 0x64}, ld(0x12, Bytes{'x'})})),
             Bytes{0x48, 0x05}});
    auto m = decode_message(wire);
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->type, MessageType::dial_response);
    ASSERT_TRUE(m->dial_response);
    EXPECT_EQ(m->dial_response->status, ResponseStatus::e_dial_error);
    EXPECT_EQ(m->dial_response->status_text, "x");
    // Re-encoding leaves out the two trailing bytes of the unknown field, so only known fields are
    // kept and everything before them is reproduced byte for byte.
    EXPECT_EQ(encode(*m), Bytes(wire.begin(), wire.end() - 2));
}

TEST(AutoNatMessage, RejectsMalformedInput) {
    Bytes many_addrs;
    // i runs from 0 to kMaxDialAddrs inclusive, giving kMaxDialAddrs + 1 address fields, one past
    // the limit.
    for (std::size_t i = 0; i <= kMaxDialAddrs; ++i) {
        const Bytes a = ld(0x12, Bytes{0x04, 1, 2, 3, 4});
        many_addrs.insert(many_addrs.end(), a.begin(), a.end());
    }
    // dial{peer{addrs...}} with one address too many
    const Bytes big_dial = cat({Bytes{0x08, 0x00}, ld(0x12, ld(0x0a, many_addrs))});
    const struct Case {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"truncated varint", Bytes{0x08, 0x80}},
        {"truncated length-delimited", Bytes{0x12, 0x05, 0x0a}},
        {"type as bytes", ld(0x0a, Bytes{0x00})},
        {"unknown type", Bytes{0x08, 0x07}},
        {"dial as varint", Bytes{0x10, 0x01}},
        {"dial with malformed peer", ld(0x12, ld(0x0a, Bytes{0x0a, 0x09}))},
        {"peer id as varint", ld(0x12, ld(0x0a, Bytes{0x08, 0x01}))},
        {"unknown status", ld(0x1a, Bytes{0x08, 0x05})},
        {"status as bytes", ld(0x1a, ld(0x0a, Bytes{0x00}))},
        {"status text not UTF-8", ld(0x1a, ld(0x12, Bytes{0xff, 0xfe}))},
        {"status text too long", ld(0x1a, ld(0x12, Bytes(kMaxStatusText + 1, 'a')))},
        {"address as varint", ld(0x1a, Bytes{0x18, 0x01})},
        {"too many addresses", big_dial},
        {"group wire type", Bytes{0x0b}},
        {"over the size limit", ld(0x4a, Bytes(kMaxMessage, 0))},
    };
    // Every case must fail on its own; the name is printed so a case that decodes by mistake can
    // be told apart.
    for (const auto& c : cases) {
        auto m = decode_message(c.wire);
        EXPECT_FALSE(m) << c.name;
    }
}

TEST(AutoNatMessage, ResponseTextIsCut) {
    // A 1000-character text goes in, yet the decoded text is exactly kMaxStatusText long. It is
    // cut on the way out rather than rejected, since the decoder turns away anything longer, as
    // the too-long case above shows.
    const auto m = make_response(ResponseStatus::e_internal_error, std::string(1000, 'a'));
    auto back = decode_message(encode(m));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(back->dial_response->status_text->size(), kMaxStatusText);
}

}  // namespace
}  // namespace p2p::autonat
