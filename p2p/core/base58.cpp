#include "p2p/core/base58.hpp"

#include <array>
#include <cstdio>

namespace p2p {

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
    if (high >= 0) return std::nullopt;
    return out;
}

namespace base58 {
namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 128> make_index() {
    std::array<int8_t, 128> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 58; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kIndex = make_index();
}  // namespace

std::string encode(BytesView data) {
    std::size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;
    // log(256)/log(58) < 1.37
    std::vector<std::uint8_t> digits(data.size() * 138 / 100 + 1, 0);
    std::size_t len = 0;
    for (std::size_t i = zeros; i < data.size(); ++i) {
        unsigned carry = data[i];
        std::size_t j = 0;
        for (; j < len || carry; ++j) {
            carry += 256u * digits[j];
            digits[j] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        len = j;
    }
    std::string out(zeros, '1');
    for (std::size_t i = len; i-- > 0;) out.push_back(kAlphabet[digits[i]]);
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;
    Bytes bytes(text.size() * 733 / 1000 + 1, 0);  // log(58)/log(256) < 0.733
    std::size_t len = 0;
    for (std::size_t i = ones; i < text.size(); ++i) {
        auto ch = static_cast<unsigned char>(text[i]);
        if (ch >= 128 || kIndex[ch] < 0) return std::nullopt;
        unsigned carry = static_cast<unsigned>(kIndex[ch]);
        std::size_t j = 0;
        for (; j < len || carry; ++j) {
            carry += 58u * bytes[j];
            bytes[j] = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        len = j;
    }
    Bytes out(ones, 0);
    for (std::size_t i = len; i-- > 0;) out.push_back(bytes[i]);
    return out;
}

}  // namespace base58
}  // namespace p2p
