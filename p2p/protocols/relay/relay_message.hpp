// Wire messages of circuit relay v2: HopMessage (client <-> relay on the hop
// protocol), StopMessage (relay <-> target on the stop protocol) and their
// parts. Each travels as one uvarint-length-prefixed protobuf message; a
// message over kMaxRelayMessage is refused before it is read.
//
// Decoding checks shape only (wire types, enum ranges, peer IDs that parse);
// whether a message makes sense at that point of an exchange is the
// caller's business. Pure functions, usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// Relay messages are a few addresses and a voucher; 4 KiB leaves room for a
// dozen addresses and refuses anything that would make us buffer more.
inline constexpr std::size_t kMaxRelayMessage = 4096;

enum class Status : std::uint32_t {
    unused = 0,
    ok = 100,
    reservation_refused = 200,
    resource_limit_exceeded = 201,
    permission_denied = 202,
    connection_failed = 203,
    no_reservation = 204,
    malformed_message = 400,
    unexpected_message = 401,
};
std::string_view status_name(Status s);

enum class HopType : std::uint32_t { reserve = 0, connect = 1, status = 2 };
enum class StopType : std::uint32_t { connect = 0, status = 1 };

// Addresses that do not parse are dropped on decode rather than failing the
// message: a peer's address list is advisory.
struct RelayPeer {
    PeerId id;
    std::vector<Multiaddr> addrs;
    bool operator==(const RelayPeer&) const = default;
};

struct Reservation {
    std::uint64_t expire = 0;  // Unix seconds (UTC)
    std::vector<Multiaddr> addrs;
    std::optional<Bytes> voucher;  // a signed envelope, see voucher.hpp
    bool operator==(const Reservation&) const = default;
};

// Absent fields mean "no limit" on the wire.
struct Limit {
    std::optional<std::uint32_t> duration;  // seconds
    std::optional<std::uint64_t> data;      // bytes
    bool operator==(const Limit&) const = default;
};

struct HopMessage {
    HopType type = HopType::reserve;
    std::optional<RelayPeer> peer;
    std::optional<Reservation> reservation;
    std::optional<Limit> limit;
    std::optional<Status> status;
    bool operator==(const HopMessage&) const = default;
};

struct StopMessage {
    StopType type = StopType::connect;
    std::optional<RelayPeer> peer;
    std::optional<Limit> limit;
    std::optional<Status> status;
    bool operator==(const StopMessage&) const = default;
};

Bytes encode(const HopMessage& m);
Bytes encode(const StopMessage& m);
base::Result<HopMessage> decode_hop(BytesView bytes);
base::Result<StopMessage> decode_stop(BytesView bytes);

}  // namespace p2p::relay
