// Authoring, validating and naming GossipSub messages.
//
// Our messages are origin-stamped and signed: `from` is our peer id, `seqno`
// an 8-byte big-endian counter, and the signature covers "libp2p-pubsub:"
// followed by the message encoded without its signature and key. Ed25519
// keys are inlined in peer ids, so `key` is left out.
//
// Validation is permissive: author, sequence number and signature may all
// be absent, but whatever is present must be right (see validate_message).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/gossipsub/rpc.hpp"

namespace p2p::gossipsub {

// Opaque bytes on the wire; ours are printable text.
using MessageId = std::string;

// A signed message from `author` (the peer id of `key`).
Message make_signed_message(const Ed25519Keypair& key, const PeerId& author, std::string topic,
                            Bytes data, std::uint64_t seqno);

// Checks the fields a message carries:
// - `from`, when present, must be a peer id;
// - `seqno`, when present, must be 8 bytes;
// - `key`, when present, must be a public key whose peer id is `from`;
// - `signature`, when present, needs `from` and must verify with `key` or,
//   without `key`, with the key inlined in `from`.
// A message with none of them passes.
base::Result<void> validate_message(const Message& message);

// The author, when the message names a valid one.
std::optional<PeerId> author_of(const Message& message);

// The message id. With both author and sequence number present: the
// author's base58 peer id followed by the sequence number in decimal. With
// either absent the message cannot be named by its origin, so it is named by
// its content instead: "sha256:" and the hex SHA-256 of the message encoded
// without signature and key (topic, data and whatever origin fields it has).
// Giving every unstamped message one shared id instead would make all but
// the first of them duplicates for the whole seen-cache time. The two forms
// never collide: base58 and decimal digits contain no ':'.
MessageId message_id(const Message& message);

// Sequence numbers for our own messages: strictly increasing, starting from
// the current time in nanoseconds so that a restarted node does not reuse
// numbers its peers still hold in their seen caches.
class SeqnoCounter {
public:
    SeqnoCounter();
    explicit SeqnoCounter(std::uint64_t start) : next_(start) {}
    std::uint64_t next() { return next_++; }

private:
    std::uint64_t next_;
};

}  // namespace p2p::gossipsub
