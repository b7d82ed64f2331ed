/*
 * Unit tests for the base helpers: UTF-8 checking and lossy repair, error chains,
 * duplicate-keeping JSON parsing and its depth limit, log escaping and filter directives, quoted
 * rendering, the bounded map's eviction and byte count, and terminal-safe escaping. The log test
 * reads captured standard output, so it relies on the registry's single stdout sink and its line
 * pattern.
 */
#include <gtest/gtest.h>

#include "base/src/bounded_map.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "base/src/utf8.hpp"

namespace base {
namespace {

// The table shows the repair rule: a byte that cannot start or continue a sequence gets one R of
// its own (the overlong, surrogate and past-maximum cases give one R per byte). A valid lead
// followed by a cut-off run of continuation bytes gets a single R, and the byte that cut it short
// is kept.
TEST(Utf8, ValidationAndLossyDecoding) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"hello", true, "hello"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a" + R + "b"},
        {"\xC0\xAF", false, R + R},                 // overlong
        {"\xED\xA0\x80", false, R + R + R},         // surrogate
        {"\xF0\x9F\x98", false, R},                 // truncated at the end
        {"\xE2\x82" "x", false, R + "x"},           // truncated in the middle
        {"\xF4\x90\x80\x80", false, R + R + R + R}, // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    }
}

// With one cause its line is indented without a number. With two or more, each cause is numbered
// from 0, outermost first. An error with no cause prints only its message.
TEST(Error, ChainListsCauses) {
    Error e = Error("Is a directory (os error 21)").context("Failed to read identity key");
    EXPECT_EQ(e.message(), "Failed to read identity key");
    EXPECT_EQ(e.chain(), "Failed to read identity key\n\nCaused by:\n    Is a directory (os error 21)");
    Error three = Error("c").context("b").context("a");
    EXPECT_EQ(three.chain(), "a\n\nCaused by:\n    0: b\n    1: c");
    EXPECT_EQ(Error("alone").chain(), "alone");
}

TEST(Json, MembersKeepDuplicatesAndOrder) {
    // "b" appears twice. Both occurrences survive as separate members in input order, and the
    // second one holds 2.
    auto j = parse_json_members(R"( {"b":1,"a":[1,{"x":null}],"b":2} )");
    ASSERT_TRUE(j);
    const auto& obj = j->get_ref<const OrderedJson::object_t&>();
    ASSERT_EQ(obj.size(), 3u);
    auto it = obj.begin();
    EXPECT_EQ(it->first, "b");
    EXPECT_EQ((++it)->first, "a");
    EXPECT_EQ((++it)->first, "b");
    EXPECT_EQ(it->second, 2);

    for (const char* bad : {"", "{", "{} x", "[1,]", "\"\xFF\"", "{\"a\" 1}"}) {
        EXPECT_FALSE(parse_json_members(bad)) << bad;
    }
    // Nesting 200 arrays deep goes past the 128-level limit and fails, while 100 levels parses.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_FALSE(parse_json_members(deep));
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(parse_json_members(ok));
}

// Log lines carry what peers sent; a control character in them is written
// escaped, so reading the log in a terminal runs nothing of theirs.
TEST(Log, ControlCharactersInMessagesAreEscaped) {
    auto logger = log::get("escape_test");
    ::testing::internal::CaptureStdout();
    // The argument holds an escape sequence ended by BEL and a newline followed by text shaped
    // like a new log line. Both must come out as lowercase \x escapes on one line.
    logger->warn("name {} end", "ev\x1b]0;t\x07il\nINFO forged");
    logger->flush();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" escape_test: name ev\\x1b]0;t\\x07il\\x0aINFO forged end\n"), std::string::npos) << out;
}

