/*
 * Builds origin-stamped signed messages, checks the optional origin fields of received ones, and
 * derives the id under which a message is deduplicated. make_signed_message sets from, seqno,
 * topic and data before signing, because signing_bytes reads them. validate_message checks from,
 * seqno, key and signature in that order, and each later check relies on the author parsed first.
 * message_id names a message by author and seqno when both are usable, and otherwise by a SHA-256
 * of its signing bytes. SeqnoCounter's default start is wall-clock nanoseconds.
 */
#include "p2p/protocols/gossipsub/message.hpp"

#include <sodium.h>

#include <chrono>

namespace p2p::gossipsub {

Message make_signed_message(const Ed25519Keypair& key, const PeerId& author, std::string topic,
                            Bytes data, std::uint64_t seqno) {
    Message m;
    m.from = author.bytes();
    m.data = std::move(data);
    Bytes seq(8);
    // Big-endian: byte 0 takes bits 63..56. For seqno 258 (0x0102) the bytes are 0,0,0,0,0,0,1,2.
    for (int i = 0; i < 8; ++i) seq[i] = static_cast<std::uint8_t>(seqno >> (56 - 8 * i));
    m.seqno = std::move(seq);
    m.topic = std::move(topic);
    // Must come after every other field is set, since the signature covers them; key stays unset.
    const auto sig = key.sign(signing_bytes(m));
    m.signature = Bytes(sig.begin(), sig.end());
    return m;
}

std::optional<PeerId> author_of(const Message& message) {
    if (!message.from) return std::nullopt;
    auto id = PeerId::from_bytes(*message.from);
    if (!id) return std::nullopt;
    return *id;
}

base::Result<void> validate_message(const Message& message) {
    std::optional<PeerId> author;
    if (message.from) {
        auto id = PeerId::from_bytes(*message.from);
        if (!id) return base::Error("the author is not a peer id");
        author = std::move(*id);
    }
    // An absent seqno passes; only a present one of the wrong length is rejected.
    if (message.seqno && message.seqno->size() != 8) {
        return base::Error("the sequence number is not 8 bytes");
    }
    std::optional<Ed25519PublicKey> key;
    if (message.key) {
        if (!author) return base::Error("a key without an author");
        auto k = decode_public_key_proto(*message.key);
        if (!k) return base::Error("the key is not an Ed25519 public key");
        if (PeerId::from_public_key(*k) != *author) {
            return base::Error("the key does not belong to the author");
        }
        key = *k;
    }
    if (message.signature) {
        if (!author) return base::Error("a signature without an author");
        // Without an explicit key, falls back to the key inlined in the author's peer id, which
        // may be empty when the id carries none.
        if (!key) key = author->ed25519_public_key();
        if (!key) return base::Error("no key to check the signature with");
        if (!ed25519_verify(*key, signing_bytes(message), *message.signature)) {
            return base::Error("the signature does not verify");
        }
    }
    return {};
}

MessageId message_id(const Message& message) {
    auto author = author_of(message);
    // A seqno of another length falls through to the content hash instead of failing, so this also
    // works on messages that were never validated.
    if (author && message.seqno && message.seqno->size() == 8) {
        std::uint64_t seq = 0;
        // Reads the 8 bytes big-endian, the inverse of make_signed_message.
        for (auto b : *message.seqno) seq = (seq << 8) | b;
        return author->to_base58() + std::to_string(seq);
    }
    // libsodium has to be initialised before crypto_hash_sha256 is called.
    ensure_sodium();
    const Bytes body = signing_bytes(message);
    std::uint8_t h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, body.data(), body.size());
    return "sha256:" + to_hex(BytesView(h, sizeof h));
}

// Nanoseconds since the epoch, so a restart counts on from a larger value than before, as long as
// the clock has not gone back.
SeqnoCounter::SeqnoCounter()
    : next_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count())) {}

}  // namespace p2p::gossipsub
