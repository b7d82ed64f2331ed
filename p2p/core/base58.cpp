/*
 * Converts bytes to and from hex, and to and from base58 text. encode feeds the bytes into limbs,
 * each holding five base-58 digits, then writes the limbs out most significant first. decode
 * multiplies a little-endian byte buffer by 58 and adds one digit value per character. In both
 * directions, leading zero bytes and leading '1' characters map one to one.
 */
#include "p2p/core/base58.hpp"

#include <array>
#include <cstdio>

namespace p2p {

// Writes two characters per byte, high nibble first, always in lower case.
std::string to_hex(BytesView b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (auto c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// `high` holds a pending first nibble, or -1 when none is pending. Whitespace is skipped anywhere,
// even between the two digits of one byte, so "a 1" gives 0xa1.
std::optional<Bytes> from_hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ' || c == '\n' || c == '\t') {
            continue;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A dangling nibble means the digit count was odd, such as "abc", and the whole input is
    // rejected.
    if (high >= 0) return std::nullopt;
    return out;
}

namespace base58 {
namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps each ASCII character to its digit value; characters outside the alphabet map to -1, which
// decode rejects.
constexpr std::array<int8_t, 128> make_index() {
    std::array<int8_t, 128> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 58; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kIndex = make_index();
}  // namespace

std::string encode(BytesView data) {
    // Each leading zero byte becomes one '1' and takes no part in the arithmetic.
    std::size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;
    // The number in limbs of five base-58 digits (58^5 < 2^30), least
    // significant first, fed three bytes at a time: a limb times 2^24 plus a
    // carry stays below 2^54. About fifteen times fewer steps than a digit at
    // a time, which mattered: peer IDs are encoded for every message.
    constexpr std::uint64_t kLimb = 58ull * 58 * 58 * 58 * 58;
    std::vector<std::uint32_t> limbs;
    limbs.reserve((data.size() - zeros) * 138 / 500 + 2);
    std::size_t i = zeros;
    // The first group takes the leftover bytes so that every later group is a full three bytes:
    // with 4 significant bytes the groups are 1, then 3.
    std::size_t group = (data.size() - zeros) % 3;
    // A remainder of zero means the first group is also three bytes.
    if (group == 0) group = 3;
    while (i < data.size()) {
        std::uint64_t carry = 0;
        for (std::size_t k = 0; k < group; ++k) carry = (carry << 8) | data[i + k];
        const unsigned shift = static_cast<unsigned>(8 * group);
        i += group;
        group = 3;
        for (auto& limb : limbs) {
            // Each step multiplies the number by 2^(8·group) and adds the new bytes, limb by limb,
            // carrying the quotient upward.
            const std::uint64_t t = (std::uint64_t{limb} << shift) + carry;
            limb = static_cast<std::uint32_t>(t % kLimb);
            carry = t / kLimb;
        }
        // Any carry left over grows the number by whole limbs.
        while (carry != 0) {
            limbs.push_back(static_cast<std::uint32_t>(carry % kLimb));
            carry /= kLimb;
        }
    }
    // Empty input, or input of only zero bytes, skips the loop and returns just the '1's: for
    // example, [0,0] gives "11".
    std::string out(zeros, '1');
    out.reserve(zeros + limbs.size() * 5);
    for (std::size_t l = limbs.size(); l-- > 0;) {
        char digits[5];
        std::uint32_t v = limbs[l];
        for (int d = 4; d >= 0; --d) {
            digits[d] = kAlphabet[v % 58];
            v /= 58;
        }
        int from = 0;
        // Only the top limb has its leading zero digits dropped, and at least one digit is kept;
        // lower limbs keep all five digits as padding.
        if (l + 1 == limbs.size()) {
            while (from < 4 && digits[from] == kAlphabet[0]) ++from;  // no leading zero digits
        }
        out.append(digits + from, digits + 5);
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;
    Bytes bytes(text.size() * 733 / 1000 + 1, 0);  // log(58)/log(256) < 0.733
    std::size_t len = 0;
    for (std::size_t i = ones; i < text.size(); ++i) {
        auto ch = static_cast<unsigned char>(text[i]);
        // Characters 128 and above would index past the table, so they are rejected before the
        // lookup.
        if (ch >= 128 || kIndex[ch] < 0) return std::nullopt;
        unsigned carry = static_cast<unsigned>(kIndex[ch]);
        std::size_t j = 0;
        // The loop runs over the bytes used so far, and further while a carry remains, so `len`
        // grows only when needed.
        for (; j < len || carry; ++j) {
            carry += 58u * bytes[j];
            bytes[j] = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        len = j;
    }
    Bytes out(ones, 0);
    // The buffer is little-endian, so it is copied in reverse after one zero byte for each leading
    // '1'.
    for (std::size_t i = len; i-- > 0;) out.push_back(bytes[i]);
    return out;
}

}  // namespace base58
}  // namespace p2p
