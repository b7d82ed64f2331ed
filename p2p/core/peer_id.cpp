/*
 * Builds and validates peer IDs held as raw multihash bytes. from_public_key wraps the
 * protobuf-encoded key in an identity multihash. from_bytes accepts only identity or SHA-256
 * multihashes whose length exactly covers the remaining bytes. from_base58 decodes text, then
 * defers to from_bytes. The stored bytes serve as the base58 text source, the comparison key and
 * the hash key.
 */
#include "p2p/core/peer_id.hpp"

#include "p2p/core/base58.hpp"
#include "p2p/core/varint.hpp"

namespace p2p {
namespace {
constexpr std::uint64_t kIdentity = 0x00;
constexpr std::uint64_t kSha256 = 0x12;
constexpr std::size_t kMaxInlineKey = 42;
}  // namespace

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
    Bytes proto = encode_public_key_proto(key);
    Bytes mh;
    varint::append(mh, kIdentity);
    varint::append(mh, proto.size());
    mh.insert(mh.end(), proto.begin(), proto.end());
    return PeerId(std::move(mh));
}

base::Result<PeerId> PeerId::from_bytes(BytesView mh) {
    varint::Decoded code, len;
    if (varint::decode(mh, code) != varint::DecodeStatus::ok) {
        return base::Error("invalid multihash");
    }
    auto rest = mh.subspan(code.length);
    if (varint::decode(rest, len) != varint::DecodeStatus::ok) {
        return base::Error("invalid multihash");
    }
    rest = rest.subspan(len.length);
    // The declared length must match the bytes left exactly, so one trailing byte after a 34-byte
    // SHA-256 multihash is rejected.
    if (len.value != rest.size()) return base::Error("invalid multihash length");
    if (code.value == kIdentity) {
        if (rest.size() > kMaxInlineKey) return base::Error("identity multihash too long");
    } else if (code.value == kSha256) {
        if (rest.size() != 32) return base::Error("invalid SHA-256 multihash length");
    } else {
        return base::Error("unsupported multihash code");
    }
    return PeerId(Bytes(mh.begin(), mh.end()));
}

base::Result<PeerId> PeerId::from_base58(std::string_view text) {
    auto bytes = base58::decode(text);
    if (!bytes) return base::Error("invalid base58 in peer ID");
    auto id = from_bytes(*bytes);
    if (!id) return id.error().context("invalid peer ID");
    return id;
}

std::string PeerId::to_base58() const { return base58::encode(bytes_); }

std::optional<Ed25519PublicKey> PeerId::ed25519_public_key() const {
    // Skips a two-byte header, the identity code and a one-byte length; from_bytes caps identity
    // payloads at 42 bytes, below the 128 that would need a second length byte.
    if (bytes_.size() < 2 || bytes_[0] != kIdentity) return std::nullopt;
    auto key = decode_public_key_proto(BytesView(bytes_).subspan(2));
    if (!key) return std::nullopt;
    return *key;
}

}  // namespace p2p
