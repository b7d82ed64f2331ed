/*
 * Walks text one UTF-8 sequence at a time with sequence_length, which every public function calls
 * in a loop: a well-formed sequence advances by its length, an ill-formed one by its maximal
 * ill-formed subpart, at least one byte, so each loop moves forward. is_valid_utf8 stops at the
 * first bad sequence, utf8_lossy replaces each with U+FFFD, and debug_quoted and terminal_safe
 * escape its bytes and control characters.
 */
#include "base/src/utf8.hpp"

#include <cctype>
#include <cstdint>

namespace base {
namespace {

// Length of the well-formed sequence at s[i], or 0 when ill-formed; in that
// case `bad` is the length of the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t n;
    // Narrowing the second byte's range rejects what plain lead and continuation checks let
    // through: E0 needs A0.. (no overlong three-byte form), ED stops at 9F (no surrogates), F0
    // needs 90.. (no overlong four-byte form) and F4 stops at 8F (nothing past U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes 80..BF, the overlong leads C0 and C1, and F5..FF cannot start a
        // sequence; bad stays 1.
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char cc = at(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        // bad = k counts the lead plus the good continuations: E2 82 followed by 'A' is one
        // two-byte subpart and 'A' is read afresh, while ED A0 fails at k = 1, so ED and then A0
        // are each a one-byte subpart.
        if (cc < l || cc > h) {
            bad = k;
            return 0;
        }
    }
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0, bad = 0;
    while (i < text.size()) {
        std::size_t n = sequence_length(text, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace base

namespace base {

std::string debug_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0, bad = 0;
    while (i < text.size()) {
        std::size_t n = sequence_length(text, i, bad);
        if (n == 0) {
            for (std::size_t k = 0; k < bad; ++k) {
                auto b = static_cast<unsigned char>(text[i + k]);
                out += "\\x";
                out += static_cast<char>(std::toupper(hex[b >> 4]));
                out += static_cast<char>(std::toupper(hex[b & 15]));
            }
            i += bad;
            continue;
        }
        if (n == 1) {
            const char c = text[i];
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                        out += "\\u{";
                        auto b = static_cast<unsigned char>(c);
                        if (b >> 4) out += hex[b >> 4];
                        out += hex[b & 15];
                        out += "}";
                    } else {
                        out += c;
                    }
            }
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += "\"";
    return out;
}

}  // namespace base

namespace base {
namespace {

bool is_control(std::string_view s, std::size_t i, std::size_t n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Tab is kept but every other C0 byte is escaped, so a newline becomes \x0a and the output
    // stays on one line.
    if (n == 1) return (c < 0x20 && c != '\t') || c == 0x7f;
    // n is the well-formed length at i, so s[i + 1] exists. C2 80..C2 9F encodes U+0080..U+009F,
    // whose code point equals the second byte, which is why terminal_safe writes that byte: C2 9B
    // becomes \x9b.
    return n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
}

void append_hex(std::string& out, unsigned char b) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 15];
}

}  // namespace

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0, bad = 0;
    while (i < text.size()) {
        const std::size_t n = sequence_length(text, i, bad);
        if (n == 0) {
            for (std::size_t k = 0; k < bad; ++k) append_hex(out, static_cast<unsigned char>(text[i + k]));
            i += bad;
        } else if (is_control(text, i, n)) {
            // A C1 control is shown by its code point (U+0080..U+009F).
            append_hex(out, n == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i + 1]));
            i += n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace base
