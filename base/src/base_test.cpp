#include <gtest/gtest.h>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "base/src/utf8.hpp"

namespace base {
namespace {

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

TEST(Error, ChainListsCauses) {
    Error e = Error("Is a directory (os error 21)").context("Failed to read identity key");
    EXPECT_EQ(e.message(), "Failed to read identity key");
    EXPECT_EQ(e.chain(), "Failed to read identity key\n\nCaused by:\n    Is a directory (os error 21)");
    Error three = Error("c").context("b").context("a");
    EXPECT_EQ(three.chain(), "a\n\nCaused by:\n    0: b\n    1: c");
    EXPECT_EQ(Error("alone").chain(), "alone");
}

TEST(Json, MembersKeepDuplicatesAndOrder) {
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
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_FALSE(parse_json_members(deep));
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(parse_json_members(ok));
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

}  // namespace
}  // namespace base
