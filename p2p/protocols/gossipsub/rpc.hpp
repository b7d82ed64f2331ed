// The pubsub RPC as GossipSub speaks it: subscriptions, published messages
// and the control messages IHAVE, IWANT, GRAFT and PRUNE (with the v1.1 peer
// exchange and backoff fields). Plain data plus its protobuf codec; safe to
// use from any thread. Field numbers follow the libp2p pubsub documents.
//
// Each RPC travels as one frame: a uvarint length and the encoded RPC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p::gossipsub {

inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";

// Largest RPC frame (without its length prefix) sent or read.
inline constexpr std::size_t kMaxTransmitSize = 65536;

// Bounds that keep a hostile frame cheap to read. A frame past any bound is
// an error as a whole: we never act on part of one. They are far above what
// an honest peer sends in one RPC (one message per RPC is the common case,
// IHAVE carries at most 5000 ids) while keeping the number of objects a
// 64 KiB frame can make us allocate small.
inline constexpr std::size_t kMaxSubscriptions = 1024;     // SubOpts per RPC
inline constexpr std::size_t kMaxMessages = 1024;          // messages per RPC
inline constexpr std::size_t kMaxControlEntries = 1024;    // IHAVE+IWANT+GRAFT+PRUNE per RPC
inline constexpr std::size_t kMaxIdsPerEntry = 5000;       // message ids in one IHAVE or IWANT
inline constexpr std::size_t kMaxMessageIdSize = 512;      // bytes of one message id
inline constexpr std::size_t kMaxTopicSize = 1024;         // bytes of one topic
inline constexpr std::size_t kMaxPrunePeers = 64;          // PeerInfo entries of one PRUNE
inline constexpr std::size_t kMaxPeerIdSize = 128;         // bytes of a PeerInfo peer id
inline constexpr std::size_t kMaxSignedPeerRecord = 4096;  // bytes of a PeerInfo record

struct SubOpts {
    std::optional<bool> subscribe;
    std::optional<std::string> topic;

    bool operator==(const SubOpts&) const = default;
};

// A published message. Optional fields keep their presence: a signature
// covers exactly the fields that were sent, so "absent" and "empty" differ.
struct Message {
    std::optional<Bytes> from;  // the author's peer id (binary multihash)
    std::optional<Bytes> data;
    std::optional<Bytes> seqno;  // 8 bytes, big-endian, when present
    std::string topic;
    std::optional<Bytes> signature;
    std::optional<Bytes> key;  // protobuf PublicKey, when not inlined in `from`

    bool operator==(const Message&) const = default;
};

struct ControlIHave {
    std::optional<std::string> topic;
    std::vector<Bytes> message_ids;

    bool operator==(const ControlIHave&) const = default;
};

struct ControlIWant {
    std::vector<Bytes> message_ids;

    bool operator==(const ControlIWant&) const = default;
};

struct ControlGraft {
    std::optional<std::string> topic;

    bool operator==(const ControlGraft&) const = default;
};

struct PeerInfo {
    std::optional<Bytes> peer_id;
    std::optional<Bytes> signed_peer_record;

    bool operator==(const PeerInfo&) const = default;
};

struct ControlPrune {
    std::optional<std::string> topic;
    std::vector<PeerInfo> peers;          // peer exchange (v1.1)
    std::optional<std::uint64_t> backoff;  // seconds (v1.1)

    bool operator==(const ControlPrune&) const = default;
};

struct ControlMessage {
    std::vector<ControlIHave> ihave;
    std::vector<ControlIWant> iwant;
    std::vector<ControlGraft> graft;
    std::vector<ControlPrune> prune;

    bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
    std::size_t entries() const { return ihave.size() + iwant.size() + graft.size() + prune.size(); }
    bool operator==(const ControlMessage&) const = default;
};

struct Rpc {
    std::vector<SubOpts> subscriptions;
    std::vector<Message> publish;
    std::optional<ControlMessage> control;

    bool empty() const {
        return subscriptions.empty() && publish.empty() && (!control || control->empty());
    }
    bool operator==(const Rpc&) const = default;
};

// Fields in ascending field-number order, each optional field only when
// present, so a decoded canonical RPC encodes back to the same bytes. The
// caller keeps within the bounds above; an RPC past them encodes but does
// not decode.
Bytes encode(const Rpc& rpc);
Bytes encode(const Message& message);
// The bytes a signature covers: "libp2p-pubsub:" and the message encoded
// without its signature and key.
Bytes signing_bytes(const Message& message);

// Reads one encoded RPC (a frame without its length prefix). Unknown fields
// are skipped (among them the v1.2 IDONTWANT, which we do not speak).
// Errors: malformed protobuf, a known field with the wrong wire type, a
// message without a topic, a topic that is not UTF-8, and anything past the
// bounds above. As in protobuf, a repeated scalar field keeps its last value.
base::Result<Rpc> decode_rpc(BytesView bytes);

// Splits `rpc` into frames (each encoded RPC, without length prefix) of at
// most `max_size` bytes, packing subscriptions, messages and control
// entries greedily in order; IHAVE and IWANT id lists too long for one frame
// are cut into several entries, and no frame holds more subscriptions,
// messages or control entries than decode_rpc accepts. A piece that cannot fit a frame even alone
// is left out and counted in `dropped`.
std::vector<Bytes> split_rpc(const Rpc& rpc, std::size_t max_size, std::size_t* dropped = nullptr);

}  // namespace p2p::gossipsub
