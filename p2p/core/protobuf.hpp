// Minimal protobuf wire format: enough to write and read libp2p's small
// messages (keys, Noise payloads, Identify, Kademlia, GossipSub RPC) without
// generated code. Readers never read past their input and report malformed
// input as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p::pb {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

class Writer {
public:
    void varint_field(std::uint32_t field, std::uint64_t value);
    void bool_field(std::uint32_t field, bool value) { varint_field(field, value ? 1 : 0); }
    void bytes_field(std::uint32_t field, BytesView value);
    void string_field(std::uint32_t field, std::string_view value) {
        bytes_field(field, as_bytes(value));
    }
    // A nested message already encoded by another Writer.
    void message_field(std::uint32_t field, const Writer& nested) {
        bytes_field(field, nested.bytes());
    }
    void fixed64_field(std::uint32_t field, std::uint64_t value);

    const Bytes& bytes() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    void tag(std::uint32_t field, WireType type);
    Bytes out_;
};

// One field as read from the wire. For length-delimited fields `data` points
// into the reader's input.
struct Field {
    std::uint32_t number = 0;
    WireType type = WireType::varint;
    std::uint64_t value = 0;  // varint and fixed values
    BytesView data;           // length-delimited payload

    std::string_view as_string() const { return as_chars(data); }
};

class Reader {
public:
    explicit Reader(BytesView input) : in_(input) {}

    // The next field, nothing at the end of the input, or an error for
    // malformed input (bad tag, truncated value, group wire types).
    base::Result<std::optional<Field>> next();

private:
    BytesView in_;
    std::size_t pos_ = 0;
};

}  // namespace p2p::pb
