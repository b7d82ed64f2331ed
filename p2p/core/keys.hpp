// Ed25519 identity keys (libsodium) and the protobuf PublicKey encoding that
// libp2p signs and hashes into peer IDs.
//
// Ed25519Keypair owns secret material: it wipes it on destruction and is
// move-only. Safe to use from any thread once built.
#pragma once

#include <array>
#include <cstdint>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

class Ed25519Keypair {
public:
    // A fresh key pair from the operating system's secure random source.
    static Ed25519Keypair generate();
    // A key pair from its 32-byte secret seed.
    static Ed25519Keypair from_seed(std::span<const std::uint8_t, 32> seed);
    // The 64-byte form: secret seed, then the public key, which must belong
    // to the seed.
    static base::Result<Ed25519Keypair> from_bytes(BytesView bytes);

    Ed25519Keypair(Ed25519Keypair&& other) noexcept;
    Ed25519Keypair& operator=(Ed25519Keypair&& other) noexcept;
    Ed25519Keypair(const Ed25519Keypair&) = delete;
    Ed25519Keypair& operator=(const Ed25519Keypair&) = delete;
    ~Ed25519Keypair();

    // A second key pair holding the same key, for a component that needs
    // its own (copying is deliberate, so it is spelled out).
    Ed25519Keypair clone() const;

    // The 64-byte form (seed, then public key). The caller wipes it.
    std::array<std::uint8_t, 64> to_bytes() const;
    const Ed25519PublicKey& public_key() const { return public_; }
    Ed25519Signature sign(BytesView message) const;

private:
    Ed25519Keypair() = default;
    // libsodium's secret key: seed followed by the public key.
    std::array<std::uint8_t, 64> secret_{};
    Ed25519PublicKey public_{};
};

bool ed25519_verify(const Ed25519PublicKey& key, BytesView message, BytesView signature);

// protobuf PublicKey { Type = Ed25519, Data = key }.
Bytes encode_public_key_proto(const Ed25519PublicKey& key);
// Reads a protobuf PublicKey and returns its Ed25519 key; other key types
// and malformed messages are errors.
base::Result<Ed25519PublicKey> decode_public_key_proto(BytesView bytes);

// Makes sure libsodium is initialised; cheap after the first call.
void ensure_sodium();

}  // namespace p2p
