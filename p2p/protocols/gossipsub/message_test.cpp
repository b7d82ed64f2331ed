/*
 * Exercises the message helpers: signing and naming a stamped message, accepting and
 * content-naming unstamped ones, rejecting each malformed or mismatched field, and the counter's
 * start and step. Signer pairs a freshly generated Ed25519 key with the peer id derived from it,
 * so every test gets its own author.
 */
#include "p2p/protocols/gossipsub/message.hpp"

#include <gtest/gtest.h>

namespace p2p::gossipsub {
namespace {

struct Signer {
    Ed25519Keypair key = Ed25519Keypair::generate();
    PeerId id = PeerId::from_public_key(key.public_key());
};

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(GossipsubMessage, SignedMessageValidatesAndIsNamedByAuthorAndSeqno) {
    Signer s;
    // 258 is 0x0102, so the seqno bytes end in 1, 2 and the id ends in the decimal digits 258.
    const Message m = make_signed_message(s.key, s.id, "orvi/chat/room/global", b("hi"), 258);
    EXPECT_EQ(m.from, s.id.bytes());
    EXPECT_EQ(m.seqno, (Bytes{0, 0, 0, 0, 0, 0, 1, 2}));
    EXPECT_FALSE(m.key);  // inlined in the Ed25519 peer id
    ASSERT_TRUE(m.signature);
    EXPECT_TRUE(ed25519_verify(s.key.public_key(), signing_bytes(m), *m.signature));
    EXPECT_TRUE(validate_message(m));
    EXPECT_EQ(message_id(m), s.id.to_base58() + "258");
    EXPECT_EQ(author_of(m), s.id);

    // An explicit key that belongs to the author is fine too.
    Message with_key = m;
    with_key.key = encode_public_key_proto(s.key.public_key());
    // Re-signs the copy; with key set, validate_message checks the signature against that key
    // instead of the one inlined in from.
    with_key.signature.reset();
    const auto sig = s.key.sign(signing_bytes(with_key));
    with_key.signature = Bytes(sig.begin(), sig.end());
    EXPECT_TRUE(validate_message(with_key));
}

TEST(GossipsubMessage, UnstampedMessagesAreAcceptedAndNamedByContent) {
    Message m;
    m.topic = "t";
    m.data = b("one");
    EXPECT_TRUE(validate_message(m));
    const MessageId id = message_id(m);
    EXPECT_EQ(id.rfind("sha256:", 0), 0u);
    // 7 characters of prefix plus 64 hex digits for the 32-byte SHA-256.
    EXPECT_EQ(id.size(), 7u + 64u);
    Message other = m;
    other.data = b("two");
    EXPECT_NE(message_id(other), id);
    // The content id is deterministic: hashing the same message again gives the same id.
    EXPECT_EQ(message_id(m), id);
    // An author without a sequence number is named by content as well.
    Signer s;
    Message author_only = m;
    author_only.from = s.id.bytes();
    EXPECT_TRUE(validate_message(author_only));
    // from without seqno does not meet message_id's origin condition, so the content form is used.
    EXPECT_EQ(message_id(author_only).rfind("sha256:", 0), 0u);
}

TEST(GossipsubMessage, WrongOrMismatchedFieldsAreRejected) {
    Signer s, other;
    const Message good = make_signed_message(s.key, s.id, "t", b("payload"), 1);
    // Each case carries a label so that a failure names the mutation that passed validation.
    struct Case {
        const char* what;
        Message m;
    };
    std::vector<Case> cases;
    {
        Message m = good;
        m.data = b("tampered");
        cases.push_back({"data changed after signing", m});
    }
    {
        Message m = good;
        (*m.signature)[0] ^= 1;
        cases.push_back({"signature bit flipped", m});
    }
    {
        Message m = good;
        m.signature->pop_back();
        cases.push_back({"short signature", m});
    }
    {
        Message m = good;
        m.key = encode_public_key_proto(other.key.public_key());
        cases.push_back({"key of another peer", m});
    }
    {
        // Signed by another key, claiming our author.
        Message m = make_signed_message(other.key, s.id, "t", b("payload"), 1);
        cases.push_back({"signed by someone else", m});
    }
    {
        Message m = good;
        m.from.reset();
        // The signature stays, so validate_message stops at the signature-without-author check.
        cases.push_back({"signature without author", m});
    }
    {
        Message m = good;
        m.seqno = Bytes{1, 2, 3};
        cases.push_back({"sequence number not 8 bytes", m});
    }
    {
        Message m;
        m.topic = "t";
        // Only from is set, so the rejection can come only from parsing it.
        m.from = b("not a peer id");
        cases.push_back({"author not a peer id", m});
    }
    {
        Message m;
        m.topic = "t";
        m.key = b("garbage");
        // from is a valid id and no signature is set, so only decoding the key can fail.
        m.from = s.id.bytes();
        cases.push_back({"key not a public key", m});
    }
    for (const auto& c : cases) EXPECT_FALSE(validate_message(c.m)) << c.what;
}

TEST(GossipsubMessage, SeqnoCounterIncreases) {
    SeqnoCounter c;
    const auto a = c.next();
    EXPECT_EQ(c.next(), a + 1);
    // Starts from wall-clock nanoseconds, well past small counters.
    EXPECT_GT(a, 1'600'000'000ull * 1'000'000'000ull);
}

}  // namespace
}  // namespace p2p::gossipsub
