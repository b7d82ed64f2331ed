/*
 * Encodes and decodes relay hop and stop messages as protobuf through the pb::Writer and
 * pb::Reader helpers. Each decoder walks fields with for_fields and a callback: the callback
 * checks the wire type with expect, then fills the matching optional member. Nested peer,
 * reservation and limit messages go through their own decoders, and an error in one ends the outer
 * decode. Unknown field numbers are skipped, a repeated singular field keeps its last value, and
 * addresses that do not parse are dropped. The top-level decoders refuse input over
 * kMaxRelayMessage before reading anything and require the type field.
 */
#include "p2p/protocols/relay/relay_message.hpp"

#include <string>

#include "p2p/core/protobuf.hpp"

namespace p2p::relay {
namespace {

// Field numbers.
constexpr std::uint32_t kHopType = 1, kHopPeer = 2, kHopReservation = 3, kHopLimit = 4,
                        kHopStatus = 5;
// Each message numbers its own fields, so one number means different things in different messages:
// a limit is field 3 in a stop message but field 4 in a hop message.
constexpr std::uint32_t kStopType = 1, kStopPeer = 2, kStopLimit = 3, kStopStatus = 4;
constexpr std::uint32_t kPeerId = 1, kPeerAddrs = 2;
constexpr std::uint32_t kResExpire = 1, kResAddrs = 2, kResVoucher = 3;
constexpr std::uint32_t kLimitDuration = 1, kLimitData = 2;

// The error names the field and the wire type it actually had; callers hand it straight back so
// for_fields can add context.
base::Result<void> expect(const pb::Field& f, pb::WireType type, std::string_view what) {
    if (f.type == type) return {};
    return base::Error(std::string(what) + " has wire type " +
                       std::to_string(static_cast<int>(f.type)));
}

// Accepts exactly the values of the Status enum. read_status's cast therefore always lands on a
// named enumerator, and this list must change whenever the enum does.
bool known_status(std::uint64_t v) {
    switch (v) {
        case 0:
        case 100:
        case 200:
        case 201:
        case 202:
        case 203:
        case 204:
        case 400:
        case 401:
            return true;
        default:
            return false;
    }
}

// Runs `on_field` for every field of `bytes`; a malformed encoding or an
// error from `on_field` ends it.
template <class F>
base::Result<void> for_fields(BytesView bytes, std::string_view what, F&& on_field) {
    // next() yields an error for bad encoding, an empty optional at the end of input, or a field
    // otherwise.
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return next.error().context("malformed " + std::string(what));
        if (!*next) return {};
        // A callback error is tagged "bad <what>" and a reader error "malformed <what>", so the
        // text tells a broken encoding from a well-formed but unacceptable field.
        auto r = on_field(**next);
        if (!r) return std::move(r).error().context("bad " + std::string(what));
    }
}

// An address that fails to parse is skipped without error, so one bad address never fails the peer
// or reservation around it.
void add_addr(std::vector<Multiaddr>& out, BytesView b) {
    auto a = Multiaddr::from_bytes(b);
    if (a) out.push_back(std::move(*a));
}

// The id is written first and each address follows as a repeated field; an empty list writes only
// the id.
pb::Writer encode_peer(const RelayPeer& p) {
    pb::Writer w;
    w.bytes_field(kPeerId, p.id.bytes());
    for (const auto& a : p.addrs) w.bytes_field(kPeerAddrs, a.bytes());
    return w;
}

// The id is required and, if repeated, the last one wins. An id that does not parse fails the peer
// and with it the enclosing hop or stop message.
base::Result<RelayPeer> decode_peer(BytesView bytes) {
    std::optional<PeerId> id;
    std::vector<Multiaddr> addrs;
    auto r = for_fields(bytes, "peer", [&](const pb::Field& f) -> base::Result<void> {
        if (f.number == kPeerId) {
            auto ok = expect(f, pb::WireType::length_delimited, "peer id");
            if (!ok) return ok;
            auto parsed = PeerId::from_bytes(f.data);
            if (!parsed) return std::move(parsed).error().context("peer id does not parse");
            id = std::move(*parsed);
        } else if (f.number == kPeerAddrs) {
            auto ok = expect(f, pb::WireType::length_delimited, "peer addrs");
            if (!ok) return ok;
            add_addr(addrs, f.data);
        }
        return {};
    });
    if (!r) return std::move(r).error();
    if (!id) return base::Error("peer without an id");
    return RelayPeer{std::move(*id), std::move(addrs)};
}

// expire is always written, even when 0; the voucher is written only when present.
pb::Writer encode_reservation(const Reservation& res) {
    pb::Writer w;
    w.varint_field(kResExpire, res.expire);
    for (const auto& a : res.addrs) w.bytes_field(kResAddrs, a.bytes());
    if (res.voucher) w.bytes_field(kResVoucher, *res.voucher);
    return w;
}

base::Result<Reservation> decode_reservation(BytesView bytes) {
    Reservation res;
    // 0 is a legal expiry value, so presence is tracked separately. An explicit expire of 0 on the
    // wire is accepted, while a missing one is not.
    bool has_expire = false;
    auto r = for_fields(bytes, "reservation", [&](const pb::Field& f) -> base::Result<void> {
        if (f.number == kResExpire) {
            auto ok = expect(f, pb::WireType::varint, "expire");
            if (!ok) return ok;
            res.expire = f.value;
            has_expire = true;
        } else if (f.number == kResAddrs) {
            auto ok = expect(f, pb::WireType::length_delimited, "addrs");
            if (!ok) return ok;
            add_addr(res.addrs, f.data);
        } else if (f.number == kResVoucher) {
            auto ok = expect(f, pb::WireType::length_delimited, "voucher");
            if (!ok) return ok;
            res.voucher = Bytes(f.data.begin(), f.data.end());
        }
        return {};
    });
    if (!r) return std::move(r).error();
    if (!has_expire) return base::Error("reservation without an expiry");
    return res;
}

pb::Writer encode_limit(const Limit& l) {
    pb::Writer w;
    // Only present limits are written, so a nullopt field comes back as nullopt, which means no
    // limit.
    if (l.duration) w.varint_field(kLimitDuration, *l.duration);
    if (l.data) w.varint_field(kLimitData, *l.data);
    return w;
}

base::Result<Limit> decode_limit(BytesView bytes) {
    Limit l;
    auto r = for_fields(bytes, "limit", [&](const pb::Field& f) -> base::Result<void> {
        if (f.number == kLimitDuration) {
            auto ok = expect(f, pb::WireType::varint, "duration");
            if (!ok) return ok;
            // The varint can hold 64 bits but duration is 32. Without this check, 4294967296 would
            // truncate to 0.
            if (f.value > UINT32_MAX) return base::Error("duration out of range");
            l.duration = static_cast<std::uint32_t>(f.value);
        } else if (f.number == kLimitData) {
            auto ok = expect(f, pb::WireType::varint, "data");
            if (!ok) return ok;
            l.data = f.value;
        }
        return {};
    });
    if (!r) return std::move(r).error();
    return l;
}

// Shared by the hop and stop decoders: the wire type is checked first, then membership in the
// enum.
base::Result<Status> read_status(const pb::Field& f) {
    auto ok = expect(f, pb::WireType::varint, "status");
    if (!ok) return std::move(ok).error();
    if (!known_status(f.value)) return base::Error("unknown status " + std::to_string(f.value));
    return static_cast<Status>(f.value);
}

// The bound is inclusive: 4096 bytes pass and 4097 are refused.
base::Result<void> check_size(BytesView bytes) {
    if (bytes.size() <= kMaxRelayMessage) return {};
    return base::Error("relay message of " + std::to_string(bytes.size()) +
                       " bytes is over the limit of " + std::to_string(kMaxRelayMessage));
}

}  // namespace

