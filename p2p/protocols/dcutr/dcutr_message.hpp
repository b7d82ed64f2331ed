// The HolePunch message of "/libp2p/dcutr": a type (CONNECT or SYNC) and the
// sender's addresses in binary multiaddr form. Decoding checks the size
// bound, the required type and the wire types; the addresses stay bytes
// here and are parsed (and filtered) by whoever dials them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p::dcutr {

inline constexpr std::string_view kProtocol = "/libp2p/dcutr";
// Longest encoded message accepted or sent (length prefix excluded).
inline constexpr std::size_t kMaxMessageSize = 4096;

enum class MessageType : std::uint32_t { connect = 100, sync = 300 };

struct HolePunch {
    MessageType type = MessageType::connect;
    std::vector<Bytes> obs_addrs;
    bool operator==(const HolePunch&) const = default;
};

// Addresses that do not fit in kMaxMessageSize are left out, last first.
Bytes encode(const HolePunch& msg);
base::Result<HolePunch> decode_hole_punch(BytesView wire);

}  // namespace p2p::dcutr
