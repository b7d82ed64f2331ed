// The node's long-lived Ed25519 identity and its key file.
//
// The key file "identity.key" in the data directory holds 64 raw bytes: the
// secret seed, then the public key. Its peer ID is the node's address.
// Built once at start-up; read-only afterwards, so safe to share.
#pragma once

#include <filesystem>

#include "base/src/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace orvi::core {

class NodeIdentity {
public:
    // Loads identity.key from `data_dir`, or creates the directory and a
    // fresh key file (mode 0600) when none exists.
    static base::Result<NodeIdentity> load_or_generate(const std::filesystem::path& data_dir);

    const p2p::Ed25519Keypair& keypair() const { return keypair_; }
    const p2p::PeerId& peer_id() const { return peer_id_; }
    const std::filesystem::path& key_path() const { return key_path_; }

private:
    NodeIdentity(p2p::Ed25519Keypair kp, std::filesystem::path path)
        : keypair_(std::move(kp)),
          peer_id_(p2p::PeerId::from_public_key(keypair_.public_key())),
          key_path_(std::move(path)) {}

    p2p::Ed25519Keypair keypair_;
    p2p::PeerId peer_id_;
    std::filesystem::path key_path_;
};

}  // namespace orvi::core