// The switch names every enumerator; the trailing return is reached only for a value cast from
// outside the enum.
std::string_view status_name(Status s) {
    switch (s) {
        case Status::unused:
            return "UNUSED";
        case Status::ok:
            return "OK";
        case Status::reservation_refused:
            return "RESERVATION_REFUSED";
        case Status::resource_limit_exceeded:
            return "RESOURCE_LIMIT_EXCEEDED";
        case Status::permission_denied:
            return "PERMISSION_DENIED";
        case Status::connection_failed:
            return "CONNECTION_FAILED";
        case Status::no_reservation:
            return "NO_RESERVATION";
        case Status::malformed_message:
            return "MALFORMED_MESSAGE";
        case Status::unexpected_message:
            return "UNEXPECTED_MESSAGE";
    }
    return "UNKNOWN";
}

// type is always written; the peer, reservation, limit and status are written only when set, with
// the nested parts as length-delimited submessages.
Bytes encode(const HopMessage& m) {
    pb::Writer w;
    w.varint_field(kHopType, static_cast<std::uint64_t>(m.type));
    if (m.peer) w.message_field(kHopPeer, encode_peer(*m.peer));
    if (m.reservation) w.message_field(kHopReservation, encode_reservation(*m.reservation));
    if (m.limit) w.message_field(kHopLimit, encode_limit(*m.limit));
    if (m.status) w.varint_field(kHopStatus, static_cast<std::uint64_t>(*m.status));
    return w.take();
}

