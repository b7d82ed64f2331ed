// Unsigned LEB128 varints as used by multiformats (at most 9 bytes, 63 bits,
// minimal encoding required on decode).
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/core/bytes.hpp"

namespace p2p::varint {

void append(Bytes& out, std::uint64_t value);

struct Decoded {
    std::uint64_t value;
    std::size_t length;  // bytes consumed
};

enum class DecodeStatus { ok, incomplete, invalid };

// Reads one varint from the front of `in`. `incomplete` means more bytes are
// needed; `invalid` means overlong, non-minimal or above 63 bits.
DecodeStatus decode(BytesView in, Decoded& out);

}  // namespace p2p::varint
