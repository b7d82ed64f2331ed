/*
 * Table tests for mime_for_path and safe_media_type: each case feeds one input, compares the
 * returned view with the expected type and streams the input as the failure message.
 */
#include "orvi-core/src/content.hpp"

#include <gtest/gtest.h>

namespace orvi::core {
namespace {

// Endings are matched case-sensitively and only at the very end of the whole path, so an
// upper-case name, a suffix followed by more text or a directory named like a file all fall back
// to application/octet-stream, while a bare ".js" still matches.
TEST(ContentResponse, MimeForPath) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"index.html", "text/html"},
        {"INDEX.HTML", "application/octet-stream"},
        {"old.htm", "text/html"},
        {"css/site.css", "text/css"},
        {"app.min.js", "application/javascript"},
        {"data.json", "application/json"},
        {"a.png", "image/png"},
        {"photo.jpg", "image/jpeg"},
        {"photo.jpeg", "image/jpeg"},
        {"x.gif", "image/gif"},
        {"logo.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"notes.txt", "text/plain"},
        {"feed.xml", "application/xml"},
        {"module.wasm", "application/wasm"},
        {".js", "application/javascript"},
        {"", "application/octet-stream"},
        {"a", "application/octet-stream"},
        {"js", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"notes.txt.bak", "application/octet-stream"},
        {"dir.html/readme", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(ContentResponse::mime_for_path(path), type) << path;
    }
}

// A content type from another peer is written into a response header as it
// is only when it is a media type; anything else, above all one that would
// end the header line, is served as bytes.
TEST(SafeMediaType, OnlyMediaTypesPass) {
    // "a/" plus 254 letters is exactly kMaxMediaTypeSize bytes, the longest accepted; too_long
    // below adds one byte, reaching 257, and is refused.
    const std::string longest = "a/" + std::string(kMaxMediaTypeSize - 2, 'b');
    // Each kept input must come back unchanged: parameters with or without spaces, an empty
    // parameter after a trailing or doubled semicolon, a quoted value holding spaces, ';', '=' and
    // an escaped quote, an empty quoted value, and every tchar punctuation mark in a token.
    const std::string_view kept[] = {
        "text/html",
        "image/svg+xml",
        "text/html; charset=utf-8",
        "text/html;charset=UTF-8",
        "text/html ; charset=utf-8 ; q=1",
        "multipart/form-data; boundary=\"a b;c=\\\"d\"",
        "text/plain;",
        "text/plain; ;a=b",
        "application/vnd.a+json; x=\"\"",
        "x!#$%&'*+-.^_`|~/y",
        longest,
    };
    for (const std::string_view type : kept) EXPECT_EQ(safe_media_type(type), type) << type;

    const std::string too_long = longest + "b";
    // Built with an explicit length of 11 so the NUL and the byte after it stay in the string; a
    // plain literal would end at the NUL.
    const std::string with_nul("text/html\0x", 11);
    // The refused inputs include CR or LF anywhere, even inside quotes or after a backslash, tabs,
    // bytes above 0x7E, DEL, a missing type or subtype, stray spaces, a parameter without a value,
    // a comma list and an unclosed quote, whose last backslash escapes the closing quote.
    const std::string_view refused[] = {
        "",
        "text/html\r\nSet-Cookie: x=1",
        "text/html\nSet-Cookie: x=1",
        "text/html\r\n\r\nHTTP/1.1 200 OK",
        "text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: *",
        "text/html\r",
        with_nul,
        "text/html; a=\"x\r\ny\"",
        "text/html; a=\"\\\n\"",
        "text/html\t",
        "text/html;\ta=b",
        "text/html; a=\"\tb\"",
        "text/html; a=\"\xc3\xa9\"",
        "text/h\xc3\xa9ml",
        "text\x7f/html",
        "text",
        "text/",
        "/html",
        "text/html/x",
        " text/html",
        "text /html",
        "text/html; a",
        "text/html; a=",
        "text/html; a=b c",
        "text/html; =b",
        "text/html; a=\"unclosed",
        "text/html; a=\"ends in a backslash\\\"",
        "text/html, text/plain",
        too_long,
    };
    for (const std::string_view type : refused) {
        EXPECT_EQ(safe_media_type(type), "application/octet-stream") << type;
    }
}

}  // namespace
}  // namespace orvi::core
