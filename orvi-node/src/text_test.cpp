#include "orvi-node/src/text.hpp"

#include <gtest/gtest.h>

namespace orvi {
namespace {

TEST(Text, CutsAndPadsByCharacters) {
    EXPECT_EQ(first_chars("12D3KooWAbCdEfGh", 12), "12D3KooWAbCd");
    EXPECT_EQ(first_chars("short", 12), "short");
    EXPECT_EQ(first_chars("", 3), "");
    EXPECT_EQ(first_chars("ééé", 2), "éé");
    EXPECT_EQ(first_chars("a€😀b", 3), "a€😀");
    // Stray continuation bytes never start a character, so they stay with
    // the character before them.
    EXPECT_EQ(first_chars("a\x80\x80" "b", 1), "a\x80\x80");

    EXPECT_EQ(pad_right("bob", 10), "bob       ");
    EXPECT_EQ(pad_right("é", 3), "é  ");
    EXPECT_EQ(pad_right("longer than ten", 10), "longer than ten");
    EXPECT_EQ(char_count("a€😀"), 3u);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_whitespace("  /peers \t\r"), "/peers");
    EXPECT_EQ(trim_whitespace("\u3000\u00a0x y\u2003"), "x y");
    EXPECT_EQ(trim_whitespace(" \n "), "");
    EXPECT_EQ(trim_whitespace("é"), "é");
    EXPECT_EQ(trim_whitespace("\xe3\x80"), "\xe3\x80");  // a cut sequence is not white space
}

TEST(Text, RemovesEveryOccurrence) {
    EXPECT_EQ(remove_all("alice.orvi", ".orvi"), "alice");
    EXPECT_EQ(remove_all("a.orvib.orvi", ".orvi"), "ab");
    EXPECT_EQ(remove_all("a.or.orvivi", ".orvi"), "a.orvi");  // one pass, left to right
    EXPECT_EQ(remove_all("none", ".orvi"), "none");
}

}  // namespace
}  // namespace orvi
