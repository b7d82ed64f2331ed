/*
 * Converts yamux frame headers to and from their 12-byte big-endian wire layout. encode_header
 * writes into caller memory of at least kHeaderSize bytes, and append_header grows a buffer to
 * make that room. decode_header checks version and type before reading the fields.
 */
#include "p2p/muxer/yamux/frame.hpp"

namespace p2p::yamux {

void encode_header(const Header& h, std::uint8_t* out) {
    out[0] = 0;
    out[1] = static_cast<std::uint8_t>(h.type);
    out[2] = static_cast<std::uint8_t>(h.flags >> 8);
    out[3] = static_cast<std::uint8_t>(h.flags);
    // Most significant byte first: stream id 0x01020304 lands as 01 02 03 04 at offsets 4 to 7.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
}

void append_header(Bytes& out, const Header& h) {
    const std::size_t at = out.size();
    out.resize(at + kHeaderSize);
    encode_header(h, out.data() + at);
}

base::Result<Header> decode_header(const std::uint8_t* in) {
    if (in[0] != 0) return base::Error("yamux: unsupported version " + std::to_string(in[0]));
    // Type bytes above 3 are rejected before the cast, so FrameType only ever holds one of its
    // four named values.
    if (in[1] > 3) return base::Error("yamux: unknown frame type " + std::to_string(in[1]));
    Header h;
    h.type = static_cast<FrameType>(in[1]);
    h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
    for (int i = 0; i < 4; ++i) h.stream_id = (h.stream_id << 8) | in[4 + i];
    for (int i = 0; i < 4; ++i) h.length = (h.length << 8) | in[8 + i];
    return h;
}

}  // namespace p2p::yamux
