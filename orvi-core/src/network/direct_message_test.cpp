/*
 * Tests the direct-message CBOR codec against wire bytes built by hand, not against its own
 * output. Small builders (hex, txt, cat) assemble maps, and fixed key-value fragments of the two
 * worked examples are recombined into reordered, extended, truncated or corrupted variants. The
 * encoding tests compare byte for byte with the canonical form: shortest heads, UTF-8 repair and
 * the piecewise ResponseEncoder. The decoding tests cover every accepted shape, the exact error
 * message of each rejected input, and that truncation, huge declared lengths and deep nesting all
 * end in an error value.
 */
#include "orvi-core/src/network/direct_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::core {
namespace {

// Test inputs are written by hand, independently of the encoder: hex for
// heads and values, txt() for short text strings.
p2p::Bytes hex(std::string_view text) { return p2p::from_hex(text).value(); }

// A text string shorter than 24 bytes: head 0x60 + length, then the bytes.
p2p::Bytes txt(std::string_view s) {
    // Valid only for strings shorter than 24 bytes: the length is added into the head byte itself.
    // At 24 the sum would be 0x78, a head that expects a separate length byte to follow, so longer
    // strings are written with hex() heads instead.
    p2p::Bytes out{static_cast<std::uint8_t>(0x60 + s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Concatenates the pieces in the order given, so a map can be spelled as its head followed by
// key-value fragments.
p2p::Bytes cat(std::initializer_list<p2p::Bytes> parts) {
    p2p::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The raw bytes of the characters, with no terminator. Used for payloads such as "hi" that the
// codec carries as byte vectors.
p2p::Bytes bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// Turns a result into one comparable string. On success it gives "(decoded)", which never equals
// an expected error message, so an input that decodes by mistake fails the EXPECT_EQ with a
// readable value.
std::string error_of(const base::Result<DirectMessage>& r) {
    return r ? std::string("(decoded)") : r.error().message();
}
std::string error_of(const base::Result<DirectMessageResponse>& r) {
    return r ? std::string("(decoded)") : r.error().message();
}

// The message expected both for cut-off input and for a declared length larger than the bytes that
// remain. The huge-length test relies on the second case.
const std::string kEnd = "invalid CBOR: unexpected end of input";

// The two worked examples of the wire format.
const p2p::Bytes kAckHex = hex(
    "A4 68 61 63 63 65 70 74 65 64 F5 67 70 61 79 6C 6F 61 64 80 6C 63 6F 6E 74 65 6E 74 5F 74 79 "
    "70 65 60 66 73 74 61 74 75 73 18 C8");
// Five keys in declaration order. Because 'h' and 'i' are 24 or above, each payload byte takes two
// bytes on the wire.
const p2p::Bytes kRequestHex = hex(
    "A5 64 66 72 6F 6D 61 61 67 70 61 79 6C 6F 61 64 82 18 68 18 69 69 74 69 6D 65 73 74 61 6D 70 "
    "14 69 73 69 67 6E 61 74 75 72 65 80 68 6D 73 67 5F 74 79 70 65 62 64 6D");
// The decoded forms of the two hex constants above; each pair must agree in both directions.
const DirectMessageResponse kAck{true, {}, "", 200};
const DirectMessage kRequest{"a", bytes_of("hi"), 20, {}, "dm"};

// The fields of kRequest, one key-value pair each, for building variants.
const p2p::Bytes kFrom = cat({txt("from"), txt("a")});
// 0x82 heads a two-element array, and each element is 0x18 followed by the byte, since both values
// are at least 24.
const p2p::Bytes kPayload = cat({txt("payload"), hex("82 18 68 18 69")});
const p2p::Bytes kTimestamp = cat({txt("timestamp"), hex("14")});
const p2p::Bytes kSignature = cat({txt("signature"), hex("80")});
const p2p::Bytes kMsgType = cat({txt("msg_type"), txt("dm")});
const p2p::Bytes kRequestFields = cat({kFrom, kPayload, kTimestamp, kSignature, kMsgType});

// The fields of kAck.
const p2p::Bytes kAccepted = cat({txt("accepted"), hex("F5")});
// An empty array, 0x80, stands for an empty payload. The content type is an empty text string,
// 0x60.
const p2p::Bytes kRespPayload = cat({txt("payload"), hex("80")});
const p2p::Bytes kContentType = cat({txt("content_type"), txt("")});
// 200 does not fit in the five low bits of a head, so it takes 0x18 and one byte.
const p2p::Bytes kStatus = cat({txt("status"), hex("18 C8")});

// Pins the exact lengths as well as the bytes, so a change to key spelling or head choice shows up
// even if both hex strings move together.
TEST(DirectMessageCodec, WorkedExamplesEncodeByteForByte) {
    EXPECT_EQ(p2p::to_hex(encode(kAck)), p2p::to_hex(kAckHex));
    EXPECT_EQ(encode(kAck).size(), 43u);
    EXPECT_EQ(p2p::to_hex(encode(kRequest)), p2p::to_hex(kRequestHex));
    EXPECT_EQ(encode(kRequest).size(), 55u);
    // Ties the field fragments to the literal: every variant built from kRequestFields starts from
    // the same bytes the encoder produces.
    EXPECT_EQ(kRequestHex, cat({hex("A5"), kRequestFields}));  // the builders agree
}

TEST(DirectMessageCodec, WorkedExamplesDecode) {
    auto ack = decode_direct_message_response(kAckHex);
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_EQ(*ack, kAck);
    auto request = decode_direct_message(kRequestHex);
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(*request, kRequest);
}

// status is the last field of a response, so each expected encoding is the shared prefix plus the
// status head alone.
TEST(DirectMessageCodec, IntegersUseTheShortestHead) {
    // The status is the last value of a response, after this prefix.
    const p2p::Bytes status_prefix =
        cat({hex("A4"), kAccepted, kRespPayload, kContentType, txt("status")});
    // Each pair sits on a boundary where the shortest head changes size: values up to 23 go in the
    // head byte, up to 255 take 0x18 plus one byte, up to 65535 take 0x19 plus two bytes.
    const std::pair<std::uint16_t, const char*> statuses[] = {
        {0, "00"},         {23, "17"},        {24, "18 18"},
        {200, "18 C8"},    {255, "18 FF"},    {256, "19 01 00"},
        {403, "19 01 93"}, {404, "19 01 94"}, {65535, "19 FF FF"},
    };
    for (const auto& [status, head] : statuses) {
        DirectMessageResponse r{true, {}, "", status};
        EXPECT_EQ(p2p::to_hex(encode(r)), p2p::to_hex(cat({status_prefix, hex(head)}))) << status;
    }

    const p2p::Bytes before =
        cat({hex("A5"), txt("from"), txt(""), txt("payload"), hex("80"), txt("timestamp")});
    const p2p::Bytes after = cat({txt("signature"), hex("80"), txt("msg_type"), txt("")});
    // A negative value n is stored as -1 - n. For kMin, -1 - (-2^63) = 2^63 - 1, which gives 3B 7F
    // FF ... FF. For -25 the stored value is 24, which gives 38 18.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const std::pair<std::int64_t, const char*> timestamps[] = {
        {0, "00"},
        {23, "17"},
        {24, "18 18"},
        {1700000000, "1A 65 53 F1 00"},
        {4294967295, "1A FF FF FF FF"},
        {4294967296, "1B 00 00 00 01 00 00 00 00"},
        {kMax, "1B 7F FF FF FF FF FF FF FF"},
        {-1, "20"},
        {-24, "37"},
        {-25, "38 18"},
        {-256, "38 FF"},
        {-257, "39 01 00"},
        {-4294967296, "3A FF FF FF FF"},
        {kMin, "3B 7F FF FF FF FF FF FF FF"},
    };
    for (const auto& [ts, head] : timestamps) {
        // Empty text fields and empty vectors keep `before` and `after` fixed, so only the
        // timestamp head varies between cases.
        DirectMessage m{"", {}, ts, {}, ""};
        EXPECT_EQ(p2p::to_hex(encode(m)), p2p::to_hex(cat({before, hex(head), after}))) << ts;
    }
}

// Offset 6 is the map head (1), the key head (1) and "from" (4). Offset 15 adds the empty text
// head (1), the key head (1) and "payload" (7).
TEST(DirectMessageCodec, LengthsAndBytesUseTheShortestHead) {
    // The text head of `from` follows A5 64 "from" (6 bytes).
    const std::pair<std::size_t, const char*> text_heads[] = {
        {0, "60"},      {23, "77"},        {24, "78 18"},
        {255, "78 FF"}, {256, "79 01 00"}, {65536, "7A 00 01 00 00"},
    };
    for (const auto& [length, head] : text_heads) {
        // Lengths 65536 and 70000 need the four-byte length form: 7A or 9A followed by 00 01 00 00
        // or 00 01 11 70.
        DirectMessage m{std::string(length, 'z'), {}, 0, {}, "dm"};
        const p2p::Bytes out = encode(m);
        const p2p::Bytes expected = hex(head);
        ASSERT_GE(out.size(), 6 + expected.size());
        EXPECT_EQ(p2p::Bytes(out.begin() + 6, out.begin() + 6 + expected.size()), expected)
            << length;
    }
    // The array head of `payload` follows A5 64 "from" 60 67 "payload" (15 bytes).
    const std::pair<std::size_t, const char*> array_heads[] = {
        {0, "80"}, {23, "97"}, {24, "98 18"}, {256, "99 01 00"}, {70000, "9A 00 01 11 70"},
    };
    for (const auto& [length, head] : array_heads) {
        DirectMessage m{"", p2p::Bytes(length, 7), 0, {}, "dm"};
        const p2p::Bytes out = encode(m);
        const p2p::Bytes expected = hex(head);
        ASSERT_GE(out.size(), 15 + expected.size());
        EXPECT_EQ(p2p::Bytes(out.begin() + 15, out.begin() + 15 + expected.size()), expected)
            << length;
    }
    // Bytes below 24 take one byte, the others two.
    DirectMessageResponse r{false, {0, 1, 23, 24, 200, 255}, "", 0};
    EXPECT_EQ(p2p::to_hex(encode(r)),
              p2p::to_hex(cat({hex("A4"), txt("accepted"), hex("F4"), txt("payload"),
                               hex("86 00 01 17 18 18 18 C8 18 FF"), txt("content_type"), txt(""),
                               txt("status"), hex("00")})));
}

TEST(DirectMessageCodec, InvalidUtf8IsRepairedOnEncoding) {
    // \xFF never occurs in UTF-8, and \xC3 is a lead byte with nothing after it. Each is replaced
    // by U+FFFD, which is EF BF BD, and the result must then pass the decoder's UTF-8 check.
    DirectMessage m{"a\xFF", {}, 0, {}, "d\xC3"};
    auto back = decode_direct_message(encode(m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->from, "a\xEF\xBF\xBD");
    EXPECT_EQ(back->msg_type, "d\xEF\xBF\xBD");
}

TEST(DirectMessageCodec, RoundTrips) {
    // Holds all 256 byte values, so every element size and both sides of the 24 boundary appear in
    // one payload.
    p2p::Bytes every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<std::uint8_t>(b));
    // Covers empty fields, both i64 extremes, multibyte UTF-8, and lengths (300, 70000, 100000)
    // that need two- and four-byte heads.
    const DirectMessage messages[] = {
        kRequest,
        {"", {}, 0, {}, ""},
        {"12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN", every_byte, 1700000000, every_byte,
         "content_request"},
        {"z", bytes_of("/index.html"), -1, {}, "content_request"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         {},
         std::numeric_limits<std::int64_t>::min(),
         {1},
         "x"},
        {std::string(300, 'q'),
         p2p::Bytes(100000, 0xAB),
         std::numeric_limits<std::int64_t>::max(),
         {},
         std::string(70000, 'm')},
    };
    for (const auto& m : messages) {
        auto back = decode_direct_message(encode(m));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, m) << m.from;
    }
    // Covers each status listed in the header plus 0 and 65535, and a 200000-byte payload that
    // needs a four-byte array head.
    const DirectMessageResponse responses[] = {
        kAck,
        {false, {}, "", 0},
        {true, every_byte, "application/octet-stream", 200},
        {false, bytes_of("<h1>Not found</h1>"), "text/html", 404},
        {false, {}, "text/plain", 403},
        {true, p2p::Bytes(200000, 0x30), std::string(40, 'c'), 65535},
    };
    for (const auto& r : responses) {
        auto back = decode_direct_message_response(encode(r));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, r) << r.content_type;
    }
}

// Byte vectors are encoded and decoded several bytes at a time where the
// elements allow it; every mix of one- and two-byte elements at every
// position must give what the element-wise rule gives.
TEST(DirectMessageCodec, ByteVectorsMatchTheElementWiseRuleAtEveryPosition) {
    // The payload array as the element-wise rule writes it, head included.
    auto reference = [](const p2p::Bytes& payload) {
        // Writes the array head by length, with the same thresholds as the integer heads: below
        // 24, below 256, below 65536, otherwise four bytes.
        p2p::Bytes out;
        const std::size_t n = payload.size();
        if (n < 24) {
            out.push_back(static_cast<std::uint8_t>(0x80 + n));
        } else if (n < 256) {
            out = {0x98, static_cast<std::uint8_t>(n)};
        } else if (n < 65536) {
            out = {0x99, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        } else {
            out = {0x9A, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        }
        for (std::uint8_t b : payload) {
            // 24 is 0x18, the prefix that marks a one-byte argument. Elements below 24 stand
            // alone.
            if (b >= 24) out.push_back(24);
            out.push_back(b);
        }
        return out;
    };
    // The fields of kAck with only the payload array swapped in. content_type and status stay
    // fixed, so any difference lies in the array.
    auto response_with = [](const p2p::Bytes& array) {
        return cat({hex("A4"), kAccepted, txt("payload"), array, kContentType, kStatus});
    };
    std::vector<p2p::Bytes> payloads;
    std::uint32_t seed = 12345;
    // A linear congruential step on a 32-bit seed; unsigned overflow wraps modulo 2^32. The comma
    // operator updates the seed first and then yields bits 16 to 23 of it as the next byte.
    auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0xFF; };
    for (std::size_t n = 0; n <= 40; ++n) {
        // 0 and 23 are one-byte elements and 24 and 255 are two-byte ones, so runs of each size
        // are tested.
        for (std::uint8_t fill : {0, 23, 24, 255}) {
            payloads.emplace_back(n, fill);
            // One odd element at each position of a uniform run.
            for (std::size_t i = 0; i < n; ++i) {
                p2p::Bytes p(n, fill);
                // Flips the size class at one position: a one-byte fill gets 24 (two bytes) and a
                // two-byte fill gets 23 (one byte).
                p[i] = fill < 24 ? 24 : 23;
                payloads.push_back(p);
            }
        }
        p2p::Bytes random(n);
        for (auto& b : random) b = static_cast<std::uint8_t>(next());
        payloads.push_back(random);
    }
    p2p::Bytes mixed;
    // Positions where i % 7 is below 4 get 200, a two-byte element. The rest get i % 24, a
    // one-byte element, so runs of both sizes alternate across 3000 elements.
    for (int i = 0; i < 3000; ++i) mixed.push_back(static_cast<std::uint8_t>(i % 7 < 4 ? 200 : i % 24));
    payloads.push_back(mixed);
    // Longer than one slice of the encoder's output room.
    p2p::Bytes large(100000);
    // When the first draw is divisible by 3 the element is forced below 24; otherwise it is any
    // byte. Each element costs two or three draws.
    for (auto& b : large) b = static_cast<std::uint8_t>(next() % 3 == 0 ? next() % 24 : next());
    payloads.push_back(large);
    for (const auto& payload : payloads) {
        const p2p::Bytes array = reference(payload);
        const DirectMessageResponse r{true, payload, "", 200};
        // ASSERT stops at the first mismatch, so one faulty payload does not flood the log with
        // thousands of failures.
        ASSERT_EQ(p2p::to_hex(encode(r)), p2p::to_hex(response_with(array))) << payload.size();
        // The same payload added in two pieces, split anywhere.
        for (std::size_t at : {std::size_t{1}, std::size_t{7}, payload.size() / 2, payload.size() - 1}) {
            if (at >= payload.size()) continue;
            // The announced size is correct here, so finish() must not change the head. The result
            // must match the one-shot encoding byte for byte.
            ResponseEncoder e(true, payload.size());
            e.add_payload(p2p::BytesView(payload).first(at));
            e.add_payload(p2p::BytesView(payload).subspan(at));
            ASSERT_EQ(e.finish("", 200), response_with(array)) << payload.size() << " split at " << at;
        }
        // Decodes the reference bytes, not the encoder's output, so the decoder is checked against
        // the element-wise rule on its own.
        auto back = decode_direct_message_response(response_with(array));
        ASSERT_TRUE(back) << back.error().message();
        ASSERT_EQ(back->payload, payload) << payload.size();
    }

    // Longer encodings of an element inside runs decode to its value; a
    // break or a value over 255 among them is still refused.
    const p2p::Bytes longer = hex("8C 18 41 18 42 18 03 18 44 01 02 19 00 05 04 05 06 07 1A 00 00 00 FF");
    auto back = decode_direct_message_response(response_with(longer));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->payload, (p2p::Bytes{0x41, 0x42, 3, 0x44, 1, 2, 5, 4, 5, 6, 7, 255}));
    // A break byte inside a definite ten-element array is refused even when shorter elements stand
    // on both sides of it.
    EXPECT_EQ(error_of(decode_direct_message_response(
                  response_with(hex("8A 01 02 03 04 05 06 07 FF 08 09")))),
              "invalid CBOR: unexpected break");
    // One element carries 256 in a three-byte head among otherwise valid elements, so the range
    // check must reach it.
    EXPECT_NE(error_of(decode_direct_message_response(
                  response_with(hex("89 18 41 18 42 18 43 19 01 00 18 44 01 02 03 04")))).find("out of range"),
              std::string::npos);
}

TEST(DirectMessageCodec, PiecewiseResponseCorrectsAnAnnouncedLengthThatWasWrong) {
    // A file that grew or shrank while it was read: the array head must
    // carry the number of elements actually written, whatever its size.
    struct Case {
        std::size_t declared;
        std::size_t actual;
    };
    // The pairs cross the head-size thresholds (24, 256, 65536) in both directions, so the
    // corrected head can be longer or shorter than the one first written. {3, 0} corrects to an
    // empty array.
    const Case cases[] = {{5, 5}, {5, 30}, {30, 5}, {300, 20}, {20, 70000}, {70000, 300}, {0, 0}, {3, 0}};
    for (const auto& c : cases) {
        p2p::Bytes payload(c.actual);
        // i * 7 wraps modulo 256, which mixes one- and two-byte elements through the payload.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        ResponseEncoder e(true, c.declared);
        e.add_payload(payload);
        const p2p::Bytes wire = e.finish("text/html", 200);
        // The reference is the one-shot encode of what was actually added, so the declared length
        // must leave no trace in the output.
        EXPECT_EQ(wire, encode(DirectMessageResponse{true, payload, "text/html", 200}))
            << c.declared << " -> " << c.actual;
    }
}

// An input that must decode, the value it must decode to, and a name that is reported on failure.
struct AcceptedRequest {
    const char* name;
    p2p::Bytes input;
    DirectMessage expected;
};

TEST(DirectMessageCodec, DecodesEveryAcceptedRequestShape) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Unknown values of every kind, each under its own key.
    const p2p::Bytes extras = cat({
        txt("n"),        hex("82 A1 01 82 41 00 61 74 24"),  // [{1: [h'00', "t"]}, -5]
        txt("tag"),      hex("C1 F9 3E 00"),                 // 1(1.5) as a half float
        txt("big"),      hex("C2 49 01 00 00 00 00 00 00 00 00"),
        txt("f32"),      hex("FA 3F C0 00 00"),
        txt("f64"),      hex("FB 3F F8 00 00 00 00 00 00"),
        txt("simple"),   hex("9F F4 F5 F6 F7 F0 F8 20 FF"),
        txt("bstr"),     hex("5F 41 00 42 01 02 40 FF"),  // chunked byte string
        txt("tstr"),     hex("7F 61 61 62 62 62 FF"),     // chunked text string
        txt("deep"),     hex("9F 9F 9F FF FF BF 01 BF FF FF 80 A0 FF"),
        txt("neg"),      hex("3B FF FF FF FF FF FF FF FF"),
        hex("01"),       txt("integer key"),
        hex("82 01 02"), hex("00"),  // array key
        hex("F6"),       hex("F6"),  // null key
        txt("fro"),      txt("not from"),
        txt("fromx"),    txt("not from"),
        txt("FROM"),     txt("not from"),
        txt("x"),        hex("01"),
    });
    // Each case changes one aspect of kRequestHex (order, extras, head length, chunking, range)
    // and expects the same or a slightly changed DirectMessage.
    const AcceptedRequest cases[] = {
        {"worked example", kRequestHex, kRequest},
        {"keys in reverse order",
         cat({hex("A5"), kMsgType, kSignature, kTimestamp, kPayload, kFrom}), kRequest},
        {"msg_type absent defaults to dm",
         cat({hex("A4"), kFrom, kPayload, kTimestamp, kSignature}), kRequest},
        {"other msg_type",
         cat({hex("A5"), kFrom, kPayload, kTimestamp, kSignature, txt("msg_type"),
              txt("content_request")}),
         {"a", bytes_of("hi"), 20, {}, "content_request"}},
        {"extra key x: 1", cat({hex("A6"), txt("x"), hex("01"), kRequestFields}), kRequest},
        {"extra values of every kind skipped",
         cat({hex("BF"), kFrom, extras, kPayload, kTimestamp, kSignature, kMsgType, hex("FF")}),
         kRequest},
        {"indefinite-length map", cat({hex("BF"), kRequestFields, hex("FF")}), kRequest},
        {"indefinite-length arrays",
         cat({hex("A5"), kFrom, txt("payload"), hex("9F 18 68 18 69 FF"), kTimestamp,
              txt("signature"), hex("9F FF"), kMsgType}),
         kRequest},
        {"heads longer than needed",
         cat({hex("B8 05"), hex("78 04"), bytes_of("from"), hex("79 00 01 61"), txt("payload"),
              hex("9A 00 00 00 02 19 00 68 18 69"), txt("timestamp"),
              hex("1B 00 00 00 00 00 00 00 14"), txt("signature"), hex("98 00"), kMsgType}),
         kRequest},
        {"chunked text in keys and values",
         cat({hex("A5 7F 62 66 72 62 6F 6D FF"), hex("7F 61 61 60 FF"), kPayload, kTimestamp,
              kSignature, txt("msg_type"), hex("7F 61 64 61 6D FF")}),
         kRequest},
        {"every byte size",
         cat({hex("A5"), kFrom, txt("payload"), hex("85 00 17 18 18 18 80 18 FF"), kTimestamp,
              kSignature, kMsgType}),
         {"a", {0, 23, 24, 128, 255}, 20, {}, "dm"}},
        {"negative timestamp",
         cat({hex("A5"), kFrom, kPayload, txt("timestamp"), hex("38 FF"), kSignature, kMsgType}),
         {"a", bytes_of("hi"), -256, {}, "dm"}},
        {"smallest timestamp",
         cat({hex("A5"), kFrom, kPayload, txt("timestamp"), hex("3B 7F FF FF FF FF FF FF FF"),
              kSignature, kMsgType}),
         {"a", bytes_of("hi"), kMin, {}, "dm"}},
        {"largest timestamp",
         cat({hex("A5"), kFrom, kPayload, txt("timestamp"), hex("1B 7F FF FF FF FF FF FF FF"),
              kSignature, kMsgType}),
         {"a", bytes_of("hi"), kMax, {}, "dm"}},
        {"non-ASCII text",
         cat({hex("A5"), txt("from"), hex("63 E2 82 AC"), kPayload, kTimestamp, kSignature,
              kMsgType}),
         {"\xE2\x82\xAC", bytes_of("hi"), 20, {}, "dm"}},
    };
    // The name comes first in each message, so a failure points at the case without decoding the
    // hex by hand.
    for (const auto& c : cases) {
        auto m = decode_direct_message(c.input);
        ASSERT_TRUE(m) << c.name << ": " << m.error().message();
        EXPECT_EQ(*m, c.expected) << c.name;
    }
}

TEST(DirectMessageCodec, DecodesEveryAcceptedResponseShape) {
    // The cases cover reversed key order, an unknown key inside an indefinite map, an indefinite
    // payload array, a status in a five-byte head, and the largest u16 status.
    const std::pair<p2p::Bytes, DirectMessageResponse> cases[] = {
        {kAckHex, kAck},
        {cat({hex("A4"), kStatus, kContentType, kRespPayload, kAccepted}), kAck},
        {cat({hex("BF"), kAccepted, txt("x"), hex("01"), kRespPayload, kContentType, kStatus,
              hex("FF")}),
         kAck},
        {cat({hex("A4"), txt("accepted"), hex("F4"), txt("payload"), hex("9F 18 41 FF"),
              txt("content_type"), txt("text/html"), txt("status"), hex("1A 00 00 01 94")}),
         {false, {0x41}, "text/html", 404}},
        {cat({hex("A4"), kAccepted, kRespPayload, kContentType, txt("status"), hex("19 FF FF")}),
         {true, {}, "", 65535}},
    };
    for (const auto& [input, expected] : cases) {
        auto r = decode_direct_message_response(input);
        ASSERT_TRUE(r) << p2p::to_hex(input) << ": " << r.error().message();
        EXPECT_EQ(*r, expected) << p2p::to_hex(input);
    }
}

// An input that must fail, with the exact message it must fail with. The message text is part of
// what is tested.
struct Rejected {
    const char* name;
    p2p::Bytes input;
    std::string error;
};

TEST(DirectMessageCodec, RejectsMalformedRequests) {
    // Keeps head A5 and the key order of kRequest, and replaces only the value under `key`. Each
    // case therefore differs from the valid request in one value.
    const auto with_value = [](std::string_view key, const p2p::Bytes& value) {
        // kRequest's fields with the value of `key` replaced.
        const std::pair<std::string_view, p2p::Bytes> fields[] = {{"from", kFrom},
                                                                  {"payload", kPayload},
                                                                  {"timestamp", kTimestamp},
                                                                  {"signature", kSignature},
                                                                  {"msg_type", kMsgType}};
        p2p::Bytes out = hex("A5");
        for (const auto& [name, kv] : fields) {
            const p2p::Bytes part = name == key ? cat({txt(name), value}) : kv;
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    // A negative, nested or tagged element gets this type message. Only an unsigned element above
    // 255 gets the "out of range" value message.
    const std::string payload_type =
        "invalid type for field `payload`: expected an array of integers from 0 to 255";
    const std::string bad_utf8 = "invalid CBOR: text string is not valid UTF-8";
    const std::string bad_chunk = "invalid CBOR: bad chunk in an indefinite-length string";
    // Duplicates fail even when both copies hold the same value. Unknown keys and skipped values
    // are still checked for well-formed CBOR and UTF-8, and each text chunk must be valid UTF-8 on
    // its own.
    const Rejected cases[] = {
        {"duplicate from", cat({hex("A6"), kFrom, kRequestFields}), "duplicate field `from`"},
        {"duplicate msg_type", cat({hex("A6"), kRequestFields, kMsgType}),
         "duplicate field `msg_type`"},
        {"duplicate with another value",
         cat({hex("BF"), kRequestFields, txt("timestamp"), hex("15 FF")}),
         "duplicate field `timestamp`"},
        {"payload as a byte string", with_value("payload", hex("42 68 69")), payload_type},
        {"payload as text", with_value("payload", txt("hi")), payload_type},
        {"payload element 256", with_value("payload", hex("82 18 68 19 01 00")),
         "invalid value for field `payload`: element 256 is out of range 0..255"},
        {"payload element negative", with_value("payload", hex("81 20")), payload_type},
        {"payload element nested", with_value("payload", hex("81 80")), payload_type},
        {"payload element tagged", with_value("payload", hex("81 C1 01")), payload_type},
        {"signature element 1000", with_value("signature", hex("9F 19 03 E8 FF")),
         "invalid value for field `signature`: element 1000 is out of range 0..255"},
        {"signature as a map", with_value("signature", hex("A0")),
         "invalid type for field `signature`: expected an array of integers from 0 to 255"},
        {"timestamp 2^63", with_value("timestamp", hex("1B 80 00 00 00 00 00 00 00")),
         "invalid value for field `timestamp`: out of range for i64"},
        {"timestamp -2^63-1", with_value("timestamp", hex("3B 80 00 00 00 00 00 00 00")),
         "invalid value for field `timestamp`: out of range for i64"},
        {"timestamp as a float", with_value("timestamp", hex("FB 41 D9 54 FC 40 00 00 00")),
         "invalid type for field `timestamp`: expected an integer"},
        {"timestamp tagged", with_value("timestamp", hex("C1 14")),
         "invalid type for field `timestamp`: expected an integer"},
        {"timestamp as text", with_value("timestamp", txt("20")),
         "invalid type for field `timestamp`: expected an integer"},
        {"from as a byte string", with_value("from", hex("41 61")),
         "invalid type for field `from`: expected a text string"},
        {"msg_type null", with_value("msg_type", hex("F6")),
         "invalid type for field `msg_type`: expected a text string"},
        {"from not UTF-8", with_value("from", hex("61 FF")), bad_utf8},
        {"from a surrogate", with_value("from", hex("63 ED A0 80")), bad_utf8},
        {"character split across chunks", with_value("from", hex("7F 61 C3 61 A9 FF")), bad_utf8},
        {"byte chunk in text", with_value("from", hex("7F 41 61 FF")), bad_chunk},
        {"nested indefinite chunk", with_value("from", hex("7F 7F FF FF")), bad_chunk},
        {"key not UTF-8", cat({hex("A6 61 FF 01"), kRequestFields}), bad_utf8},
        {"skipped text not UTF-8", cat({hex("A6"), txt("x"), hex("62 C0 80"), kRequestFields}),
         bad_utf8},
        {"skipped chunk of another type",
         cat({hex("A6"), txt("x"), hex("5F 61 61 FF"), kRequestFields}), bad_chunk},
        {"empty input", {}, kEnd},
        {"top level an array", cat({hex("85"), kRequestFields}),
         "invalid CBOR: expected a map at the top level"},
        {"top level an integer", hex("00"), "invalid CBOR: expected a map at the top level"},
        {"top level a break", hex("FF"), "invalid CBOR: expected a map at the top level"},
        {"trailing byte", cat({kRequestHex, hex("00")}),
         "invalid CBOR: trailing bytes after the top-level map"},
        {"two maps", cat({kRequestHex, kRequestHex}),
         "invalid CBOR: trailing bytes after the top-level map"},
        {"break in a definite map", cat({hex("A6"), kRequestFields, hex("FF")}),
         "invalid CBOR: unexpected break"},
        {"break in value position", cat({hex("BF"), kRequestFields, txt("x"), hex("FF")}),
         "invalid CBOR: unexpected break"},
        {"break in a definite array", with_value("payload", hex("82 01 FF")),
         "invalid CBOR: unexpected break"},
        {"break in a skipped definite array",
         cat({hex("A6"), txt("x"), hex("82 01 FF"), kRequestFields}),
         "invalid CBOR: unexpected break"},
        {"indefinite map never closed", cat({hex("BF"), kRequestFields}), kEnd},
        {"reserved additional information", cat({hex("A6"), txt("x"), hex("1C"), kRequestFields}),
         "invalid CBOR: reserved additional information value"},
        {"reserved on a simple value", cat({hex("A6"), txt("x"), hex("FE"), kRequestFields}),
         "invalid CBOR: reserved additional information value"},
        {"indefinite integer", cat({hex("A6"), txt("x"), hex("1F"), kRequestFields}),
         "invalid CBOR: indefinite length on an integer or tag"},
        {"indefinite tag", cat({hex("A6"), txt("x"), hex("DF 00"), kRequestFields}),
         "invalid CBOR: indefinite length on an integer or tag"},
        {"two-byte simple value below 32", cat({hex("A6"), txt("x"), hex("F8 10"), kRequestFields}),
         "invalid CBOR: malformed simple value"},
    };
    // Compares the full message, so rewording an error breaks these tests on purpose.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode_direct_message(c.input)), c.error) << c.name;
    }
}

TEST(DirectMessageCodec, RejectsMalformedResponses) {
    // status is range-checked after reading, so the message quotes the full unsigned value, up to
    // 2^64 - 1. A negative integer is a type error, not a range error.
    const Rejected cases[] = {
        {"status 65536",
         cat({hex("A4"), kAccepted, kRespPayload, kContentType, txt("status"),
              hex("1A 00 01 00 00")}),
         "invalid value for field `status`: 65536 is out of range for u16"},
        {"status 2^64-1",
         cat({hex("A4"), kAccepted, kRespPayload, kContentType, txt("status"),
              hex("1B FF FF FF FF FF FF FF FF")}),
         "invalid value for field `status`: 18446744073709551615 is out of range for u16"},
        {"status negative",
         cat({hex("A4"), kAccepted, kRespPayload, kContentType, txt("status"), hex("20")}),
         "invalid type for field `status`: expected an unsigned integer"},
        {"accepted as an integer",
         cat({hex("A4"), txt("accepted"), hex("01"), kRespPayload, kContentType, kStatus}),
         "invalid type for field `accepted`: expected a boolean"},
        {"accepted null",
         cat({hex("A4"), txt("accepted"), hex("F6"), kRespPayload, kContentType, kStatus}),
         "invalid type for field `accepted`: expected a boolean"},
        {"content_type as bytes",
         cat({hex("A4"), kAccepted, kRespPayload, txt("content_type"), hex("40"), kStatus}),
         "invalid type for field `content_type`: expected a text string"},
        {"payload as a byte string",
         cat({hex("A4"), kAccepted, txt("payload"), hex("41 00"), kContentType, kStatus}),
         "invalid type for field `payload`: expected an array of integers from 0 to 255"},
        {"duplicate status",
         cat({hex("A5"), kAccepted, kRespPayload, kContentType, kStatus, kStatus}),
         "duplicate field `status`"},
        {"a request is not a response", kRequestHex, "missing field `accepted`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode_direct_message_response(c.input)), c.error) << c.name;
    }
}

// A field is required unless it has a default; the only default is msg_type's.
TEST(DirectMessageCodec, EveryFieldWithoutDefaultIsRequired) {
    const std::pair<std::string_view, p2p::Bytes> request_fields[] = {{"from", kFrom},
                                                                      {"payload", kPayload},
                                                                      {"timestamp", kTimestamp},
                                                                      {"signature", kSignature}};
    for (const auto& [missing, _] : request_fields) {
        // The head counts four entries: the three fields kept plus msg_type, which must not hide
        // the missing field.
        p2p::Bytes input = hex("A4");  // the other three and msg_type
        for (const auto& [name, kv] : request_fields) {
            if (name != missing) input.insert(input.end(), kv.begin(), kv.end());
        }
        input.insert(input.end(), kMsgType.begin(), kMsgType.end());
        EXPECT_EQ(error_of(decode_direct_message(input)),
                  "missing field `" + std::string(missing) + "`");
    }
    const std::pair<std::string_view, p2p::Bytes> response_fields[] = {
        {"accepted", kAccepted},
        {"payload", kRespPayload},
        {"content_type", kContentType},
        {"status", kStatus}};
    for (const auto& [missing, _] : response_fields) {
        // Three entries: the response has no field with a default, so dropping any one of them
        // must fail.
        p2p::Bytes input = hex("A3");
        for (const auto& [name, kv] : response_fields) {
            if (name != missing) input.insert(input.end(), kv.begin(), kv.end());
        }
        EXPECT_EQ(error_of(decode_direct_message_response(input)),
                  "missing field `" + std::string(missing) + "`");
    }
    // With several fields missing, the one reported is the first in declaration order: `from` for
    // a request and `accepted` for a response.
    EXPECT_EQ(error_of(decode_direct_message(hex("A0"))), "missing field `from`");
    EXPECT_EQ(error_of(decode_direct_message_response(hex("BF FF"))), "missing field `accepted`");
}

TEST(DirectMessageCodec, EveryTruncationFailsCleanly) {
    // The last input is an indefinite map with skipped arrays, tags, a float and chunked strings,
    // so cuts also land inside nested and indefinite values.
    const p2p::Bytes inputs[] = {
        kRequestHex,
        kAckHex,
        encode(DirectMessage{"peer", {0, 24, 255}, -70000, {1}, "content_request"}),
        cat({hex("BF"), kFrom, txt("x"), hex("9F A1 01 C1 FB 3F F8 00 00 00 00 00 00 FF"), txt("y"),
             hex("7F 61 61 FF"), hex("5F 41 00 FF"), hex("00"), kPayload, kTimestamp, kSignature,
             hex("FF")}),
    };
    for (const auto& input : inputs) {
        // Each full input must decode as a request or as a response, so a failure below can only
        // come from the cut.
        ASSERT_TRUE(decode_direct_message(input) || decode_direct_message_response(input));
        for (std::size_t n = 0; n < input.size(); ++n) {
            // Every proper prefix, from empty up to one byte short, must fail in both decoders,
            // whichever type the full input was.
            const p2p::BytesView prefix(input.data(), n);
            EXPECT_FALSE(decode_direct_message(prefix)) << p2p::to_hex(input) << " cut at " << n;
            EXPECT_FALSE(decode_direct_message_response(prefix))
                << p2p::to_hex(input) << " cut at " << n;
        }
    }
}

// A decoder that reserved or allocated a declared length before checking it
// against the input would throw or exhaust memory here.
TEST(DirectMessageCodec, HugeDeclaredLengthsFailWithoutAllocating) {
    // Three eight-byte lengths, each far larger than the inputs. They follow heads for byte
    // strings, text strings, arrays and maps, as values, inside chunks and as a key.
    const p2p::Bytes huge[] = {hex("FF FF FF FF FF FF FF FF"), hex("7F FF FF FF FF FF FF FF"),
                               hex("00 00 00 10 00 00 00 00")};
    for (const auto& n : huge) {
        const p2p::Bytes inputs[] = {
            cat({hex("A5"), kFrom, txt("payload"), hex("9B"), n, hex("00")}),
            cat({hex("A5"), txt("from"), hex("7B"), n, hex("61")}),
            cat({hex("A5"), txt("from"), hex("7F 7B"), n, hex("61 FF")}),
            cat({hex("BB"), n, kRequestFields}),
            cat({hex("A6"), txt("x"), hex("5B"), n, hex("00"), kRequestFields}),
            cat({hex("A6"), txt("x"), hex("9B"), n, hex("00"), kRequestFields}),
            cat({hex("A6"), txt("x"), hex("BB"), n, hex("00"), kRequestFields}),
            cat({hex("A6 7B"), n, hex("00"), kRequestFields}),
        };
        for (const auto& input : inputs) {
            // kEnd, not an allocation failure, shows that each declared length is checked against
            // the remaining bytes before any storage is reserved.
            EXPECT_EQ(error_of(decode_direct_message(input)), kEnd) << p2p::to_hex(input);
        }
    }
    // An array of N elements needs at least N bytes, even when they would all fit.
    const p2p::Bytes short_array = cat({hex("A5"), kFrom, txt("payload"), hex("83 00 00")});
    EXPECT_EQ(error_of(decode_direct_message(short_array)), kEnd);
}

TEST(DirectMessageCodec, NestingOfSkippedValuesIsBounded) {
    const auto nested = [](std::string_view open, std::size_t depth, std::string_view inner,
                           std::string_view close) {
        // Fills a buffer of exactly depth * (open + close) + inner bytes. The result is added
        // after all required fields under an unknown key, so only the skipping path sees the
        // nesting.
        const p2p::Bytes o = hex(open), in = hex(inner), c = hex(close);
        p2p::Bytes value(depth * (o.size() + c.size()) + in.size());
        std::uint8_t* p = value.data();
        for (std::size_t i = 0; i < depth; ++i) p = std::copy(o.data(), o.data() + o.size(), p);
        p = std::copy(in.data(), in.data() + in.size(), p);
        for (std::size_t i = 0; i < depth; ++i) p = std::copy(c.data(), c.data() + c.size(), p);
        return cat({hex("A6"), kRequestFields, txt("x"), value});
    };
    // Reasonable nesting is skipped like anything else.
    for (const auto& input : {nested("81", 32, "00", ""), nested("9F", 32, "00", "FF"),
                              nested("A1 00", 32, "00", ""), nested("C1", 32, "00", "")}) {
        auto m = decode_direct_message(input);
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(*m, kRequest);
    }
    // Deep nesting fails before the stack runs out.
    for (const auto& input :
         {nested("81", 200000, "00", ""), nested("9F", 200000, "00", "FF"),
          nested("BF 00", 200000, "00", "FF"), nested("C1", 200000, "00", "")}) {
        // 200000 levels of each form must hit the depth bound and return this error instead of
        // recursing until the stack overflows.
        EXPECT_EQ(error_of(decode_direct_message(input)), "invalid CBOR: nesting too deep");
    }
}

}  // namespace
}  // namespace orvi::core
