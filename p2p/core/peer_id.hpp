// libp2p peer IDs: the multihash of a node's protobuf-encoded public key.
// Keys of 42 bytes or less (Ed25519) use the identity multihash, so the key
// can be read back from the ID; larger keys use SHA-256.
#pragma once

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/keys.hpp"

namespace p2p {

class PeerId {
public:
    static PeerId from_public_key(const Ed25519PublicKey& key);
    // From the binary multihash; only identity and SHA-256 multihashes.
    static base::Result<PeerId> from_bytes(BytesView multihash);
    // From base58btc text ("12D3KooW..." or "Qm...").
    static base::Result<PeerId> from_base58(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    std::string to_base58() const;
    // The Ed25519 key inside an identity-multihash peer ID.
    std::optional<Ed25519PublicKey> ed25519_public_key() const;

    auto operator<=>(const PeerId&) const = default;
    bool operator==(const PeerId&) const = default;

private:
    explicit PeerId(Bytes b) : bytes_(std::move(b)) {}
    Bytes bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
    std::size_t operator()(const p2p::PeerId& id) const noexcept {
        return std::hash<std::string_view>{}(p2p::as_chars(id.bytes()));
    }
};
