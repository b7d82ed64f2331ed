/*
 * Encodes and decodes KadMessage as protobuf, with each peer and the record as nested messages
 * built in their own pb::Writer and embedded as length-delimited fields. decode_kad checks the
 * total size, then dispatches each top-level field by number. expect_type enforces wire types,
 * while within_limit and the count checks in add_peer and decode_peer enforce the per-entry
 * bounds. decode_record merges a repeated record into the first; unknown numbers are skipped at
 * every level, and any error ends the whole decode.
 */
#include "p2p/protocols/kad/kad_message.hpp"

#include <string>
#include <utility>

#include "base/src/utf8.hpp"
#include "p2p/core/protobuf.hpp"

namespace p2p {
namespace {

// Field numbers of Message.
constexpr std::uint32_t kType = 1;
constexpr std::uint32_t kKey = 2;
constexpr std::uint32_t kRecord = 3;
constexpr std::uint32_t kCloserPeers = 8;
constexpr std::uint32_t kProviderPeers = 9;
constexpr std::uint32_t kClusterLevel = 10;

// Field numbers of Message.Peer.
constexpr std::uint32_t kPeerId = 1;
constexpr std::uint32_t kPeerAddrs = 2;
constexpr std::uint32_t kPeerConnection = 3;

// Field numbers of Record.
constexpr std::uint32_t kRecordKey = 1;
constexpr std::uint32_t kRecordValue = 2;
constexpr std::uint32_t kRecordTimeReceived = 5;

// Upper bounds for the enum range checks; they rely on both enums being numbered contiguously from
// zero.
constexpr std::uint64_t kLastMessageType = static_cast<std::uint64_t>(MessageType::ping);
constexpr std::uint64_t kLastConnectionType =
    static_cast<std::uint64_t>(ConnectionType::cannot_connect);

// Used only in error text; a value not named in the switch falls through to "unknown".
const char* wire_type_name(pb::WireType type) {
    switch (type) {
        case pb::WireType::varint:
            return "varint";
        case pb::WireType::fixed64:
            return "fixed64";
        case pb::WireType::length_delimited:
            return "length-delimited";
        case pb::WireType::fixed32:
            return "fixed32";
    }
    return "unknown";
}

base::Result<void> expect_type(const pb::Field& f, pb::WireType want, const char* name) {
    if (f.type == want) return {};
    return base::Error(std::string("kad ") + name + " has wire type " + wire_type_name(f.type) +
                       ", expected " + wire_type_name(want));
}

// A length-delimited field of at most `limit` bytes.
base::Result<void> within_limit(const pb::Field& f, std::size_t limit, const char* what) {
    // The limit is inclusive: a 128-byte peer id passes and a 129-byte one fails.
    if (f.data.size() <= limit) return {};
    return base::Error(std::string("kad ") + what + " of " + std::to_string(f.data.size()) +
                       " bytes is over the limit of " + std::to_string(limit));
}

// The nested message is written even when all its fields are empty or default, so an empty peer
// still occupies an entry in the list.
void encode_peer(pb::Writer& out, std::uint32_t field, const KadPeer& p) {
    pb::Writer w;
    if (!p.id.empty()) w.bytes_field(kPeerId, p.id);
    for (const auto& a : p.addrs) w.bytes_field(kPeerAddrs, a);
    // not_connected is zero and is left out; decode_peer gives an absent field the same default.
    if (p.connection != ConnectionType::not_connected) {
        w.varint_field(kPeerConnection, static_cast<std::uint64_t>(p.connection));
    }
    out.message_field(field, w);
}

void encode_record(pb::Writer& out, const KadRecord& r) {
    pb::Writer w;
    // Empty key, value and timestamp are omitted, but message_field below runs unconditionally, so
    // a present record survives the round trip.
    if (!r.key.empty()) w.bytes_field(kRecordKey, r.key);
    if (!r.value.empty()) w.bytes_field(kRecordValue, r.value);
    if (!r.time_received.empty()) w.string_field(kRecordTimeReceived, r.time_received);
    out.message_field(kRecord, w);
}

// Errors come back without context; add_peer adds the list name and entry index.
base::Result<KadPeer> decode_peer(BytesView bytes) {
    KadPeer p;
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return std::move(next).error();
        if (!*next) break;
        const pb::Field& f = **next;
        switch (f.number) {
            case kPeerId: {
                auto ok = expect_type(f, pb::WireType::length_delimited, "peer id");
                if (!ok) return std::move(ok).error();
                if (auto sized = within_limit(f, kMaxKadPeerIdSize, "peer id"); !sized) {
                    return std::move(sized).error();
                }
                // assign keeps only the last id if the field repeats.
                p.id.assign(f.data.begin(), f.data.end());
                break;
            }
            case kPeerAddrs: {
                auto ok = expect_type(f, pb::WireType::length_delimited, "peer address");
                if (!ok) return std::move(ok).error();
                // Counted before appending: the 16th address is accepted, and the 17th finds size
                // 16 and fails.
                if (p.addrs.size() == kMaxKadPeerAddrs) {
                    return base::Error("kad peer has more than " +
                                       std::to_string(kMaxKadPeerAddrs) + " addresses");
                }
                if (auto sized = within_limit(f, kMaxKadAddrSize, "peer address"); !sized) {
                    return std::move(sized).error();
                }
                p.addrs.emplace_back(f.data.begin(), f.data.end());
                break;
            }
            case kPeerConnection: {
                auto ok = expect_type(f, pb::WireType::varint, "peer connection");
                if (!ok) return std::move(ok).error();
                // An out-of-range value such as 7 becomes not_connected instead of failing the
                // message.
                p.connection = f.value <= kLastConnectionType ? static_cast<ConnectionType>(f.value)
                                                              : ConnectionType::not_connected;
                break;
            }
            default:
                break;
        }
    }
    return p;
}

// Reads a Record into `r`, so that a second record field merges into the
// first as protobuf does.
base::Result<void> decode_record(BytesView bytes, KadRecord& r) {
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return std::move(next).error();
        if (!*next) break;
        const pb::Field& f = **next;
        switch (f.number) {
            case kRecordKey: {
                auto ok = expect_type(f, pb::WireType::length_delimited, "record key");
                if (!ok) return ok;
                // Each field read overwrites; a field absent from a later record keeps its value
                // from the earlier one. Key and value have no bound of their own beyond the
                // message limit.
                r.key.assign(f.data.begin(), f.data.end());
                break;
            }
            case kRecordValue: {
                auto ok = expect_type(f, pb::WireType::length_delimited, "record value");
                if (!ok) return ok;
                r.value.assign(f.data.begin(), f.data.end());
                break;
            }
            case kRecordTimeReceived: {
                auto ok = expect_type(f, pb::WireType::length_delimited, "record timeReceived");
                if (!ok) return ok;
                if (!base::is_valid_utf8(f.as_string())) {
                    return base::Error("kad record timeReceived is not UTF-8");
                }
                r.time_received.assign(f.as_string());
                break;
            }
            default:
                break;
        }
    }
    return {};
}

