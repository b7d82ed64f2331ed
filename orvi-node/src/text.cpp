/*
 * Measures, cuts, pads and trims UTF-8 text by characters, where a character begins at any byte
 * that is not a continuation byte (10xxxxxx). first_chars, char_count and pad_right look only at
 * lead bytes. trim_whitespace decodes whole code points through decode_at so it can test them
 * against the White_Space set.
 */
#include "orvi-node/src/text.hpp"

#include <cstdint>

namespace orvi {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `i` (lenient: malformed bytes decode as
// themselves, which is never white space above ASCII). Sets `len`.
std::uint32_t decode_at(std::string_view t, std::size_t i, std::size_t& len) {
    // Example: € is E2 82 AC. The lead byte keeps 0x2, and each continuation byte adds six bits:
    // 0x2<<6|0x2 = 0x82, then 0x82<<6|0x2C = 0x20AC.
    const auto b0 = static_cast<unsigned char>(t[i]);
    std::size_t n = 1;
    std::uint32_t c = b0;
    if (b0 >= 0xF0) {
        n = 4;
        c = b0 & 0x07;
    } else if (b0 >= 0xE0) {
        n = 3;
        c = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
        n = 2;
        c = b0 & 0x1F;
    }
    // A sequence cut short by the end of the text, or broken by a non-continuation byte, yields
    // U+FFFD with length 1. That value is not white space, so trimming stops there.
    if (i + n > t.size()) {
        len = 1;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(t[i + k]);
        if (!is_continuation(b)) {
            len = 1;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    len = n;
    return c;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            // Returns on reaching the (n+1)-th lead byte, so continuation bytes after the n-th
            // character are kept.
            if (count == n) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (char ch : text) {
        if (!is_continuation(static_cast<unsigned char>(ch))) ++count;
    }
    return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t have = char_count(text);
    if (have < width) out.append(width - have, ' ');
    return out;
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = 1;
        if (!is_white_space(decode_at(text, start, len))) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last character.
        std::size_t begin = end - 1;
        // Walks back over at most three continuation bytes, the tail of the longest sequence.
        while (begin > start && end - begin < 4 &&
               is_continuation(static_cast<unsigned char>(text[begin]))) {
            --begin;
        }
        std::size_t len = 1;
        const std::uint32_t c = decode_at(text, begin, len);
        // If the character decoded from begin does not end exactly at end, those bytes are
        // malformed and are kept.
        if (begin + len != end || !is_white_space(c)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::string remove_all(std::string_view text, std::string_view what) {
    // An empty pattern would be found at pos again and again without pos advancing.
    if (what.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        // Searching from just past each hit means text that a removal joins together is not
        // searched again.
        const std::size_t hit = text.find(what, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        pos = hit + what.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace orvi
