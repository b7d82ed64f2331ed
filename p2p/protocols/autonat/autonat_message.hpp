// The AutoNAT v1 message ("/libp2p/autonat/1.0.0"): a request to dial the
// sender back at the addresses it names, and the answer. Plain data plus
// its protobuf codec; safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p::autonat {

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";
// Largest encoded message we read or accept. A request names a handful of
// addresses of at most a few dozen bytes each; 4 KiB leaves room without
// letting a peer make us buffer much.
inline constexpr std::size_t kMaxMessage = 4096;
// Addresses one decoded request may carry; more is an error rather than a
// silent cut, so the sender learns its request was not read.
inline constexpr std::size_t kMaxDialAddrs = 32;
// Longest status text kept from an answer.
inline constexpr std::size_t kMaxStatusText = 256;

enum class MessageType : std::uint32_t { dial = 0, dial_response = 1 };

enum class ResponseStatus : std::uint32_t {
    ok = 0,
    e_dial_error = 100,
    e_dial_refused = 101,
    e_bad_request = 200,
    e_internal_error = 300,
};

std::string_view to_string(ResponseStatus status);

// The peer to dial back. Addresses stay raw bytes: one address we cannot
// read must not cost the rest, so the server parses each and skips failures.
struct PeerInfo {
    std::optional<Bytes> id;   // binary peer ID
    std::vector<Bytes> addrs;  // binary multiaddrs

    bool operator==(const PeerInfo&) const = default;
};

struct Dial {
    std::optional<PeerInfo> peer;

    bool operator==(const Dial&) const = default;
};

struct DialResponse {
    std::optional<ResponseStatus> status;
    std::optional<std::string> status_text;
    std::optional<Bytes> addr;  // binary multiaddr that was dialled

    bool operator==(const DialResponse&) const = default;
};

struct Message {
    std::optional<MessageType> type;
    std::optional<Dial> dial;
    std::optional<DialResponse> dial_response;

    bool operator==(const Message&) const = default;
};

// Fields in ascending field-number order, absent ones left out.
Bytes encode(const Message& message);

// Reads an encoded message of at most kMaxMessage bytes. Unknown fields are
// skipped. Malformed protobuf, a known field with the wrong wire type, an
// unknown message type or status, a status text that is not UTF-8 or longer
// than kMaxStatusText, or more than kMaxDialAddrs addresses are errors.
base::Result<Message> decode_message(BytesView bytes);

// Shorthands for the two messages we send.
Message make_dial(BytesView peer_id, const std::vector<Bytes>& addrs);
Message make_response(ResponseStatus status, std::string text = {},
                      std::optional<Bytes> addr = std::nullopt);

}  // namespace p2p::autonat