base::Result<void> add_peer(const pb::Field& f, std::vector<KadPeer>& peers, const char* name) {
    auto ok = expect_type(f, pb::WireType::length_delimited, name);
    if (!ok) return ok;
    // Checked before decoding: with 64 entries already kept, a 65th fails without being parsed.
    if (peers.size() == kMaxKadPeers) {
        return base::Error(std::string("kad message has more than ") +
                           std::to_string(kMaxKadPeers) + " " + name);
    }
    auto peer = decode_peer(f.data);
    if (!peer) {
        // The index is peers.size() before the push, which is the zero-based position of the
        // failing entry.
        return std::move(peer).error().context(std::string("malformed kad ") + name + " entry " +
                                               std::to_string(peers.size()));
    }
    peers.push_back(std::move(*peer));
    return {};
}

}  // namespace

Bytes encode(const KadMessage& m) {
    pb::Writer w;
    // Written even when zero, unlike every other scalar here.
    w.varint_field(kType, static_cast<std::uint64_t>(m.type));
    if (!m.key.empty()) w.bytes_field(kKey, m.key);
    if (m.record) encode_record(w, *m.record);
    for (const auto& p : m.closer_peers) encode_peer(w, kCloserPeers, p);
    for (const auto& p : m.provider_peers) encode_peer(w, kProviderPeers, p);
    // A negative level such as -1 becomes 0xffffffffffffffff and takes a ten-byte varint.
    if (m.cluster_level != 0) {
        // int32 is written as its 64-bit sign extension, as protobuf does.
        w.varint_field(kClusterLevel,
                       static_cast<std::uint64_t>(static_cast<std::int64_t>(m.cluster_level)));
    }
    return w.take();
}

base::Result<KadMessage> decode_kad(BytesView bytes) {
    // Checked before parsing, so an oversized input costs no decoding.
    if (bytes.size() > kMaxKadMessage) {
        return base::Error("kad message of " + std::to_string(bytes.size()) +
                           " bytes is over the limit of " + std::to_string(kMaxKadMessage));
    }
    KadMessage m;
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return next.error().context("malformed kad message");
        if (!*next) break;
        const pb::Field& f = **next;
        switch (f.number) {
            case kType: {
                auto ok = expect_type(f, pb::WireType::varint, "message type");
                if (!ok) return std::move(ok).error();
                // A value of 6 or above is an error here, unlike the lenient mapping for
                // connection types.
                if (f.value > kLastMessageType) {
                    return base::Error("unknown message type " + std::to_string(f.value));
                }
                m.type = static_cast<MessageType>(f.value);
                break;
            }
            case kKey: {
                auto ok = expect_type(f, pb::WireType::length_delimited, "key");
                if (!ok) return std::move(ok).error();
                // Repeated key fields: the last wins.
                m.key.assign(f.data.begin(), f.data.end());
                break;
            }
            case kRecord: {
                auto ok = expect_type(f, pb::WireType::length_delimited, "record");
                if (!ok) return std::move(ok).error();
                // Emplaced only once, so a second record field is merged into the first by
                // decode_record.
                if (!m.record) m.record.emplace();
                auto read = decode_record(f.data, *m.record);
                if (!read) return std::move(read).error().context("malformed kad record");
                break;
            }
            case kCloserPeers: {
                auto ok = add_peer(f, m.closer_peers, "closer peers");
                if (!ok) return std::move(ok).error();
                break;
            }
            case kProviderPeers: {
                auto ok = add_peer(f, m.provider_peers, "provider peers");
                if (!ok) return std::move(ok).error();
                break;
            }
            case kClusterLevel: {
                auto ok = expect_type(f, pb::WireType::varint, "clusterLevelRaw");
                if (!ok) return std::move(ok).error();
                // Protobuf reads an int32 as the low 32 bits of the varint.
                m.cluster_level = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));
                break;
            }
            default:
                break;
        }
    }
    // Fields never seen keep their defaults, so a message without a type field reads as put_value.
    return m;
}

}  // namespace p2p
