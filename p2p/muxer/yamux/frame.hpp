// Yamux frame headers: 12 bytes, big-endian.
//
//   version:8 | type:8 | flags:16 | stream id:32 | length:32
//
// Data frames are followed by `length` bytes; for window updates the length
// is the window delta, for pings an opaque value, for go-away an error code.
#pragma once

#include <cstdint>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr std::size_t kHeaderSize = 12;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flags {
inline constexpr std::uint16_t syn = 0x1;
inline constexpr std::uint16_t ack = 0x2;
inline constexpr std::uint16_t fin = 0x4;
inline constexpr std::uint16_t rst = 0x8;
}  // namespace flags

namespace go_away {
inline constexpr std::uint32_t normal = 0;
inline constexpr std::uint32_t protocol_error = 1;
inline constexpr std::uint32_t internal_error = 2;
}  // namespace go_away

struct Header {
    FrameType type = FrameType::data;
    std::uint16_t flags = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;
    bool operator==(const Header&) const = default;
};

void encode_header(const Header& h, std::uint8_t* out);
void append_header(Bytes& out, const Header& h);
// Fails on a version other than 0 or an unknown frame type.
base::Result<Header> decode_header(const std::uint8_t* in);

}  // namespace p2p::yamux
