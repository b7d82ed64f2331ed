/*
 * Turns a HolePunch into protobuf bytes and back, with field 1 as the type varint and each address
 * as a repeated field 2. encode trims addresses to fit kMaxMessageSize. decode enforces that bound
 * first, then checks the wire types and the type value.
 */
#include "p2p/protocols/dcutr/dcutr_message.hpp"

#include <optional>

#include "p2p/core/protobuf.hpp"

namespace p2p::dcutr {

namespace {
constexpr std::uint32_t kTypeField = 1;
constexpr std::uint32_t kObsAddrsField = 2;
}  // namespace

Bytes encode(const HolePunch& msg) {
    std::size_t count = msg.obs_addrs.size();
    // Re-encodes with one address fewer until the message fits, so the first addresses are kept;
    // once none are left, the type-only message is returned whatever its size.
    for (;;) {
        pb::Writer w;
        w.varint_field(kTypeField, static_cast<std::uint32_t>(msg.type));
        for (std::size_t i = 0; i < count; ++i) w.bytes_field(kObsAddrsField, msg.obs_addrs[i]);
        if (w.bytes().size() <= kMaxMessageSize || count == 0) return w.take();
        --count;
    }
}

base::Result<HolePunch> decode_hole_punch(BytesView wire) {
    if (wire.size() > kMaxMessageSize) return base::Error("hole punch message too large");
    pb::Reader r(wire);
    HolePunch out;
    std::optional<std::uint64_t> type;
    for (;;) {
        auto field = r.next();
        if (!field) return std::move(field).error().context("malformed hole punch message");
        if (!*field) break;
        const pb::Field& f = **field;
        if (f.number == kTypeField) {
            if (f.type != pb::WireType::varint) return base::Error("hole punch type of the wrong wire type");
            // A repeated type field overwrites the earlier one, so the last one wins; fields with
            // other numbers fall through and are skipped.
            type = f.value;
        } else if (f.number == kObsAddrsField) {
            if (f.type != pb::WireType::length_delimited) {
                return base::Error("hole punch address of the wrong wire type");
            }
            // The bytes are copied without parsing, so empty or invalid addresses pass through to
            // whoever dials them.
            out.obs_addrs.emplace_back(f.data.begin(), f.data.end());
        }
    }
    if (!type) return base::Error("hole punch message without a type");
    if (*type == static_cast<std::uint64_t>(MessageType::connect)) {
        out.type = MessageType::connect;
    } else if (*type == static_cast<std::uint64_t>(MessageType::sync)) {
        out.type = MessageType::sync;
    } else {
        return base::Error("unknown hole punch message type " + std::to_string(*type));
    }
    return out;
}

}  // namespace p2p::dcutr