Bytes encode(const StopMessage& m) {
    pb::Writer w;
    w.varint_field(kStopType, static_cast<std::uint64_t>(m.type));
    if (m.peer) w.message_field(kStopPeer, encode_peer(*m.peer));
    if (m.limit) w.message_field(kStopLimit, encode_limit(*m.limit));
    if (m.status) w.varint_field(kStopStatus, static_cast<std::uint64_t>(*m.status));
    return w.take();
}

// The size check runs before any parsing, so oversized input is refused without being walked.
base::Result<HopMessage> decode_hop(BytesView bytes) {
    auto size = check_size(bytes);
    if (!size) return std::move(size).error();
    HopMessage m;
    bool has_type = false;
    auto r = for_fields(bytes, "hop message", [&](const pb::Field& f) -> base::Result<void> {
        switch (f.number) {
            case kHopType: {
                auto ok = expect(f, pb::WireType::varint, "type");
                if (!ok) return ok;
                // HopType runs from 0 to 2, so anything larger is refused instead of being cast.
                // has_type is kept because the default reserve is 0 and could not otherwise be
                // told from a missing type.
                if (f.value > 2) return base::Error("unknown type " + std::to_string(f.value));
                m.type = static_cast<HopType>(f.value);
                has_type = true;
                return {};
            }
            case kHopPeer: {
                auto ok = expect(f, pb::WireType::length_delimited, "peer");
                if (!ok) return ok;
                auto p = decode_peer(f.data);
                if (!p) return std::move(p).error();
                m.peer = std::move(*p);
                return {};
            }
            case kHopReservation: {
                auto ok = expect(f, pb::WireType::length_delimited, "reservation");
                if (!ok) return ok;
                auto res = decode_reservation(f.data);
                if (!res) return std::move(res).error();
                m.reservation = std::move(*res);
                return {};
            }
            case kHopLimit: {
                auto ok = expect(f, pb::WireType::length_delimited, "limit");
                if (!ok) return ok;
                auto l = decode_limit(f.data);
                if (!l) return std::move(l).error();
                m.limit = *l;
                return {};
            }
            case kHopStatus: {
                auto s = read_status(f);
                if (!s) return std::move(s).error();
                m.status = *s;
                return {};
            }
            default:
                return {};
        }
    });
    if (!r) return std::move(r).error();
    // A hop message with no type field is refused outright rather than read as reserve.
    if (!has_type) return base::Error("hop message without a type");
    return m;
}

base::Result<StopMessage> decode_stop(BytesView bytes) {
    auto size = check_size(bytes);
    if (!size) return std::move(size).error();
    StopMessage m;
    bool has_type = false;
    auto r = for_fields(bytes, "stop message", [&](const pb::Field& f) -> base::Result<void> {
        switch (f.number) {
            case kStopType: {
                auto ok = expect(f, pb::WireType::varint, "type");
                if (!ok) return ok;
                // StopType runs only from 0 to 1, so the bound is tighter than for hop messages.
                if (f.value > 1) return base::Error("unknown type " + std::to_string(f.value));
                m.type = static_cast<StopType>(f.value);
                has_type = true;
                return {};
            }
            case kStopPeer: {
                auto ok = expect(f, pb::WireType::length_delimited, "peer");
                if (!ok) return ok;
                auto p = decode_peer(f.data);
                if (!p) return std::move(p).error();
                m.peer = std::move(*p);
                return {};
            }
            case kStopLimit: {
                auto ok = expect(f, pb::WireType::length_delimited, "limit");
                if (!ok) return ok;
                auto l = decode_limit(f.data);
                if (!l) return std::move(l).error();
                m.limit = *l;
                return {};
            }
            case kStopStatus: {
                auto s = read_status(f);
                if (!s) return std::move(s).error();
                m.status = *s;
                return {};
            }
            default:
                return {};
        }
    });
    if (!r) return std::move(r).error();
    // As with hop messages, a missing type is an error rather than a default connect.
    if (!has_type) return base::Error("stop message without a type");
    return m;
}

}  // namespace p2p::relay
