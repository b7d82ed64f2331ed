/*
 * A small protobuf wire codec. Writer appends tagged fields to its output buffer: a tag of
 * field<<3 | wire type, uvarint lengths, and little-endian fixed64. Reader::next walks a byte view
 * one field at a time, advancing pos_. It returns an empty optional at the end and an error on
 * malformed input.
 */
#include "p2p/core/protobuf.hpp"

#include "p2p/core/varint.hpp"

namespace p2p::pb {

void Writer::tag(std::uint32_t field, WireType type) {
    // For example field 1 as length-delimited gives (1<<3)|2 = 0x0a.
    varint::append(out_, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(type));
}

void Writer::varint_field(std::uint32_t field, std::uint64_t value) {
    tag(field, WireType::varint);
    varint::append(out_, value);
}

void Writer::bytes_field(std::uint32_t field, BytesView value) {
    tag(field, WireType::length_delimited);
    varint::append(out_, value.size());
    out_.insert(out_.end(), value.begin(), value.end());
}

void Writer::fixed64_field(std::uint32_t field, std::uint64_t value) {
    tag(field, WireType::fixed64);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

namespace {

// Protobuf varints may be up to 10 bytes (64 bits); non-minimal forms are
// legal on the wire.
bool read_pb_varint(BytesView in, std::size_t& pos, std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= in.size()) return false;
        const std::uint8_t b = in[pos++];
        // The tenth byte lands at bit 63 (9×7), so any value above 1 there would overflow 64 bits.
        if (i == 9 && b > 1) return false;
        value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

}  // namespace

base::Result<std::optional<Field>> Reader::next() {
    if (pos_ >= in_.size()) return std::optional<Field>{};
    std::uint64_t key;
    if (!read_pb_varint(in_, pos_, key)) return base::Error("protobuf: truncated tag");
    Field f;
    const std::uint64_t number = key >> 3;
    // Valid field numbers are 1 to 2^29−1; zero is reserved by the wire format.
    if (number == 0 || number > 0x1fffffff) return base::Error("protobuf: invalid field number");
    f.number = static_cast<std::uint32_t>(number);
    switch (key & 7) {
        case 0:
            f.type = WireType::varint;
            if (!read_pb_varint(in_, pos_, f.value)) return base::Error("protobuf: truncated varint");
            break;
        case 1:
            f.type = WireType::fixed64;
            if (in_.size() - pos_ < 8) return base::Error("protobuf: truncated fixed64");
            for (int i = 0; i < 8; ++i) f.value |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
            pos_ += 8;
            break;
        case 2: {
            f.type = WireType::length_delimited;
            std::uint64_t len;
            // Comparing len with in_.size() - pos_ avoids overflow in pos_ + len; pos_ cannot pass
            // in_.size() because read_pb_varint bounds-checks before each byte.
            if (!read_pb_varint(in_, pos_, len) || len > in_.size() - pos_) {
                return base::Error("protobuf: truncated length-delimited field");
            }
            // data is a view into the reader's input and is valid only while that buffer lives.
            f.data = in_.subspan(pos_, len);
            pos_ += len;
            break;
        }
        case 5:
            f.type = WireType::fixed32;
            if (in_.size() - pos_ < 4) return base::Error("protobuf: truncated fixed32");
            for (int i = 0; i < 4; ++i) f.value |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
            pos_ += 4;
            break;
        // Wire types 3 and 4 (groups), 6 and 7 are rejected.
        default:
            return base::Error("protobuf: unsupported wire type");
    }
    return std::optional<Field>(f);
}

}  // namespace p2p::pb