TEST(LogFilter, ParsesDirectivesAndFallsBack) {
    using spdlog::level::debug;
    using spdlog::level::info;
    using spdlog::level::trace;
    using spdlog::level::warn;
    auto f = log::Filter::parse("info,orvi_core=debug,orvi_core::network=trace");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->level_for("orvi_node"), info);
    EXPECT_EQ(f->level_for("orvi_core::identity"), debug);
    EXPECT_EQ(f->level_for("orvi_core::network"), trace);
    // A target that shares the prefix but lacks the :: separator is not covered, so it falls back
    // to the default.
    EXPECT_EQ(f->level_for("orvi_corex"), info);
    EXPECT_FALSE(log::Filter::parse("loud"));
    EXPECT_FALSE(log::Filter::parse("a=loud"));
    EXPECT_FALSE(log::Filter::parse(""));
    EXPECT_EQ(log::Filter{}.level_for("x"), warn);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(DebugQuoted, EscapesLikeAPathInMessages) {
    EXPECT_EQ(debug_quoted("/home/u/.local/share/orvi-node/site"),
              "\"/home/u/.local/share/orvi-node/site\"");
    EXPECT_EQ(debug_quoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
    EXPECT_EQ(debug_quoted("caf\xC3\xA9 it's"), "\"caf\xC3\xA9 it's\"");
    EXPECT_EQ(debug_quoted("x\xFFy"), "\"x\\xFFy\"");
}

// Trace with 3 entries and 100 bytes: a(40) and b(40) make 80. Rewriting a at 10 drops its 40
// first, leaving 50 with b oldest. c(50) reaches 100. d(10) finds 3 entries, so b goes (60), and
// then d brings the total to 70.
TEST(BoundedMap, CountsBytesAcrossReplacementsAndKeepsNothingTooLarge) {
    BoundedMap<int> m(3, 100);
    m.insert_or_assign("a", 1, 40);
    m.insert_or_assign("b", 2, 40);
    m.insert_or_assign("a", 3, 10);  // replaced: counted once, now newest
    EXPECT_EQ(m.bytes(), 50u);
    m.insert_or_assign("c", 4, 50);  // 100 in all: fits
    m.insert_or_assign("d", 5, 10);  // over both bounds: "b" (oldest) goes
    EXPECT_EQ(m.find("b"), nullptr);
    EXPECT_EQ(*m.find("a"), 3);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.bytes(), 70u);
    m.insert_or_assign("e", 6, 101);  // larger than all: not kept, nothing lost
    EXPECT_EQ(m.find("e"), nullptr);
    EXPECT_EQ(m.size(), 3u);
    // The old a is erased before the size check, so its 10 bytes leave the count and it falls from
    // 70 to 60.
    m.insert_or_assign("a", 7, 101);  // a replacement too large removes the old value
    EXPECT_EQ(m.find("a"), nullptr);
    EXPECT_EQ(m.bytes(), 60u);
}

TEST(TerminalSafe, ControlsAndBrokenBytesFromOutsideAreShownEscaped) {
    struct Case {
        const char* what;
        std::string in;
        std::string shown;
    };
    // A C1 control sent as valid two-byte UTF-8 becomes one escape of its code point. A lone C1
    // byte or a cut sequence is escaped byte by byte, in lowercase hex.
    const Case cases[] = {
        {"plain text and tabs stay", "hi\tthere caf\xC3\xA9 \xE2\x94\x82", "hi\tthere caf\xC3\xA9 \xE2\x94\x82"},
        {"window title (OSC ... BEL)", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"clear screen (CSI 2J)", "\x1b[2J", "\\x1b[2J"},
        {"a forged line of our own", "hi\n  [+] Peer connected: x\r", "hi\\x0a  [+] Peer connected: x\\x0d"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 CSI encoded in UTF-8", "\xC2\x9b" "2J", "\\x9b2J"},
        {"U+00A0 is not a control", "\xC2\xA0", "\xC2\xA0"},
        {"a lone C1 byte is not UTF-8", "\x9b" "2J", "\\x9b2J"},
        {"a cut sequence", "ab\xE2\x94", "ab\\xe2\\x94"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::terminal_safe(c.in), c.shown) << c.what;
}

}  // namespace
}  // namespace base
