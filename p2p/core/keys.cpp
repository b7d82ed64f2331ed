/*
 * Wraps libsodium's Ed25519 for identity keys and encodes the public key as the protobuf PublicKey
 * message. Every key pair is derived from a 32-byte seed through from_seed, which first runs
 * ensure_sodium, so later signing on a built pair needs no initialisation check of its own. Moves
 * and destruction wipe the secret bytes. The 64-byte form is checked on import by re-deriving the
 * pair from its seed and comparing the public half.
 */
#include "p2p/core/keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "p2p/core/protobuf.hpp"

namespace p2p {

void ensure_sodium() {
    // The function-local static runs sodium_init exactly once, even with concurrent first callers.
    // If that one attempt fails, every later call throws.
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

Ed25519Keypair Ed25519Keypair::generate() {
    ensure_sodium();
    std::array<std::uint8_t, 32> seed;
    randombytes_buf(seed.data(), seed.size());
    auto kp = from_seed(seed);
    // Wipes the stack copy of the seed. The key pair keeps its own copy inside secret_.
    sodium_memzero(seed.data(), seed.size());
    return kp;
}

Ed25519Keypair Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32> seed) {
    ensure_sodium();
    Ed25519Keypair kp;
    // libsodium fills secret_ with the seed followed by the public key, which is why to_bytes can
    // take its first 32 bytes as the seed.
    crypto_sign_seed_keypair(kp.public_.data(), kp.secret_.data(), seed.data());
    return kp;
}

base::Result<Ed25519Keypair> Ed25519Keypair::from_bytes(BytesView bytes) {
    if (bytes.size() != 64) {
        return base::Error("Ed25519 keypair must be 64 bytes, got " +
                           std::to_string(bytes.size()));
    }
    // Only the first 32 bytes are trusted as input. The pair is rebuilt from them, and the
    // supplied public half must equal the derived one.
    auto kp = from_seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
    // sodium_memcmp compares in constant time. The error case also discards kp, whose destructor
    // wipes the derived secret.
    if (sodium_memcmp(kp.public_.data(), bytes.data() + 32, 32) != 0) {
        return base::Error("Ed25519 public key does not match the secret key");
    }
    return kp;
}

Ed25519Keypair::Ed25519Keypair(Ed25519Keypair&& other) noexcept
    : secret_(other.secret_), public_(other.public_) {
    // The source keeps its public key, but its secret becomes all zeros, so only the moved-to
    // object holds usable secret material.
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

Ed25519Keypair& Ed25519Keypair::operator=(Ed25519Keypair&& other) noexcept {
    if (this != &other) {
        secret_ = other.secret_;
        public_ = other.public_;
        sodium_memzero(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

// Wipes on every destruction, including temporaries returned from factories and moved-from
// objects.
Ed25519Keypair::~Ed25519Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

// Uses the private default constructor and copies both arrays, because the copy constructor is
// deleted.
Ed25519Keypair Ed25519Keypair::clone() const {
    Ed25519Keypair copy;
    copy.secret_ = secret_;
    copy.public_ = public_;
    return copy;
}

std::array<std::uint8_t, 64> Ed25519Keypair::to_bytes() const {
    std::array<std::uint8_t, 64> out;
    // The first 32 bytes of secret_ are the seed, so the layout is seed then public key, which
    // from_bytes accepts back.
    std::memcpy(out.data(), secret_.data(), 32);
    std::memcpy(out.data() + 32, public_.data(), 32);
    return out;
}

Ed25519Signature Ed25519Keypair::sign(BytesView message) const {
    Ed25519Signature sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

bool ed25519_verify(const Ed25519PublicKey& key, BytesView message, BytesView signature) {
    ensure_sodium();
    // A signature of the wrong length returns false before libsodium reads a fixed 64 bytes from
    // it.
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

Bytes encode_public_key_proto(const Ed25519PublicKey& key) {
    // field 1 (Type, varint) = 1 (Ed25519); field 2 (Data, bytes) = key
    Bytes out(4 + key.size());
    // Protobuf tags are (field << 3) | wire type: 0x08 is field 1 as a varint, followed by value
    // 1. 0x12 is 18 = (2 << 3) | 2, field 2 length-delimited, and 0x20 is its length of 32.
    out[0] = 0x08;
    out[1] = 0x01;
    out[2] = 0x12;
    out[3] = 0x20;
    std::copy(key.begin(), key.end(), out.begin() + 4);
    return out;
}

base::Result<Ed25519PublicKey> decode_public_key_proto(BytesView bytes) {
    std::optional<std::uint64_t> type;
    std::optional<BytesView> data;
    pb::Reader reader(bytes);
    // next() fails on malformed input and yields an empty value at the end of the message. Unknown
    // fields are skipped, and a repeated field keeps its last value.
    for (;;) {
        auto field = reader.next();
        if (!field) return base::Error("malformed public key");
        if (!*field) break;
        const pb::Field& f = **field;
        if (f.number == 1 && f.type == pb::WireType::varint) type = f.value;
        if (f.number == 2 && f.type == pb::WireType::length_delimited) data = f.data;
    }
    if (!type || !data) return base::Error("malformed public key");
    // Type 1 is the only key type accepted; all others are reported with their number.
    if (*type != 1) return base::Error("unsupported key type " + std::to_string(*type));
    if (data->size() != 32) return base::Error("Ed25519 public key must be 32 bytes");
    Ed25519PublicKey key;
    std::memcpy(key.data(), data->data(), 32);
    return key;
}

}  // namespace p2p
