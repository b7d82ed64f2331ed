/*
 * Unsigned LEB128: seven bits per byte, low group first, with the top bit set on every byte but
 * the last.
 */
#include "p2p/core/varint.hpp"

namespace p2p::varint {

// 300 becomes 0xac 0x02: the low seven bits 0x2c with the continue bit set, then 300 >> 7 = 2.
void append(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

DecodeStatus decode(BytesView in, Decoded& out) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A tenth byte is rejected even if it would end the varint.
        if (i >= 9) return DecodeStatus::invalid;
        std::uint8_t b = in[i];
        value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            // A trailing zero group means the encoding was not minimal.
            if (b == 0 && i > 0) return DecodeStatus::invalid;
            out = {value, i + 1};
            return DecodeStatus::ok;
        }
    }
    // Nine bytes that all carry the continue bit can never finish, so more input cannot help.
    return in.size() >= 9 ? DecodeStatus::invalid : DecodeStatus::incomplete;
}

}  // namespace p2p::varint
