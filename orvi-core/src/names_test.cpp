#include "orvi-core/src/names.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>

#include "base/src/log.hpp"
#include "p2p/core/bytes.hpp"

namespace orvi::core {
namespace {

const std::string kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
// 2025-01-02T03:04:05.120Z
constexpr base::UtcTime kT{1'735'787'045, 120'000'000};

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}
std::string text_of(const std::vector<std::uint8_t>& b) {
    return {b.begin(), b.end()};
}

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

    auto encoded = NameRecord::to_bytes(r);
    ASSERT_TRUE(encoded);
    const std::string time = base::format_rfc3339(r.registered);
    EXPECT_EQ(text_of(*encoded), R"({"name":"mysite","peer_id":")" + kPeer + R"(","registered":")" +
                                     time + R"(","last_refreshed":")" + time +
                                     R"(","signature":[]})");
}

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

TEST(NameRecordDecoding, AcceptsAnyOrderExtraKeysSignaturesAndOffsets) {
    struct Case {
        std::string json;
        NameRecord record;
    };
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
    for (const auto& c : cases) {
        auto decoded = NameRecord::from_bytes(bytes_of(c.json));
        ASSERT_TRUE(decoded) << c.json << "\n" << decoded.error().message();
        EXPECT_EQ(*decoded, c.record) << c.json;
    }
}

TEST(NameRecordDecoding, RejectsWithAClearError) {
    const std::string regs = R"("registered":"2025-01-02T03:04:05Z")";
    const std::string refs = R"("last_refreshed":"2025-01-02T03:04:05Z")";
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

TEST(NameCache, RegisteredNameIsKeyedAndFoundInLowerCase) {
    NameCache cache;
    EXPECT_EQ(cache.get("mysite"), nullptr);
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
    EXPECT_TRUE(cache.contains("kite"));
    ASSERT_NE(cache.get("KITE"), nullptr);
    EXPECT_EQ(cache.get("KITE")->peer_id, "kite-owner");
    EXPECT_EQ(cache.get("mysite.orvi"), nullptr);  // the suffix is not removed here
}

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
    base::log::set_filter(*base::log::Filter::parse("warn"));  // thousands of "Cached name" lines
    NameCache cache;
    cache.add_my_name("mine");
    cache.insert(NameRecord::create("mine", kPeer));
    const std::size_t n = NameCache::kMaxLearnt + 100;
    for (std::size_t i = 0; i < n; ++i) cache.insert({"made-up-" + std::to_string(i), kPeer, kT, kT, {}});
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

TEST(NameCache, MyNamesKeepInsertionOrderWithoutDuplicates) {
    NameCache cache;
    EXPECT_TRUE(cache.my_names().empty());
    for (const char* n : {"MySite", "blog", "mysite", "MySite", "blog"}) cache.add_my_name(n);
    EXPECT_EQ(cache.my_names(), (std::vector<std::string>{"MySite", "blog", "mysite"}));
    EXPECT_EQ(cache.size(), 0u);  // own names are not records
}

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
