// Byte containers shared across the p2p layer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

inline BytesView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(BytesView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string to_hex(BytesView b);
// Hex digits (either case) to bytes; ASCII spaces between digits are
// ignored. Nothing for other characters or an odd number of digits.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace p2p
