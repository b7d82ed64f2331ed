// The Kademlia DHT message: one protobuf message serves as every request and
// every response (FIND_NODE, GET_VALUE, PUT_VALUE, provider records). Plain
// data plus its protobuf codec; safe to use from any thread. Field numbers
// follow the libp2p Kademlia DHT document (kad-dht).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p {

inline constexpr std::string_view kKadProtocol = "/orvi/kad/1.0.0";
// Largest encoded message we read or accept.
inline constexpr std::size_t kMaxKadMessage = 16 * 1024;

// Bounds that keep a hostile message cheap to read. A lookup answers with
// k = 20 peers, so 64 leaves plenty of room; anything past a bound makes the
// whole message an error rather than being cut silently, so a peer that
// sends it learns nothing from a partial answer and we never act on one.
inline constexpr std::size_t kMaxKadPeers = 64;        // each of closer and provider peers
inline constexpr std::size_t kMaxKadPeerAddrs = 16;    // addresses of one peer
inline constexpr std::size_t kMaxKadPeerIdSize = 128;  // bytes of one peer id
inline constexpr std::size_t kMaxKadAddrSize = 1024;   // bytes of one address

enum class MessageType {
    put_value = 0,
    get_value = 1,
    add_provider = 2,
    get_providers = 3,
    find_node = 4,
    ping = 5,  // no longer sent; still understood
};

// What the sender knows of its own connection to a peer; advisory only.
enum class ConnectionType {
    not_connected = 0,
    connected = 1,
    can_connect = 2,
    cannot_connect = 3,
};

// A peer as one node tells another about it. The id and addresses stay raw
// bytes: one entry we cannot read must not cost us the rest of the answer,
// so callers parse them with PeerId::from_bytes and Multiaddr::from_bytes
// and skip what fails.
struct KadPeer {
    Bytes id;
    std::vector<Bytes> addrs;  // binary multiaddrs
    ConnectionType connection = ConnectionType::not_connected;

    bool operator==(const KadPeer&) const = default;
};

// A stored value. The record's author and signature fields (3 and 4) were
// dropped from the message long ago and are skipped when read.
struct KadRecord {
    Bytes key;
    Bytes value;
    std::string time_received;  // RFC 3339, set by whoever stores the record

    bool operator==(const KadRecord&) const = default;
};

struct KadMessage {
    MessageType type = MessageType::put_value;
    std::int32_t cluster_level = 0;  // unused; carried for completeness
    Bytes key;
    std::optional<KadRecord> record;
    std::vector<KadPeer> closer_peers;
    std::vector<KadPeer> provider_peers;

    bool operator==(const KadMessage&) const = default;
};

// Fields in ascending field-number order. The type is always written (zero
// is PUT_VALUE, and writing it costs two bytes); other fields are left out
// when empty or zero, except that a present record is always written, even
// an empty one, so presence survives. The caller keeps the message within
// the bounds above; a message past them encodes but does not decode.
Bytes encode(const KadMessage& message);

// Reads an encoded message of at most kMaxKadMessage bytes. Unknown fields
// are skipped. Errors: malformed protobuf, a known field with the wrong wire
// type, an unknown message type, a timeReceived that is not UTF-8, and
// anything past the bounds above. A connection type we do not know reads as
// not_connected: it is advisory and not worth dropping an answer over. As in
// protobuf, a repeated scalar field keeps its last value and a repeated
// record merges into the one before.
base::Result<KadMessage> decode_kad(BytesView bytes);

}  // namespace p2p
