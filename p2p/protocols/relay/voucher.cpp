/*
 * Builds and checks signed envelopes and the relay reservation voucher carried inside them.
 * seal_envelope signs a length-prefixed join of domain, payload type and payload, then writes key,
 * type, payload and signature as protobuf bytes fields. open_envelope parses those fields back and
 * rebuilds the same signed bytes with the caller's domain before verifying. check_voucher unwraps
 * in a fixed order: envelope signature, signer's peer ID, payload type, then the relay and peer
 * named in the payload.
 */
#include "p2p/protocols/relay/voucher.hpp"

#include <algorithm>
#include <string>

#include "p2p/core/protobuf.hpp"
#include "p2p/core/varint.hpp"

namespace p2p::relay {
namespace {

// Protobuf field numbers of the envelope; open_envelope skips any field with another number.
constexpr std::uint32_t kEnvKey = 1, kEnvType = 2, kEnvPayload = 3, kEnvSignature = 5;
// Field numbers of the voucher payload; decode_voucher_payload ignores any other number.
constexpr std::uint32_t kVRelay = 1, kVPeer = 2, kVExpiration = 3;

// What is signed: each of domain, type and payload behind its uvarint length,
// so no field can shift bytes into its neighbour.
Bytes signed_bytes(std::string_view domain, BytesView type, BytesView payload) {
    // Example: domain "ab", type {0x03, 0x02} and a 5-byte payload give 02 'a' 'b' 02 03 02 05
    // followed by the five payload bytes.
    Bytes out;
    varint::append(out, domain.size());
    out.insert(out.end(), domain.begin(), domain.end());
    varint::append(out, type.size());
    out.insert(out.end(), type.begin(), type.end());
    varint::append(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

Bytes seal_envelope(const Ed25519Keypair& key, std::string_view domain, BytesView payload_type,
                    BytesView payload) {
    // The domain is never written into the envelope; only the signature commits to it, so the
    // reader must supply the same domain.
    const Bytes to_sign = signed_bytes(domain, payload_type, payload);
    const Ed25519Signature sig = key.sign(to_sign);
    pb::Writer w;
    w.bytes_field(kEnvKey, encode_public_key_proto(key.public_key()));
    w.bytes_field(kEnvType, payload_type);
    w.bytes_field(kEnvPayload, payload);
    w.bytes_field(kEnvSignature, sig);
    return w.take();
}

base::Result<Envelope> open_envelope(BytesView bytes, std::string_view domain) {
    // The size limit is checked before any parsing, so oversized input is refused without reading
    // a field.
    if (bytes.size() > kMaxEnvelope) return base::Error("envelope over the size limit");
    std::optional<Ed25519PublicKey> key;
    std::optional<Bytes> type, payload;
    std::optional<Ed25519Signature> sig;
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return next.error().context("malformed envelope");
        if (!*next) break;
        const pb::Field& f = **next;
        if (f.number != kEnvKey && f.number != kEnvType && f.number != kEnvPayload &&
            f.number != kEnvSignature) {
            continue;
        }
        // Only known numbers reach this check; a known field with another wire type rejects the
        // whole envelope.
        if (f.type != pb::WireType::length_delimited) {
            return base::Error("envelope field " + std::to_string(f.number) +
                               " is not length-delimited");
        }
        // A repeated field overwrites the earlier one, so its last occurrence wins.
        switch (f.number) {
            case kEnvKey: {
                auto k = decode_public_key_proto(f.data);
                if (!k) return std::move(k).error().context("envelope key");
                key = *k;
                break;
            }
            case kEnvType:
                type = Bytes(f.data.begin(), f.data.end());
                break;
            case kEnvPayload:
                payload = Bytes(f.data.begin(), f.data.end());
                break;
            case kEnvSignature:
                // The signature must be exactly 64 bytes so it can be copied into the fixed-size
                // array.
                if (f.data.size() != 64) return base::Error("envelope signature is not 64 bytes");
                sig.emplace();
                std::copy(f.data.begin(), f.data.end(), sig->begin());
                break;
        }
    }
    // An empty type or payload still counts as present; only an absent field fails here.
    if (!key || !type || !payload || !sig) return base::Error("envelope lacks a field");
    // The signed bytes are rebuilt with the caller's domain, so an envelope sealed under another
    // domain fails verification.
    if (!ed25519_verify(*key, signed_bytes(domain, *type, *payload), *sig)) {
        return base::Error("envelope signature does not verify");
    }
    return Envelope{*key, std::move(*type), std::move(*payload), *sig};
}

Bytes encode_voucher_payload(const Voucher& v) {
    pb::Writer w;
    w.bytes_field(kVRelay, v.relay.bytes());
    w.bytes_field(kVPeer, v.peer.bytes());
    w.varint_field(kVExpiration, v.expiration);
    return w.take();
}

base::Result<Voucher> decode_voucher_payload(BytesView bytes) {
    std::optional<PeerId> relay, peer;
    std::optional<std::uint64_t> expiration;
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return next.error().context("malformed voucher");
        if (!*next) break;
        const pb::Field& f = **next;
        // Both peer fields share the same checks, and the ternary assignment that follows stores
        // the result in the matching slot; a repeated field keeps its last value.
        if (f.number == kVRelay || f.number == kVPeer) {
            if (f.type != pb::WireType::length_delimited) {
                return base::Error("voucher peer field is not length-delimited");
            }
            auto id = PeerId::from_bytes(f.data);
            if (!id) return std::move(id).error().context("voucher peer id");
            (f.number == kVRelay ? relay : peer) = std::move(*id);
        } else if (f.number == kVExpiration) {
            if (f.type != pb::WireType::varint)
                return base::Error("voucher expiration is not a varint");
            expiration = f.value;
        }
    }
    // An expiration of zero still counts as present when the field is on the wire.
    if (!relay || !peer || !expiration) return base::Error("voucher lacks a field");
    return Voucher{std::move(*relay), std::move(*peer), *expiration};
}

Bytes make_voucher(const Ed25519Keypair& relay_key, const Voucher& v) {
    return seal_envelope(relay_key, kVoucherDomain, kVoucherPayloadType, encode_voucher_payload(v));
}

base::Result<Voucher> check_voucher(BytesView envelope, const PeerId& relay, const PeerId& peer) {
    auto env = open_envelope(envelope, kVoucherDomain);
    if (!env) return std::move(env).error().context("reservation voucher");
    // The signer is bound to the relay through the peer ID derived from the envelope's key; the
    // payload's own relay field is compared separately further down.
    if (PeerId::from_public_key(env->public_key) != relay) {
        return base::Error("reservation voucher is not signed by the relay");
    }
    // The comparison covers both length and bytes, so a type of any other length fails.
    if (!std::equal(env->payload_type.begin(), env->payload_type.end(),
                    std::begin(kVoucherPayloadType), std::end(kVoucherPayloadType))) {
        return base::Error("reservation voucher has the wrong payload type");
    }
    auto v = decode_voucher_payload(env->payload);
    if (!v) return std::move(v).error();
    if (v->relay != relay) return base::Error("reservation voucher names another relay");
    if (v->peer != peer) return base::Error("reservation voucher names another peer");
    // The expiration is not compared with any clock here.
    return v;
}

}  // namespace p2p::relay
