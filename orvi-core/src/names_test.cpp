/*
 * Tests the name rules and records end to end: lower-casing, name validity, hash-table keys, JSON
 * encoding and decoding with their exact error messages, signed records against fixed byte and
 * signature vectors, check_name_record's acceptance rules at their boundaries, the replacement
 * order of name_record_better, the wall-clock adapter, and NameCache's keys, bounds and logging.
 * Signed cases use key pairs derived from fixed seeds and fixed times, so the expected bytes and
 * signatures never change between runs. Table-driven tests print the failing case's input or
 * label.
 */
#include "orvi-core/src/names.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <sstream>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace orvi::core {
namespace {

// A peer ID used only as text: these tests never parse it, so only its exact value matters.
const std::string kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
// 2025-01-02T03:04:05.120Z
constexpr base::UtcTime kT{1'735'787'045, 120'000'000};

// Plain byte and text copies of the same characters, with no UTF-8 check, so invalid sequences
// reach the code under test unchanged.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}
std::string text_of(const std::vector<std::uint8_t>& b) {
    return {b.begin(), b.end()};
}

// A JSON tail appended to the five required members, together with the seq and expires that
// from_bytes should read from it.
struct Case2 {
    std::string tail;
    std::optional<std::uint64_t> seq;
    std::optional<base::UtcTime> expires;
};

// The cases cover the ASCII fast path, ICU mappings that change the byte length, the root locale's
// handling of dotted and dotless I, and input that is not UTF-8. Each failing input is printed.
TEST(NameLowercase, FullUnicodeMappingInTheRootLocale) {
    const std::pair<std::string, std::string> cases[] = {
        {"MySite", "mysite"},
        {"already-lower-123", "already-lower-123"},
        {"\u212A", "k"},               // Kelvin sign
        {"\u0130", "i\u0307"},         // I with dot above: no Turkish rule
        {"I", "i"},                    // and dotless i is not produced
        {"\u00C9COLE", "\u00E9cole"},  // É
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
        {"\xFF", "\uFFFD"},                                        // not UTF-8
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lowercase(in), out) << in;
}

TEST(NameRecordValidity, LengthHyphensAndCharactersAfterLowerCasing) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"ab", false},
        {"abc", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"-abc", false},
        {"abc-", false},
        {"---", false},
        {"a-b", true},
        {"a--b", true},
        {"123", true},
        {"a_b", false},
        {"a.b", false},
        {"mysite.orvi", false},
        {"a b", false},
        {std::string("ab\0c", 4), false},
        {"MySite", true},
        {"ABC", true},
        {"caf\u00E9", false},   // e with acute accent
        {"cafe\u0301", false},  // e followed by a combining acute
        {"\u212Aite", true},    // Kelvin sign lower-cases to k
        {"\u0130ab", false},    // lower-cases to i plus a combining dot
        // 34 bytes as given, 32 once the Kelvin sign becomes k.
        {std::string(31, 'a') + "\u212A", true},
        {std::string(32, 'a') + "\u212A", false},
        {"\xFF\xFE\xFD", false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(NameRecord::is_valid_name(name), valid) << name;
    }
}

// The expected values come from an outside SHA-256 tool, so any implementation can reproduce these
// keys. Upper case and the Kelvin sign map to the same key, while a suffix is hashed along with
// the name.
TEST(NameRecordKey, Sha256OfPrefixedLowerCaseName) {
    // printf 'orvi/name/mysite' | sha256sum
    const std::string mysite = "6213bfb8bee8430d7085075b1f41d2b2c9e11830eb1d27a99d14595aaadd56fb";
    // printf 'orvi/name/mysite.orvi' | sha256sum
    const std::string dotted = "c9ee9a7ab90a35b20440d97fa0fc243587119a59a86adc8870b110e98fe739c6";
    EXPECT_EQ(p2p::to_hex(NameRecord::dht_key("mysite")), mysite);
    EXPECT_EQ(p2p::to_hex(NameRecord::dht_key("MySite")), mysite);
    EXPECT_EQ(p2p::to_hex(NameRecord::dht_key("mysite.orvi")), dotted);
    EXPECT_EQ(NameRecord::dht_key("\u212Aite"), NameRecord::dht_key("kite"));
}

TEST(NameRecordCreate, LowerCasesAndStampsOneClockReading) {
    // before and after bracket the single clock reading, and the record's time must fall between
    // them.
    const base::UtcTime before = base::UtcTime::now();
    const NameRecord r = NameRecord::create("MySite", kPeer);
    const base::UtcTime after = base::UtcTime::now();
    EXPECT_EQ(r.name, "mysite");
    EXPECT_EQ(r.peer_id, kPeer);
    EXPECT_EQ(r.registered, r.last_refreshed);
    EXPECT_LE(before, r.registered);
    EXPECT_LE(r.registered, after);
    EXPECT_TRUE(r.signature.empty());
    // Not validated: the caller checks names taken from users.
    EXPECT_EQ(NameRecord::create("A_B", kPeer).name, "a_b");

    // Encodes the created record to pin the exact key order, the formatted times and the empty
    // signature array.
    auto encoded = NameRecord::to_bytes(r);
    ASSERT_TRUE(encoded);
    const std::string time = base::format_rfc3339(r.registered);
    EXPECT_EQ(text_of(*encoded), R"({"name":"mysite","peer_id":")" + kPeer + R"(","registered":")" +
                                     time + R"(","last_refreshed":")" + time +
                                     R"(","signature":[]})");
}

