#include "orvi-core/src/content.hpp"

#include <array>
#include <utility>

namespace orvi::core {
namespace {

// tchar of HTTP: the characters a token is made of.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes a token from the front of `s`; false when there is none.
bool take_token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_tchar(s[n])) ++n;
    s.remove_prefix(n);
    return n > 0;
}

// Takes a quoted string from the front of `s`: printable ASCII and spaces,
// a backslash quoting the one character after it. Tabs and bytes above
// 0x7E are refused although HTTP allows them in a quoted string: the type
// is written back into a header line, which should carry nothing but
// printable text.
bool take_quoted(std::string_view& s) {
    if (!s.starts_with('"')) return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c < 0x20 || c > 0x7E) return false;
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\' && ++i < s.size() && (s[i] < 0x20 || s[i] > 0x7E)) return false;
    }
    return false;
}

void skip_spaces(std::string_view& s) {
    while (s.starts_with(' ')) s.remove_prefix(1);
}

bool is_media_type(std::string_view s) {
    if (s.size() > kMaxMediaTypeSize || !take_token(s) || !s.starts_with('/')) return false;
    s.remove_prefix(1);
    if (!take_token(s)) return false;
    for (;;) {
        skip_spaces(s);
        if (s.empty()) return true;
        if (!s.starts_with(';')) return false;
        s.remove_prefix(1);
        skip_spaces(s);
        if (s.empty() || s.starts_with(';')) continue;  // an empty parameter, as HTTP allows
        if (!take_token(s) || !s.starts_with('=')) return false;
        s.remove_prefix(1);
        if (!take_token(s) && !take_quoted(s)) return false;
    }
}

}  // namespace

std::string_view safe_media_type(std::string_view supplied) {
    return is_media_type(supplied) ? supplied : std::string_view("application/octet-stream");
}

std::string_view ContentResponse::mime_for_path(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain"},
        {".xml", "application/xml"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [suffix, type] : kTypes) {
        if (path.ends_with(suffix)) return type;
    }
    return "application/octet-stream";
}

}  // namespace orvi::core
