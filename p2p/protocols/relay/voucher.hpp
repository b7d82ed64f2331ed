// The reservation voucher: the relay's signed statement that `peer` holds a
// reservation with `relay` until `expiration`. It travels as a signed
// envelope (domain "libp2p-relay-rsvp", payload type 0x0302) signed with the
// relay's identity key, so anyone can check it against the relay's peer ID
// without trusting whoever handed it over. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::relay {

inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
// The multicodec 0x0302 as its two big-endian bytes, as other
// implementations put it in the envelope.
inline constexpr std::uint8_t kVoucherPayloadType[2] = {0x03, 0x02};
// An envelope holds a key, a voucher with two peer IDs and a signature:
// well under 1 KiB.
inline constexpr std::size_t kMaxEnvelope = 1024;

struct Voucher {
    PeerId relay;
    PeerId peer;
    std::uint64_t expiration = 0;  // Unix seconds
    bool operator==(const Voucher&) const = default;
};

// A signed envelope in general: the signer's key, the payload and its type.
struct Envelope {
    Ed25519PublicKey public_key{};
    Bytes payload_type;
    Bytes payload;
    Ed25519Signature signature{};
};

// Signs `payload` under `domain`.
Bytes seal_envelope(const Ed25519Keypair& key, std::string_view domain, BytesView payload_type,
                    BytesView payload);
// Reads an envelope and checks its signature under `domain`; an envelope
// signed for another domain, or with a key type we do not speak, is an error.
base::Result<Envelope> open_envelope(BytesView bytes, std::string_view domain);

Bytes encode_voucher_payload(const Voucher& v);
base::Result<Voucher> decode_voucher_payload(BytesView bytes);

// The voucher for `v.peer`, signed by the relay's key (which must be the
// key of `v.relay`).
Bytes make_voucher(const Ed25519Keypair& relay_key, const Voucher& v);
// Checks a voucher handed over by `relay` for `peer`: a valid signature by
// the relay's own key, the right payload type, and the named peers. The
// expiration is returned for the caller to compare with its clock.
base::Result<Voucher> check_voucher(BytesView envelope, const PeerId& relay, const PeerId& peer);

}  // namespace p2p::relay