// Each case must encode to the exact text and decode back to an equal record, so format_rfc3339
// and parse_rfc3339 must round-trip. In the second case 1000 nanoseconds is written as .000001,
// and a time with no fraction is written without one.
TEST(NameRecordEncoding, CompactJsonInFieldOrder) {
    struct Case {
        NameRecord record;
        std::string json;
    };
    const Case cases[] = {
        {{"mysite", kPeer, kT, kT, {}},
         R"({"name":"mysite","peer_id":")" + kPeer +
             R"(","registered":"2025-01-02T03:04:05.120Z",)"
             R"("last_refreshed":"2025-01-02T03:04:05.120Z","signature":[]})"},
        // Escapes for quotation mark, reverse solidus and control characters;
        // other characters (slash, DEL, non-ASCII) written as they are.
        {{"q\"b\\s/\n\t\x01\x7F\u00E9\u2192", "p", {0, 0}, {1, 1'000}, {0, 1, 255}},
         "{\"name\":\"q\\\"b\\\\s/\\n\\t\\u0001\x7F\u00E9\u2192\",\"peer_id\":\"p\","
         "\"registered\":\"1970-01-01T00:00:00Z\","
         "\"last_refreshed\":\"1970-01-01T00:00:01.000001Z\",\"signature\":[0,1,255]}"},
    };
    for (const auto& c : cases) {
        auto encoded = NameRecord::to_bytes(c.record);
        ASSERT_TRUE(encoded) << c.json;
        EXPECT_EQ(text_of(*encoded), c.json);
        auto decoded = NameRecord::from_bytes(*encoded);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, c.record);
    }
}

