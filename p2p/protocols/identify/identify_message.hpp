// The Identify message: what a peer says about itself (keys, addresses,
// protocols) and the address it saw us connect from. Plain data plus its
// protobuf codec; safe to use from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
// Largest encoded message we read or accept.
inline constexpr std::size_t kMaxIdentifyMessage = 8192;

// Absent optional fields stay absent (a pushed update carries only what
// changed). Addresses are kept as raw bytes: one address we cannot read must
// not cost us the rest of the message, so callers parse each with
// Multiaddr::from_bytes and skip failures.
struct IdentifyMessage {
    std::optional<std::string> protocol_version;
    std::optional<std::string> agent_version;
    std::optional<Bytes> public_key;  // protobuf PublicKey
    std::vector<Bytes> listen_addrs;  // binary multiaddrs
    std::optional<Bytes> observed_addr;
    std::vector<std::string> protocols;

    bool operator==(const IdentifyMessage&) const = default;
};

// Fields in ascending field-number order, absent ones left out.
Bytes encode(const IdentifyMessage& message);

// Reads an encoded message of at most kMaxIdentifyMessage bytes. Unknown
// fields (including the signed peer record, which we do not use) are
// skipped; a known field with the wrong wire type, a string that is not
// UTF-8 or malformed protobuf is an error. A repeated optional field keeps
// its last value.
base::Result<IdentifyMessage> decode_identify(BytesView bytes);

}  // namespace p2p