// Each case must fail with the to_bytes prefix. Two texts are not UTF-8 and are caught from the
// JSON writer. Two times lie just outside the four-digit year range and are caught before writing.
TEST(NameRecordEncoding, FailsOnTextThatIsNotUtf8OrTimesOutOfRange) {
    const NameRecord cases[] = {
        {"my\xFFsite", kPeer, kT, kT, {}},
        {"mysite", "\xC0\xAF", kT, kT, {}},
        {"mysite", kPeer, {253'402'300'800, 0}, kT, {}},  // year 10000
        {"mysite", kPeer, kT, {-62'167'219'201, 0}, {}},  // year -1
    };
    for (const auto& r : cases) {
        auto encoded = NameRecord::to_bytes(r);
        ASSERT_FALSE(encoded) << r.name;
        EXPECT_TRUE(encoded.error().message().starts_with("Failed to encode name record"));
    }
}

// Equal records are expected, so decoding must ignore whitespace, member order and unknown keys,
// repeated or not.
TEST(NameRecordDecoding, AcceptsAnyOrderExtraKeysSignaturesAndOffsets) {
    struct Case {
        std::string json;
        NameRecord record;
    };
    // kT without its fraction, for inputs written in whole seconds.
    const base::UtcTime t0{1'735'787'045, 0};
    const Case cases[] = {
        {R"( { "signature" : [ ] , "last_refreshed":"2025-01-02T03:04:05.120Z",
               "registered":"2025-01-02T03:04:05.120Z", "peer_id":"p", "name":"mysite" } )",
         {"mysite", "p", kT, kT, {}}},
        {R"({"extra":1,"name":"mysite","x":[{"y":null}],"peer_id":"p","extra":"again",)"
         R"("registered":"2025-01-02T03:04:05Z","last_refreshed":"2025-01-02T03:04:05Z",)"
         R"("signature":[7,0,255]})",
         {"mysite", "p", t0, t0, {7, 0, 255}}},
        // Offsets are converted to UTC; the name is kept exactly as written
        // and the peer ID is not checked.
        {R"({"name":"MySite","peer_id":"not a peer id","registered":"2025-01-02T08:34:05+05:30",)"
         R"("last_refreshed":"2025-01-01T23:04:05.12-04:00","signature":[1]})",
         {"MySite", "not a peer id", t0, kT, {1}}},
        {R"({"name":"\u00e9\ud83d\ude00","peer_id":"","registered":"2025-01-02t03:04:05-00:00",)"
         R"("last_refreshed":"2025-01-02 03:04:05z","signature":[]})",
         {"\u00E9\U0001F600", "", t0, t0, {}}},
    };
    // In the third case, 08:34:05+05:30 and 23:04:05.12-04:00 of the previous day both convert to
    // the same UTC instants as t0 and kT. The fourth accepts a lower-case t or z, a space in place
    // of T, and -00:00, and it decodes JSON escapes, including a surrogate pair, into UTF-8.
    for (const auto& c : cases) {
        auto decoded = NameRecord::from_bytes(bytes_of(c.json));
        ASSERT_TRUE(decoded) << c.json << "\n" << decoded.error().message();
        EXPECT_EQ(*decoded, c.record) << c.json;
    }
}

// Each case expects failure and a message containing `error`. An empty `error` only demands
// failure, since every message contains it. Those final cases cover trailing data, a missing
// opening brace, empty input, a lone surrogate escape and a raw byte that is not UTF-8.
TEST(NameRecordDecoding, RejectsWithAClearError) {
    const std::string regs = R"("registered":"2025-01-02T03:04:05Z")";
    const std::string refs = R"("last_refreshed":"2025-01-02T03:04:05Z")";
    // The four required members other than signature, so obj(base) lacks exactly one field.
    const std::string base = R"("name":"n","peer_id":"p",)" + regs + "," + refs;
    auto obj = [](const std::string& members) { return "{" + members + "}"; };
    struct Case {
        std::string json;
        std::string error;  // the message contains this
    };
    const Case cases[] = {
        {obj(base), "missing field `signature`"},
        {obj(R"("peer_id":"p",)" + regs + "," + refs + R"(,"signature":[])"),
         "missing field `name`"},
        {obj(R"("name":"n","peer_id":"p",)" + refs + R"(,"signature":[])"),
         "missing field `registered`"},
        {obj(base + R"(,"signature":[],"name":"n")"), "duplicate field `name`"},
        {obj(base + R"(,"signature":[],"signature":[])"), "duplicate field `signature`"},
        {obj(base + "," + refs + R"(,"signature":[])"), "duplicate field `last_refreshed`"},
        {obj(R"("name":1,"peer_id":"p",)" + regs + "," + refs + R"(,"signature":[])"),
         "invalid type for field `name`"},
        {obj(R"("name":"n","peer_id":null,)" + regs + "," + refs + R"(,"signature":[])"),
         "invalid type for field `peer_id`"},
        {obj(R"("name":"n","peer_id":"p","registered":1735787045,)" + refs + R"(,"signature":[])"),
         "invalid type for field `registered`"},
        {obj(R"("name":"n","peer_id":"p","registered":"2025-01-02T03:04:05",)" + refs +
             R"(,"signature":[])"),
         "invalid value in field `registered`"},
        {obj(R"("name":"n","peer_id":"p",)" + regs + R"(,"last_refreshed":"2025-02-30T00:00:00Z")" +
             R"(,"signature":[])"),
         "invalid value in field `last_refreshed`"},
        {obj(base + R"(,"signature":"")"), "invalid type for field `signature`"},
        {obj(base + R"(,"signature":{})"), "invalid type for field `signature`"},
        {obj(base + R"(,"signature":[1.0])"), "invalid value in field `signature`"},
        {obj(base + R"(,"signature":[1e2])"), "invalid value in field `signature`"},
        {obj(base + R"(,"signature":[-1])"), "invalid value in field `signature`"},
        {obj(base + R"(,"signature":[-0])"), "invalid value in field `signature`"},
        {obj(base + R"(,"signature":[256])"), "invalid value in field `signature`"},
        {obj(base + R"(,"signature":[18446744073709551616])"),
         "invalid value in field `signature`"},
        {obj(base + R"(,"signature":["1"])"), "invalid value in field `signature`"},
        {obj(base + R"(,"signature":[[1]])"), "invalid value in field `signature`"},
        {obj(base + R"(,"signature":[null])"), "invalid value in field `signature`"},
        {R"(["n","p","2025-01-02T03:04:05Z","2025-01-02T03:04:05Z",[]])", "expected a JSON object"},
        {R"("text")", "expected a JSON object"},
        {"null", "expected a JSON object"},
        {obj(base + R"(,"signature":[])") + " {}", ""},
        {obj(base + R"(,"signature":[])").substr(1), ""},
        {"", ""},
        {obj(R"("name":"\ud800","peer_id":"p",)" + regs + "," + refs + R"(,"signature":[])"), ""},
        {obj(std::string("\"name\":\"\xFF\",\"peer_id\":\"p\",") + regs + "," + refs +
             R"(,"signature":[])"),
         ""},
    };
    for (const auto& c : cases) {
        auto decoded = NameRecord::from_bytes(bytes_of(c.json));
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_NE(decoded.error().message().find(c.error), std::string::npos)
            << c.json << "\n"
            << decoded.error().message();
    }
    // The error names the field in backticks, exactly.
    auto missing = NameRecord::from_bytes(bytes_of(obj(base)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `signature`");
}

// Signed records. The fixed values below were computed apart from this
// code (Ed25519 of RFC 8032 over the canonical bytes built by hand), so
// another implementation can check itself against them.

// The key pair whose seed is the bytes 0, 1, ..., 31, and its peer ID.
p2p::Ed25519Keypair seed_key(std::uint8_t first) {
    // The seed bytes count up from `first`, so seed_key(0) and seed_key(100) give two distinct,
    // fixed keys.
    std::array<std::uint8_t, 32> seed{};
    std::iota(seed.begin(), seed.end(), first);
    return p2p::Ed25519Keypair::from_seed(seed);
}
// The peer ID of seed_key(0): create_signed with that key must produce exactly this text.
const std::string kOwner = "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB";
// A peer ID whose key is hashed (SHA-256), so no key can be read from it.
const std::string kHashedPeer = "QmdPU7PfRyKehdrP5A3WqmjyD6bhVpU1mLGKppa2FjGDjZ";
// 2026-12-16T13:00:00Z, and a day later.
constexpr base::UtcTime kNow{1'797'426'000, 0};
// 86400 seconds after kNow, well inside the lifetime limit.
constexpr base::UtcTime kDayLater{1'797'512'400, 0};
// 48 × 3600 + 5 × 60 = 173100 seconds, the furthest past now that a signed record may expire.
constexpr std::int64_t kLimit = kNameRecordMaxLifetimeSeconds + kNameClockSkewSeconds;

// "orvi-name-record/v1", then "mysite", kOwner, seq 7 and kDayLater, each
// with its 4-byte length.
const std::string kSignedBytesHex =
    "6f7276692d6e616d652d7265636f72642f7631"
    "00000006" "6d7973697465"
    "00000034" "313244334b6f6f574134586f70314a6154334d487877594d6b436570597376346950566f704d"
               "5877437a3569485964426665534200000008"
    "0000000000000007"
    "00000008" "000000006b23dcd0";
// The Ed25519 signature by seed_key(0) over the bytes above. Ed25519 is deterministic, so
// create_signed must reproduce it exactly.
const std::string kSignatureHex =
    "b0eb32cd994497096c9d4bf8e9b14549477c25f1840094b2b10c5d7198de37db"
    "7ea981a53ba6c50f41371ed3829a950522f4e461671c978a771e967611780f00";

// Used only for records that are known to encode.
p2p::Bytes encode(const NameRecord& r) { return NameRecord::to_bytes(r).value(); }
// The key as a byte vector, the form that check_name_record and the validator take.
p2p::Bytes key_of(std::string_view name) {
    const auto k = NameRecord::dht_key(name);
    return {k.begin(), k.end()};
}

TEST(NameRecordSigned, FixedVectorForTheSignedBytesAndSignature) {
    // Pins the signed layout to the independently built vector. Changing the prefix, field order,
    // length width or byte order breaks this test, and every signature made so far with it.
    EXPECT_EQ(p2p::to_hex(NameRecord::signed_bytes("mysite", kOwner, 7, kDayLater)),
              kSignedBytesHex);
    // A fraction of a second is not signed; the extremes of both numbers.
    EXPECT_EQ(NameRecord::signed_bytes("mysite", kOwner, 7, {kDayLater.seconds, 999'999'999}),
              NameRecord::signed_bytes("mysite", kOwner, 7, kDayLater));
    // seq UINT64_MAX and expires -1 s both come out as eight 0xff bytes: the first as the largest
    // unsigned value, the second as two's complement. The one-byte peer ID "p" gets the length
    // 00000001.
    EXPECT_EQ(p2p::to_hex(NameRecord::signed_bytes("abc", "p", UINT64_MAX, {-1, 0})),
              "6f7276692d6e616d652d7265636f72642f7631"
              "00000003616263" "0000000170" "00000008ffffffffffffffff" "00000008ffffffffffffffff");

    const auto key = seed_key(0);
    // Upper-case input and a 5 ns fraction check that create_signed lower-cases and truncates
    // before signing. Without both steps the signature would not match the fixed one.
    const NameRecord r = NameRecord::create_signed("MySite", key, 7, kNow, {kDayLater.seconds, 5});
    EXPECT_EQ(r.name, "mysite");
    EXPECT_EQ(r.peer_id, kOwner);
    EXPECT_EQ(r.registered, kNow);
    EXPECT_EQ(r.last_refreshed, kNow);
    EXPECT_EQ(r.seq, 7u);
    EXPECT_EQ(r.expires, kDayLater);  // cut to whole seconds
    EXPECT_TRUE(r.is_signed());
    EXPECT_EQ(p2p::to_hex(r.signature), kSignatureHex);
    EXPECT_FALSE(NameRecord::create("mysite", kOwner).is_signed());
}

TEST(NameRecordSigned, RoundTripWithSeqAndExpiresAfterTheFiveKeys) {
    const NameRecord r = NameRecord::create_signed("mysite", seed_key(0), 7, kNow, kDayLater);
    std::string sig;
    // The signature is spelled out from the record, and its bytes are fixed because the key and
    // inputs are fixed.
    for (std::uint8_t b : r.signature) sig += (sig.empty() ? "" : ",") + std::to_string(b);
    const std::string json = R"({"name":"mysite","peer_id":")" + kOwner +
                             R"(","registered":"2026-12-16T13:00:00Z",)"
                             R"("last_refreshed":"2026-12-16T13:00:00Z","signature":[)" +
                             sig + R"(],"seq":7,"expires":"2026-12-17T13:00:00Z"})";
    EXPECT_EQ(text_of(encode(r)), json);
    auto decoded = NameRecord::from_bytes(bytes_of(json));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, r);

    // A peer that knows only the five keys reads them as before, in order.
    auto members = base::parse_json_members(json);
    ASSERT_TRUE(members);
    std::vector<std::string> keys;
    for (const auto& [k, v] : members->get_ref<const base::OrderedJson::object_t&>()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "peer_id", "registered", "last_refreshed",
                                              "signature", "seq", "expires"}));
    NameRecord old_view = *decoded;
    old_view.seq.reset();
    old_view.expires.reset();
    auto written_old_way = NameRecord::from_bytes(bytes_of(
        json.substr(0, json.find(R"(,"seq")")) + "}"));
    ASSERT_TRUE(written_old_way);
    EXPECT_EQ(*written_old_way, old_view);

    // The largest seq; an expires given with an offset; unset fields are left out.
    const Case2 more[] = {
        {R"(,"seq":18446744073709551615,"expires":"2026-12-17T14:00:00+01:00")", UINT64_MAX,
         kDayLater},
        {R"(,"expires":"2026-12-17T13:00:00Z")", std::nullopt, kDayLater},
        {R"(,"seq":0)", 0, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    // The encoded record cut just before seq, without its closing brace, so each tail can be
    // appended.
    const std::string five = json.substr(0, json.find(R"(,"seq")"));
    for (const auto& c : more) {
        // Each decoded record is encoded and decoded again, so absent fields stay absent and
        // UINT64_MAX survives. The expires of 14:00+01:00 equals kDayLater.
        auto d = NameRecord::from_bytes(bytes_of(five + c.tail + "}"));
        ASSERT_TRUE(d) << c.tail << "\n" << d.error().message();
        EXPECT_EQ(d->seq, c.seq) << c.tail;
        EXPECT_EQ(d->expires, c.expires) << c.tail;
        auto again = NameRecord::from_bytes(encode(*d));
        ASSERT_TRUE(again) << c.tail;
        EXPECT_EQ(*again, *d) << c.tail;
    }
}

// With an empty signature, strings, negatives, floats, bad times and repeats under seq and expires
// are all accepted and then dropped.
TEST(NameRecordSigned, UnsignedRecordsIgnoreSeqAndExpires) {
    const std::string five =
        R"({"name":"mysite","peer_id":"p","registered":"2025-01-02T03:04:05Z",)"
        R"("last_refreshed":"2025-01-02T03:04:05Z","signature":[])";
    for (const std::string tail : {R"(,"seq":"seven","expires":12})", R"(,"seq":-1,"seq":2})",
                                   R"(,"expires":"not a time","seq":1.5})", R"(,"seq":3})"}) {
        auto d = NameRecord::from_bytes(bytes_of(five + tail));
        ASSERT_TRUE(d) << tail << "\n" << d.error().message();
        EXPECT_FALSE(d->seq) << tail;
        EXPECT_FALSE(d->expires) << tail;
    }
    // And an unsigned record is written without them, whatever it holds.
    NameRecord r{"mysite", "p", kT, kT, {}, 9, kDayLater};
    EXPECT_EQ(text_of(encode(r)).find("seq"), std::string::npos);
}

// The two signature bytes are not a real signature. from_bytes never verifies; it only reads seq
// and expires strictly once the signature is non-empty.
TEST(NameRecordSigned, MalformedSeqOrExpiresInASignedRecordIsAnError) {
    const std::string five =
        R"({"name":"mysite","peer_id":"p","registered":"2025-01-02T03:04:05Z",)"
        R"("last_refreshed":"2025-01-02T03:04:05Z","signature":[1,2])";
    const std::pair<std::string, std::string> cases[] = {
        {R"(,"seq":"7"})", "invalid type for field `seq`"},
        {R"(,"seq":null})", "invalid type for field `seq`"},
        {R"(,"seq":-1})", "invalid value in field `seq`"},
        {R"(,"seq":1.5})", "invalid value in field `seq`"},
        {R"(,"seq":18446744073709551616})", "invalid value in field `seq`"},
        {R"(,"seq":1,"seq":2})", "duplicate field `seq`"},
        {R"(,"expires":1797512400})", "invalid type for field `expires`"},
        {R"(,"expires":"2026-12-17"})", "invalid value in field `expires`"},
        {R"(,"expires":"2026-12-17T13:00:00Z","expires":"2026-12-17T13:00:00Z"})",
         "duplicate field `expires`"},
    };
    for (const auto& [tail, error] : cases) {
        auto d = NameRecord::from_bytes(bytes_of(five + tail));
        ASSERT_FALSE(d) << tail;
        // Messages are compared by their start, since some carry a detail after the field name.
        EXPECT_EQ(d.error().message().substr(0, error.size()), error) << tail;
    }
    // A time outside the years 0000 to 9999 cannot be written.
    NameRecord r{"mysite", "p", kT, kT, {1}, 1, base::UtcTime{253'402'300'800, 0}};
    EXPECT_FALSE(NameRecord::to_bytes(r));
}

// Each case gives a label, key, value, check time and the expected start of the message, or empty
// for acceptance. Most values come from encode, so the refusals come from check_name_record's own
// rules rather than from encoding.
TEST(NameRecordCheck, AcceptsWellFormedRecordsAndSaysWhyNot) {
    const auto owner = seed_key(0);
    const auto other = seed_key(100);
    const NameRecord good = NameRecord::create_signed("mysite", owner, 7, kNow, kDayLater);
    // Copies the good record, applies one change after signing and encodes it, so the signature no
    // longer covers the changed data.
    auto with = [&](auto change) {
        NameRecord r = good;
        change(r);
        return encode(r);
    };
    // Signs a fresh record with the given expires, so only the expiry window can fail.
    auto expiring = [&](base::UtcTime expires) {
        return encode(NameRecord::create_signed("mysite", owner, 7, kNow, expires));
    };
    // Signed by `other` but naming the owner.
    NameRecord by_other = NameRecord::create_signed("mysite", other, 7, kNow, kDayLater);
    by_other.peer_id = kOwner;
    const NameRecord unsigned_rec{"mysite", kOwner, kNow, kNow, {}};

    // Padded with an unknown key to exactly `size` bytes.
    auto padded = [&](std::size_t size) {
        std::string text = text_of(encode(unsigned_rec));
        text.pop_back();
        text += R"(,"pad":"")";
        text.insert(text.size() - 1, std::string(size - text.size() - 1, 'x'));
        text += '}';
        return bytes_of(text);
    };

    struct Case {
        const char* what;
        p2p::Bytes key;
        p2p::Bytes value;
        base::UtcTime now;
        std::string error;  // empty: accepted; else the start of the message
    };
    // Boundary cases: expires equal to now is refused and one second later is accepted. At exactly
    // now plus kLimit the record passes and one second more fails, also when now is half a second
    // on, because the limit keeps now's fraction.
    const Case cases[] = {
        {"signed", key_of("mysite"), encode(good), kNow, ""},
        {"unsigned", key_of("mysite"), encode(unsigned_rec), kNow, ""},
        {"unsigned, name not lower case", key_of("mysite"),
         encode({"MySite", kOwner, kNow, kNow, {}}), kNow, ""},
        {"unsigned, hashed peer ID", key_of("mysite"), encode({"mysite", kHashedPeer, kNow, kNow, {}}),
         kNow, ""},
        {"key of another name", key_of("othersite"), encode(good), kNow,
         "name record stored under another name's key"},
        {"key of the name with its suffix", key_of("mysite.orvi"), encode(good), kNow,
         "name record stored under another name's key"},
        {"invalid name", key_of("my_site"), encode({"my_site", kOwner, kNow, kNow, {}}), kNow,
         "invalid name in name record"},
        {"not JSON", key_of("mysite"), bytes_of("{"), kNow, "invalid name record: "},
        {"not a peer ID", key_of("mysite"), encode({"mysite", "someone", kNow, kNow, {}}), kNow,
         "invalid peer ID in name record"},
        {"one bit of the signature flipped", key_of("mysite"),
         with([](NameRecord& r) { r.signature[10] ^= 0x04; }), kNow,
         "name record signature does not verify"},
        {"seq raised after signing", key_of("mysite"), with([](NameRecord& r) { *r.seq += 1; }),
         kNow, "name record signature does not verify"},
        {"expires moved after signing", key_of("mysite"),
         with([](NameRecord& r) { r.expires->seconds += 1; }), kNow,
         "name record signature does not verify"},
        {"signature cut short", key_of("mysite"), with([](NameRecord& r) { r.signature.pop_back(); }),
         kNow, "name record signature does not verify"},
        {"signed by another key", key_of("mysite"), encode(by_other), kNow,
         "name record signature does not verify"},
        {"expires with a fraction", key_of("mysite"),
         with([](NameRecord& r) { r.expires->nanos = 1; }), kNow,
         "signed name record expires at a fraction of a second"},
        {"signed without seq", key_of("mysite"), with([](NameRecord& r) { r.seq.reset(); }), kNow,
         "signed name record without `seq`"},
        {"signed without expires", key_of("mysite"), with([](NameRecord& r) { r.expires.reset(); }),
         kNow, "signed name record without `expires`"},
        {"signed, hashed peer ID", key_of("mysite"),
         with([](NameRecord& r) { r.peer_id = kHashedPeer; }), kNow,
         "signed name record owned by a peer ID without an Ed25519 key"},
        {"expires now", key_of("mysite"), expiring(kNow), kNow, "name record has expired"},
        {"expired a second ago", key_of("mysite"), expiring({kNow.seconds - 1, 0}), kNow,
         "name record has expired"},
        {"expires in a second", key_of("mysite"), expiring({kNow.seconds + 1, 0}), kNow, ""},
        {"expires at the limit (48 h and 5 min)", key_of("mysite"),
         expiring({kNow.seconds + kLimit, 0}), kNow, ""},
        {"expires a second past the limit", key_of("mysite"),
         expiring({kNow.seconds + kLimit + 1, 0}), kNow, "name record expires too far ahead"},
        {"expires a second past the limit, clock half a second on", key_of("mysite"),
         expiring({kNow.seconds + kLimit + 1, 0}), {kNow.seconds, 500'000'000},
         "name record expires too far ahead"},
        {"at the limit, clock half a second on", key_of("mysite"),
         expiring({kNow.seconds + kLimit, 0}), {kNow.seconds, 500'000'000}, ""},
        {"expires a year ahead", key_of("mysite"), expiring({kNow.seconds + 365 * 86'400, 0}), kNow,
         "name record expires too far ahead"},
        {"4096 bytes", key_of("mysite"), padded(4096), kNow, ""},
        {"4097 bytes", key_of("mysite"), padded(4097), kNow,
         "name record too large: 4097 bytes, at most 4096"},
    };
    // Accepted cases print any unexpected error, and refused cases compare the start of the
    // message.
    for (const auto& c : cases) {
        auto r = check_name_record(c.key, c.value, c.now);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.what;
        }
    }
    // Confirms that padded really built a value of exactly the size limit.
    EXPECT_EQ(padded(4096).size(), 4096u);
    // A record that passes comes back equal to the one that was encoded.
    auto checked = check_name_record(key_of("mysite"), encode(good), kNow);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, good);
}

// Each row exercises one branch of name_record_better at kNow.
TEST(NameRecordBetter, OnlyTheOwnerReplacesAndOnlyForward) {
    const auto a = seed_key(0);
    const auto b = seed_key(100);
    auto s = [&](const p2p::Ed25519Keypair& k, std::uint64_t seq) {
        return NameRecord::create_signed("mysite", k, seq, kNow, kDayLater);
    };
    // The peer ID of key b, taken from a record b signed.
    const std::string b_id = s(b, 1).peer_id;
    const NameRecord ua{"mysite", kOwner, kNow, kNow, {}};
    const NameRecord ub{"mysite", b_id, kNow, kNow, {}};
    // Expires exactly at kNow, which already counts as expired because the check uses <=.
    const NameRecord a5_expired = NameRecord::create_signed("mysite", a, 5, {kNow.seconds - 100, 0},
                                                            {kNow.seconds, 0});
    struct Case {
        const char* what;
        NameRecord incoming, stored;
        bool better;
    };
    // The unsigned-over-unsigned row with the same owner expects true even though the two records
    // are identical.
    const Case cases[] = {
        {"signed, same owner, higher seq", s(a, 6), s(a, 5), true},
        {"signed, same owner, much higher seq", s(a, UINT64_MAX), s(a, 0), true},
        {"signed, same owner, same seq", s(a, 5), s(a, 5), false},
        {"signed, same owner, lower seq", s(a, 4), s(a, 5), false},
        {"signed, other owner, higher seq", s(b, 6), s(a, 5), false},
        {"unsigned, same owner, over signed", ua, s(a, 5), false},
        {"unsigned, other owner, over signed", ub, s(a, 5), false},
        {"signed over unsigned, same owner", s(a, 0), ua, true},
        {"signed over unsigned, other owner", s(b, 0), ua, true},
        {"unsigned over unsigned, same owner", ua, ua, true},
        {"unsigned over unsigned, other owner", ub, ua, false},
        {"anything over an expired signed one", ub, a5_expired, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_record_better(c.incoming, c.stored, kNow), c.better) << c.what;
    }
}

TEST(NameRecordValidator, ExpiryIsTheSignedExpiresAndBetterReadsTheBytes) {
    using Wall = p2p::kad::RecordValidator::WallTime;
    const NameRecordValidator v;
    // now carries 250 ms, so to_utc must keep fractions. The signed expiry comes back as kDayLater
    // in whole seconds.
    const Wall now = Wall(std::chrono::seconds(kNow.seconds)) + std::chrono::milliseconds(250);
    const auto a5 = encode(NameRecord::create_signed("mysite", seed_key(0), 5, kNow, kDayLater));
    const auto a6 = encode(NameRecord::create_signed("mysite", seed_key(0), 6, kNow, kDayLater));
    const auto un = encode({"mysite", kOwner, kNow, kNow, {}});

    auto signed_expiry = v.validate(key_of("mysite"), a5, now);
    ASSERT_TRUE(signed_expiry) << signed_expiry.error().message();
    EXPECT_EQ(*signed_expiry, Wall(std::chrono::seconds(kDayLater.seconds)));
    auto unsigned_expiry = v.validate(key_of("mysite"), un, now);
    ASSERT_TRUE(unsigned_expiry);
    EXPECT_FALSE(*unsigned_expiry);
    auto refused = v.validate(key_of("other"), a5, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "name record stored under another name's key");
    // A day later plus a second: expired.
    EXPECT_FALSE(v.validate(key_of("mysite"), a5, Wall(std::chrono::seconds(kDayLater.seconds + 1))));

    // better works on raw bytes. A higher seq of the same owner wins, and a signed record beats an
    // unsigned one but not the reverse.
    EXPECT_TRUE(v.better(key_of("mysite"), a6, a5, now));
    EXPECT_FALSE(v.better(key_of("mysite"), a5, a6, now));
    EXPECT_TRUE(v.better(key_of("mysite"), a5, un, now));
    EXPECT_FALSE(v.better(key_of("mysite"), un, a5, now));
}

TEST(NameCache, RegisteredNameIsKeyedAndFoundInLowerCase) {
    NameCache cache;
    EXPECT_EQ(cache.get("mysite"), nullptr);
    // create lower-cases, so the record is keyed "mysite" and get finds it under any case.
    cache.insert(NameRecord::create("MySite", kPeer));
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains("mysite"));
    for (const char* query : {"mysite", "MySite", "MYSITE"}) {
        const NameRecord* r = cache.get(query);
        ASSERT_NE(r, nullptr) << query;
        EXPECT_EQ(r->peer_id, kPeer);
    }
    // The Kelvin sign names the same record as k.
    cache.insert(NameRecord::create("\u212AITE", "kite-owner"));
    // create turned the Kelvin sign into k, so the record is stored under "kite".
    EXPECT_TRUE(cache.contains("kite"));
    ASSERT_NE(cache.get("KITE"), nullptr);
    EXPECT_EQ(cache.get("KITE")->peer_id, "kite-owner");
    EXPECT_EQ(cache.get("mysite.orvi"), nullptr);  // the suffix is not removed here
}

// from_bytes keeps "MySite" as written and insert stores that exact text, but get lower-cases its
// query, so only contains finds the record.
TEST(NameCache, NetworkRecordIsStoredUnderItsExactName) {
    NameCache cache;
    auto r = NameRecord::from_bytes(
        bytes_of(R"({"name":"MySite","peer_id":"p","registered":"2025-01-02T03:04:05Z",)"
                 R"("last_refreshed":"2025-01-02T03:04:05Z","signature":[]})"));
    ASSERT_TRUE(r);
    cache.insert(*r);
    EXPECT_TRUE(cache.contains("MySite"));
    EXPECT_EQ(cache.get("MySite"), nullptr);  // looked up as "mysite"
    EXPECT_EQ(cache.get("mysite"), nullptr);
}

// Inserting the same name twice leaves one entry holding the later record, signature included. The
// other name is untouched.
TEST(NameCache, InsertReplacesTheRecordUnderTheSameName) {
    NameCache cache;
    cache.insert({"mysite", "first", kT, kT, {}});
    cache.insert({"other", "third", kT, kT, {}});
    cache.insert({"mysite", "second", kT, kT, {9}});
    EXPECT_EQ(cache.size(), 2u);
    const NameRecord* r = cache.get("mysite");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->peer_id, "second");
    EXPECT_EQ(r->signature, std::vector<std::uint8_t>{9});
    ASSERT_NE(cache.get("other"), nullptr);
    EXPECT_EQ(cache.get("other")->peer_id, "third");
}

// Learnt records are bounded in number and in bytes, the oldest forgotten
// first; the records of the node's own names are never forgotten.
TEST(NameCache, LearntRecordsAreBoundedAndOwnNamesKept) {
    // Raises the filter to warn to silence the info line that each insert writes. It is reset at
    // the end.
    base::log::set_filter(*base::log::Filter::parse("warn"));  // thousands of "Cached name" lines
    NameCache cache;
    // add_my_name runs before insert, so the record goes to the unbounded own map.
    cache.add_my_name("mine");
    cache.insert(NameRecord::create("mine", kPeer));
    const std::size_t n = NameCache::kMaxLearnt + 100;
    for (std::size_t i = 0; i < n; ++i) cache.insert({"made-up-" + std::to_string(i), kPeer, kT, kT, {}});
    // 4196 learnt inserts leave kMaxLearnt learnt records plus the one own record. The first 100
    // made-up names are gone and the newest is kept.
    EXPECT_EQ(cache.size(), NameCache::kMaxLearnt + 1);
    EXPECT_EQ(cache.get("made-up-0"), nullptr);
    EXPECT_NE(cache.get("made-up-" + std::to_string(n - 1)), nullptr);
    ASSERT_NE(cache.get("mine"), nullptr);

    // Long names (the length no rule limits in a lookup) meet the byte
    // bound long before the count.
    const std::string long_name(14 * 1024, 'x');
    for (int i = 0; i < 400; ++i) cache.insert({long_name + std::to_string(i), kPeer, kT, kT, {}});
    EXPECT_LT(cache.size(), 400u);
    EXPECT_NE(cache.get(long_name + "399"), nullptr);
    EXPECT_EQ(cache.get(long_name + "0"), nullptr);
    ASSERT_NE(cache.get("mine"), nullptr);
    EXPECT_EQ(cache.get("mine")->peer_id, kPeer);
    base::log::set_filter(base::log::Filter{});
}

// my_names keeps the first occurrence of each exact text, in order. "mysite" differs from
// "MySite", so both stay.
TEST(NameCache, MyNamesKeepInsertionOrderWithoutDuplicates) {
    NameCache cache;
    EXPECT_TRUE(cache.my_names().empty());
    for (const char* n : {"MySite", "blog", "mysite", "MySite", "blog"}) cache.add_my_name(n);
    EXPECT_EQ(cache.my_names(), (std::vector<std::string>{"MySite", "blog", "mysite"}));
    EXPECT_EQ(cache.size(), 0u);  // own names are not records
}

// Captures the named logger through an extra sink with a plain pattern and lets only its info
// lines through. Both the sink and the filter are removed afterwards, so later tests see the
// defaults.
TEST(NameCache, InsertLogsTheNameAndPeer) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %n: %v");
    auto logger = base::log::get("orvi_core::names");
    logger->sinks().push_back(sink);
    auto filter = base::log::Filter::parse("warn,orvi_core::names=info");
    ASSERT_TRUE(filter);
    base::log::set_filter(*filter);

    NameCache cache;
    cache.insert({"mysite", kPeer, kT, kT, {}});
    // Control characters from a peer's record are escaped, not printed raw.
    cache.insert({"evil\x1B[2J\u009B", "p\n", kT, kT, {}});

    logger->sinks().pop_back();
    base::log::set_filter(base::log::Filter{});
    EXPECT_EQ(out.str(),
              "info orvi_core::names: Cached name: mysite \u2192 " + kPeer +
                  "\n"
                  "info orvi_core::names: Cached name: evil\\u{1b}[2J\\u{9b} \u2192 p\\u{a}\n");
}

}  // namespace
}  // namespace orvi::core
