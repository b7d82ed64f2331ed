/*
 * Checks the Noise handshake, transport ciphers, payload codec and HKDF from noise.hpp against
 * fixed transcripts and against misuse. A test-only friend builds handshakes with chosen static
 * and ephemeral secrets and can swap the outgoing payload. This lets one side replay a known
 * transcript, or play a peer that sends a bad payload. Most tests drive both sides in the fixed
 * order msg1, msg2, msg3 through small helpers that turn errors into gtest failures and keep
 * going. They then split the finished handshakes and exchange transport messages whose nonces must
 * stay in step on each side.
 */
#include "p2p/security/noise/noise.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

namespace p2p::noise {

// Reaches into the handshake's private members: fixed key material for
// reproducible transcripts, and a replaced local payload to play a peer that
// sends a bad one.
struct HandshakeTestAccess {
    // Builds a handshake from given secrets instead of fresh random ones, so every message of a
    // run is reproducible. Both views must hold at least 32 bytes, because memcpy copies a full
    // key whatever the view's length.
    static Handshake make(bool initiator, const Ed25519Keypair& identity,
                          std::vector<std::string> muxers, BytesView static_secret,
                          BytesView ephemeral_secret) {
        Handshake::Key s, e;
        std::memcpy(s.data(), static_secret.data(), s.size());
        std::memcpy(e.data(), ephemeral_secret.data(), e.size());
        return Handshake(initiator, identity, std::move(muxers), std::move(s), std::move(e));
    }
    // Swaps the payload the handshake will encrypt into its own payload-carrying message, msg2 for
    // a responder and msg3 for an initiator. The tests call it right after construction, before
    // any write, so the size check on the initiator's first write already sees the new payload.
    static void set_local_payload(Handshake& hs, Bytes payload) {
        hs.local_payload_ = std::move(payload);
    }
    // Exposes the static public key that really goes on the wire, so a forged payload can sign it,
    // or deliberately sign something else.
    static std::array<std::uint8_t, 32> static_public(const Handshake& hs) { return hs.s_public_; }
};

namespace {

// Shadows p2p::from_hex inside this file and unwraps its result; it assumes the test constants are
// valid hex.
Bytes from_hex(std::string_view hex) { return p2p::from_hex(hex).value(); }

// The span is built from the first 32 bytes without a length check, so the hex seed must decode to
// at least 32 bytes.
Ed25519Keypair identity_from_hex(std::string_view hex) {
    const Bytes seed = from_hex(hex);
    return Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// On error this records a non-fatal failure and returns an empty message. The test then keeps
// running and later steps fail visibly instead of crashing.
Bytes write_ok(Handshake& hs) {
    auto m = hs.write_message();
    if (!m) {
        ADD_FAILURE() << m.error().chain();
        return {};
    }
    return std::move(m).value();
}

// Like write_ok: a failed read is recorded but does not stop the test, so the handshake's failed
// state shows up in later assertions.
void read_ok(Handshake& hs, BytesView message) {
    auto r = hs.read_message(message);
    if (!r) ADD_FAILURE() << r.error().chain();
}

struct Messages {
    Bytes msg1, msg2, msg3;
};

// Runs all three messages between the two sides.
Messages run(Handshake& ini, Handshake& resp) {
    // Follows the fixed XX order, with each write read at once by the other side. If nothing
    // failed, both sides are complete after msg3.
    Messages m;
    m.msg1 = write_ok(ini);
    read_ok(resp, m.msg1);
    m.msg2 = write_ok(resp);
    read_ok(ini, m.msg2);
    m.msg3 = write_ok(ini);
    read_ok(resp, m.msg3);
    return m;
}

// Returns the ciphertext followed by the 16-byte tag, or an empty buffer plus a recorded failure.
Bytes encrypt_ok(CipherState& c, BytesView plaintext) {
    Bytes out;
    auto r = c.encrypt(plaintext, out);
    if (!r) ADD_FAILURE() << r.error().chain();
    return out;
}

// Decrypts a copy, so the caller's message stays intact for further tries.
base::Result<Bytes> decrypt_copy(CipherState& c, BytesView message) {
    // decrypt_in_place works on the copy, which is then trimmed to the returned plaintext length.
    // On failure the cipher's nonce stays put, so the same message can be retried.
    Bytes buf(message.begin(), message.end());
    auto len = c.decrypt_in_place(buf);
    if (!len) return std::move(len).error();
    buf.resize(*len);
    return buf;
}

// On error this returns a default TransportCiphers. Its ciphers have no key, so every later
// encrypt or decrypt through them fails.
TransportCiphers split_ok(Handshake& hs) {
    auto t = hs.split();
    if (!t) {
        ADD_FAILURE() << t.error().chain();
        return {};
    }
    return std::move(t).value();
}

// Values computed by a separate Python implementation of
// Noise_XX_25519_ChaChaPoly_SHA256 plus the libp2p payload, on the
// `cryptography` package (OpenSSL primitives). Secrets are SHA-256 of labels
// such as "initiator static".
constexpr std::string_view kIdentityI =
    "198626e9c8dca000cfac718ba6262578299677d2000e039533742ae38b37dd38";
constexpr std::string_view kIdentityR =
    "89599e9749aea55ebbce241586897187c033622025392b91dc2eeeb79b397b4e";
// Static and ephemeral X25519 secrets for each side. With the ephemerals fixed, and Ed25519
// signing being deterministic, the whole transcript is deterministic.
constexpr std::string_view kStaticI =
    "483ac9dccb949b68b5403dc4e275aa970eb9d806dcbef2ffe4e48871d4ceecee";
constexpr std::string_view kEphemeralI =
    "620be318ccfe9b1685ba2954a24c1b57f2cec0e57e5e2e0ae7c831e91d14309f";
constexpr std::string_view kStaticR =
    "3b89c555c37e6ed93a5a7a6226b02a3a276fa974d6a963b0ccd654b04365d89a";
constexpr std::string_view kEphemeralR =
    "4f59b20a2e70ef843c89814a5b15c851882fccafd2ffbde0f825b60d0f90f5ae";
// msg1 is only the initiator's 32-byte ephemeral public key, because its payload is empty and no
// key exists yet to add a tag.
constexpr std::string_view kMsg1 =
    "e91cb54a921625d460fb12619c852bb40a21b4e55077827fd19a9bca6607cd5c";
// msg2 and msg3 embed the encrypted payloads, so they depend on kMuxersI and kMuxersR; changing
// those lists changes these expected bytes.
constexpr std::string_view kMsg2 =
    "83b5a6ba9c40fbdba070e69b84ff3d88191fba6b8c604849de918e5a5743ef3ca9d1a673f0c595821f5a97f147"
    "0cd6e39ae60f084bdc3df3771d0154a1553cacbbf81f5a119f971e578a6d9a2e256fccf6ee189dca5d1f414673"
    "520dd3c9914fe222ab11f971f735802cc7d004bec7c33baae5b4abc71881605321954e80dfee3659b54cca8495"
    "93ec89264e735251c5f419eaa9f89fbe466a9bb9c4eb68885c8ca6e34603220d8a1ba209e4add52fb49cec6af0"
    "71195f8b02daf8e9ca49e7caace065a4bb0e670832d39c90e8aefcd99cac2f85fbd3550e36c6a0647563998228"
    "390248ea07";
constexpr std::string_view kMsg3 =
    "0f4028e303a90b0eb2d45ffd55881714f5fd9386f893aa723d9f2faf7f176975855e87c9ebce4e8b2da38ff97e"
    "e4d095676cde07a6a16d5c8fc3783432fd95d76f0d2d97bca5a32eb4a3c056b21c57e9d7538687428fb675bbc5"
    "e55ced0aa128a09760be47169e603b844099f69b7e582de8c6c7e8e8ed0a41598a158723f3e245cdb975c057d9"
    "f160549b697ec0c2c36a39a06d44146ee3219c73742b6b2279145d8ec6972e7f4d77a0012c72d73a9a5f479a00"
    "f444603a";
// Transport messages: initiator "hello" then "world", responder "hi".
constexpr std::string_view kHello = "934060ed7994f4178455fcc89ca942b4ef5f11ffa3";
// Each transport message is the plaintext length plus 16 tag bytes. kHello and kWorld use the
// initiator's send nonces 0 and 1, and kHi uses the responder's send nonce 0.
constexpr std::string_view kWorld = "fb3a05e35c75d4500b76bc296ebbdeb1593ae1b5e3";
constexpr std::string_view kHi = "ca75610b3b037a9b99ba925cc67ca2f67c66";

// These muxer lists are inputs to the fixed transcript above, sent in the payloads of msg3 and
// msg2 respectively.
const std::vector<std::string> kMuxersI = {"/yamux/1.0.0"};
const std::vector<std::string> kMuxersR = {"/yamux/1.0.0", "/mplex/6.7.0"};

TEST(NoiseHandshake, MatchesIndependentTranscript) {
    const auto id_i = identity_from_hex(kIdentityI);
    const auto id_r = identity_from_hex(kIdentityR);
    auto ini =
        HandshakeTestAccess::make(true, id_i, kMuxersI, from_hex(kStaticI), from_hex(kEphemeralI));
    auto resp =
        HandshakeTestAccess::make(false, id_r, kMuxersR, from_hex(kStaticR), from_hex(kEphemeralR));
    // A mismatch in any one message points to the step where the two implementations diverge,
    // since each message depends on everything hashed before it.
    const Messages m = run(ini, resp);
    EXPECT_EQ(to_hex(m.msg1), kMsg1);
    EXPECT_EQ(to_hex(m.msg2), kMsg2);
    EXPECT_EQ(to_hex(m.msg3), kMsg3);
    ASSERT_TRUE(ini.complete() && resp.complete());

    // Both sides are complete, so split succeeds exactly once for each.
    auto ti = split_ok(ini);
    auto tr = split_ok(resp);
    EXPECT_EQ(to_hex(encrypt_ok(ti.send, as_bytes("hello"))), kHello);
    EXPECT_EQ(to_hex(encrypt_ok(ti.send, as_bytes("world"))), kWorld);
    EXPECT_EQ(to_hex(encrypt_ok(tr.send, as_bytes("hi"))), kHi);
    // The responder's receive nonce advances by one per message, so these must be decrypted in the
    // order they were sent: hello with 0, world with 1.
    for (auto [hex, text] : {std::pair{kHello, "hello"}, std::pair{kWorld, "world"}}) {
        auto plain = decrypt_copy(tr.recv, from_hex(hex));
        ASSERT_TRUE(plain) << plain.error().chain();
        EXPECT_EQ(as_chars(*plain), text);
    }
    auto hi = decrypt_copy(ti.recv, from_hex(kHi));
    ASSERT_TRUE(hi) << hi.error().chain();
    EXPECT_EQ(as_chars(*hi), "hi");
}

TEST(NoiseHandshake, BothSidesLearnPeerIdAndMuxers) {
    struct Case {
        std::vector<std::string> ini, resp;
    };
    // Covers both lists empty, only one side empty, and an empty-string muxer. The empty string
    // must come back as a one-element list rather than vanish.
    const Case cases[] = {
        {{"/yamux/1.0.0"}, {"/yamux/1.0.0", "/mplex/6.7.0"}},
        {{}, {}},
        {{"/yamux/1.0.0"}, {}},
        {{""}, {"/a", "/b", "/c"}},
    };
    for (const auto& c : cases) {
        const auto id_i = Ed25519Keypair::generate();
        const auto id_r = Ed25519Keypair::generate();
        auto ini = Handshake::initiator(id_i, c.ini);
        auto resp = Handshake::responder(id_r, c.resp);
        EXPECT_TRUE(ini.is_initiator());
        EXPECT_FALSE(resp.is_initiator());

        EXPECT_TRUE(ini.wants_write() && resp.wants_read());
        const Bytes msg1 = write_ok(ini);
        // With no payload and no cipher key yet, msg1 carries nothing but the ephemeral key.
        EXPECT_EQ(msg1.size(), 32u);
        EXPECT_FALSE(ini.remote_peer());
        read_ok(resp, msg1);
        EXPECT_TRUE(resp.wants_write() && ini.wants_read());
        // The responder's payload travels in msg2, and the initiator verifies its signature while
        // reading it.
        read_ok(ini, write_ok(resp));
        // The initiator knows the responder after msg2, before it finishes.
        ASSERT_TRUE(ini.remote_peer());
        EXPECT_EQ(*ini.remote_peer(), PeerId::from_public_key(id_r.public_key()));
        EXPECT_FALSE(ini.complete());
        // The initiator's identity arrives only in msg3, so the responder can't know it yet.
        EXPECT_FALSE(resp.remote_peer());
        read_ok(resp, write_ok(ini));

        ASSERT_TRUE(ini.complete() && resp.complete());
        EXPECT_FALSE(ini.wants_write() || ini.wants_read());
        ASSERT_TRUE(resp.remote_peer());
        EXPECT_EQ(*resp.remote_peer(), PeerId::from_public_key(id_i.public_key()));
        EXPECT_EQ(ini.remote_payload().stream_muxers, c.resp);
        EXPECT_EQ(resp.remote_payload().stream_muxers, c.ini);
        // The payload carries the identity key in the protobuf form that encode_public_key_proto
        // produces, not as raw key bytes.
        EXPECT_EQ(ini.remote_payload().identity_key, encode_public_key_proto(id_r.public_key()));
    }
}

TEST(NoiseTransport, CiphersInteroperateAcrossManyMessages) {
    const auto id_i = Ed25519Keypair::generate();
    const auto id_r = Ed25519Keypair::generate();
    auto ini = Handshake::initiator(id_i);
    auto resp = Handshake::responder(id_r);
    run(ini, resp);
    auto ti = split_ok(ini);
    auto tr = split_ok(resp);

    // Sizes cover empty, one byte, values around the 16-byte tag size, and the largest allowed
    // plaintext, whose message is exactly kMaxMessage.
    const std::size_t sizes[] = {0, 1, 15, 16, 17, 1000, kMaxPlaintext};
    for (std::uint64_t n = 0; n < 500; ++n) {
        Bytes plain(sizes[n % std::size(sizes)]);
        // Gives each message a distinct byte pattern, truncated to 8 bits, so a mix-up between
        // messages would show.
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<std::uint8_t>(i * 7 + n);
        // Alternate directions, sometimes several messages in a row.
        auto [send, recv] =
            (n / 3) % 2 == 0 ? std::tie(ti.send, tr.recv) : std::tie(tr.send, ti.recv);
        // (n / 3) % 2 switches direction every three messages: n = 0..2 go from initiator to
        // responder, n = 3..5 go back, and so on.
        const Bytes wire = encrypt_ok(send, plain);
        ASSERT_EQ(wire.size(), plain.size() + kTagSize);
        ASSERT_LE(wire.size(), kMaxMessage);
        auto back = decrypt_copy(recv, wire);
        ASSERT_TRUE(back) << "message " << n << ": " << back.error().chain();
        ASSERT_EQ(*back, plain) << "message " << n;
    }
    // Each successful decrypt moves the receiver on by one nonce. After 500 lossless messages each
    // receiver therefore matches its sender, and the two send counters add up to 500.
    EXPECT_EQ(ti.send.nonce(), tr.recv.nonce());
    EXPECT_EQ(tr.send.nonce(), ti.recv.nonce());
    EXPECT_EQ(ti.send.nonce() + tr.send.nonce(), 500u);

    // The two directions use different keys: a message can't be reflected back.
    const Bytes own = encrypt_ok(ti.send, as_bytes("to responder"));
    // Split gives the initiator different send and receive keys, so its own message fails
    // authentication on its receive side.
    EXPECT_FALSE(decrypt_copy(ti.recv, own));
}

TEST(NoiseTransport, RejectsModifiedReplayedAndReorderedMessages) {
    const auto id_i = Ed25519Keypair::generate();
    const auto id_r = Ed25519Keypair::generate();
    auto ini = Handshake::initiator(id_i);
    auto resp = Handshake::responder(id_r);
    run(ini, resp);
    auto ti = split_ok(ini);
    auto tr = split_ok(resp);

    const Bytes first = encrypt_ok(ti.send, as_bytes("first message"));
    // Flipping the low bit of any byte, whether in the ciphertext or the tag, must break
    // authentication.
    for (std::size_t i = 0; i < first.size(); ++i) {
        Bytes bad = first;
        bad[i] ^= 0x01;
        EXPECT_FALSE(decrypt_copy(tr.recv, bad)) << "byte " << i;
    }
    // One byte short or one byte long also fails, since the tag is taken from the last 16 bytes.
    Bytes truncated(first.begin(), first.end() - 1);
    EXPECT_FALSE(decrypt_copy(tr.recv, truncated));
    Bytes extended = first;
    extended.push_back(0);
    EXPECT_FALSE(decrypt_copy(tr.recv, extended));
    // Failures don't advance the nonce: the genuine message still decrypts.
    EXPECT_EQ(tr.recv.nonce(), 0u);
    // All the failed attempts above left the nonce at 0, so the untouched message still
    // authenticates.
    auto ok = decrypt_copy(tr.recv, first);
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(as_chars(*ok), "first message");

    // After the success the receiver expects nonce 1, so replaying the message sealed with nonce 0
    // fails.
    EXPECT_FALSE(decrypt_copy(tr.recv, first)) << "replay accepted";

    const Bytes second = encrypt_ok(ti.send, as_bytes("second"));
    const Bytes third = encrypt_ok(ti.send, as_bytes("third"));
    // third was sealed with nonce 2 while the receiver expects 1. That failure leaves the nonce at
    // 1, so second and then third still decrypt.
    EXPECT_FALSE(decrypt_copy(tr.recv, third)) << "reordering accepted";
    EXPECT_TRUE(decrypt_copy(tr.recv, second));
    EXPECT_TRUE(decrypt_copy(tr.recv, third));
}

TEST(NoiseTransport, SizeLimitsMissingKeyAndNonceExhaustion) {
    // A fixed key shared by separately built senders and receivers, so these checks need no
    // handshake.
    std::array<std::uint8_t, 32> key{};
    key[0] = 42;
    {
        CipherState send(key);
        Bytes out = {1, 2, 3};
        // One byte over kMaxPlaintext is refused before anything is appended and without spending
        // a nonce.
        EXPECT_FALSE(send.encrypt(Bytes(kMaxPlaintext + 1), out));
        EXPECT_EQ(out, (Bytes{1, 2, 3})) << "output touched by a failed encrypt";
        EXPECT_EQ(send.nonce(), 0u);
        // encrypt appends after what is already there.
        ASSERT_TRUE(send.encrypt(as_bytes("x"), out));
        EXPECT_EQ(out.size(), 3 + 1 + kTagSize);
        CipherState recv(key);
        // Skips the three preloaded bytes, leaving exactly the 1 + kTagSize bytes of the message.
        Bytes wire(out.begin() + 3, out.end());
        ASSERT_TRUE(recv.decrypt_in_place(wire));
        EXPECT_EQ(wire[0], 'x');
    }
    {
        CipherState recv(key);
        Bytes huge(kMaxMessage + 1);
        // kMaxMessage + 1 bytes is more than the 16-bit length prefix can carry. The loop then
        // tries 0 to 15 bytes, which are too short to hold a tag.
        EXPECT_FALSE(recv.decrypt_in_place(huge));
        for (std::size_t n = 0; n < kTagSize; ++n) {
            Bytes tiny(n);
            EXPECT_FALSE(recv.decrypt_in_place(tiny)) << n;
        }
    }
    {
        // The counter value 2^64-1 is reserved: 2^64-2 is the last usable one.
        const std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 1;
        // Both ends start at nonce 2^64-2. One message succeeds; after it the sender sits on the
        // reserved value and refuses, leaving `more` empty.
        CipherState send(key, last);
        CipherState recv(key, last);
        const Bytes wire = encrypt_ok(send, as_bytes("last"));
        Bytes more;
        EXPECT_FALSE(send.encrypt(as_bytes("one too many"), more));
        EXPECT_TRUE(more.empty());
        auto plain = decrypt_copy(recv, wire);
        ASSERT_TRUE(plain) << plain.error().chain();
        EXPECT_EQ(as_chars(*plain), "last");
        // The receiver has also reached 2^64-1 now, so even the same wire bytes fail.
        EXPECT_FALSE(decrypt_copy(recv, wire));
        // Even a genuine message made with the reserved counter is refused.
        std::array<std::uint8_t, 12> nonce{};
        // The 12-byte ChaCha20-Poly1305 nonce is four zero bytes followed by the 64-bit counter in
        // little-endian. Filling bytes 4 to 11 with 0xff therefore encodes the counter 2^64-1.
        std::fill(nonce.begin() + 4, nonce.end(), 0xff);
        Bytes forged(4 + kTagSize);
        // libsodium seals the 4 bytes of "late" with no associated data into forged, giving 4
        // ciphertext bytes plus the 16-byte tag. A CipherState started at the reserved counter
        // must still refuse it.
        crypto_aead_chacha20poly1305_ietf_encrypt(forged.data(), nullptr, as_bytes("late").data(),
                                                  4, nullptr, 0, nullptr, nonce.data(), key.data());
        CipherState reserved(key, std::numeric_limits<std::uint64_t>::max());
        EXPECT_FALSE(decrypt_copy(reserved, forged));
    }
    {
        // A default CipherState has no key. Its encrypt must fail and must not copy the plaintext
        // into out.
        CipherState none;
        Bytes out;
        EXPECT_FALSE(none.encrypt(as_bytes("plain"), out));
        EXPECT_TRUE(out.empty()) << "a keyless cipher must not pass plaintext through";
        CipherState keyed(key);
        // Moving transfers the key. The source is left keyless and then fails just like a default
        // state.
        CipherState moved = std::move(keyed);
        EXPECT_TRUE(moved.has_key());
        EXPECT_FALSE(keyed.has_key());  // NOLINT(bugprone-use-after-move)
        EXPECT_FALSE(keyed.encrypt(as_bytes("plain"), out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(NoiseHandshake, TamperedOrTruncatedMessagesFail) {
    const auto id_i = Ed25519Keypair::generate();
    const auto id_r = Ed25519Keypair::generate();
    using Damage = std::function<void(Bytes&)>;
    // Damages msg1 or msg2 and reports whether the handshake broke down
    // before the initiator accepted the responder. The responder can't check
    // msg1, but msg1 is hashed into every later key, so the initiator's read
    // of msg2 fails.
    const auto caught_by_msg2 = [&](bool damage_msg1, const Damage& damage) {
        // Each call builds a fresh pair of sides, so damage from one case can't carry into the
        // next.
        auto ini = Handshake::initiator(id_i, {"/yamux/1.0.0"});
        auto resp = Handshake::responder(id_r, {"/yamux/1.0.0"});
        Bytes msg1 = write_ok(ini);
        if (damage_msg1) {
            damage(msg1);
            // The responder may refuse a damaged msg1 outright, for example one of the wrong
            // length; that already counts as caught.
            if (!resp.read_message(msg1)) return true;
        } else {
            read_ok(resp, msg1);
        }
        auto msg2 = resp.write_message();
        // A damaged msg1 can also make the responder's own write fail, for instance when the
        // changed ephemeral key gives an all-zero DH result. If msg1 was left intact, this must
        // not happen.
        if (!msg2) {
            EXPECT_TRUE(damage_msg1) << msg2.error().chain();
            return damage_msg1;
        }
        if (!damage_msg1) damage(*msg2);
        // A case counts as caught only if the initiator refuses msg2, has moved to failed, and
        // keeps no verified peer.
        return !ini.read_message(*msg2) && ini.failed() && !ini.remote_peer();
    };
    const auto caught_by_msg3 = [&](const Damage& damage) {
        auto ini = Handshake::initiator(id_i, {"/yamux/1.0.0"});
        auto resp = Handshake::responder(id_r, {"/yamux/1.0.0"});
        read_ok(resp, write_ok(ini));
        read_ok(ini, write_ok(resp));
        Bytes msg3 = write_ok(ini);
        damage(msg3);
        // On a damaged msg3 the responder must refuse it, be failed, hold no peer, and hand out no
        // ciphers.
        return !resp.read_message(msg3) && resp.failed() && !resp.remote_peer() && !resp.split();
    };

    // Sizes of msg2 and msg3 depend on the payload; measure them once.
    std::size_t len2, len3;
    {
        // A clean run with the same muxer lists gives the lengths of msg2 and msg3 that the damage
        // loops below walk over.
        auto ini = Handshake::initiator(id_i, {"/yamux/1.0.0"});
        auto resp = Handshake::responder(id_r, {"/yamux/1.0.0"});
        const Messages m = run(ini, resp);
        len2 = m.msg2.size();
        len3 = m.msg3.size();
    }
    for (std::size_t i = 0; i < 32; ++i) {
        // 0x80 flips the top bit of each byte of the ephemeral key. X25519 ignores the top bit of
        // the last byte, so at byte 31 only the transcript hash, not the DH result, can catch the
        // change.
        EXPECT_TRUE(caught_by_msg2(true, [i](Bytes& m) { m[i] ^= 0x80; })) << "msg1 byte " << i;
    }
    // An extra trailing byte or a 31-byte msg1 must also be noticed by one side or the other.
    EXPECT_TRUE(caught_by_msg2(true, [](Bytes& m) { m.push_back(0); })) << "msg1 with payload";
    EXPECT_TRUE(caught_by_msg2(true, [](Bytes& m) { m.pop_back(); })) << "msg1 truncated";
    for (std::size_t i = 0; i < len2; ++i) {
        EXPECT_TRUE(caught_by_msg2(false, [i](Bytes& m) { m[i] ^= 0x01; })) << "msg2 byte " << i;
    }
    for (std::size_t keep : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{95},
                             std::size_t{96}, len2 - 1}) {
        // 32 ends the ephemeral key. 96 is that key plus the 48-byte encrypted static key plus one
        // bare 16-byte tag, which is the size of msg2 with an empty payload. Each of these is
        // tried along with the length one byte short of it.
        EXPECT_TRUE(caught_by_msg2(false, [keep](Bytes& m) { m.resize(keep); }))
            << "msg2 cut to " << keep;
    }
    EXPECT_TRUE(caught_by_msg2(false, [](Bytes& m) { m.push_back(0); })) << "msg2 extended";

    for (std::size_t i = 0; i < len3; ++i) {
        EXPECT_TRUE(caught_by_msg3([i](Bytes& m) { m[i] ^= 0x01; })) << "msg3 byte " << i;
    }
    for (std::size_t keep : {std::size_t{0}, std::size_t{47}, std::size_t{48}, std::size_t{63},
                             std::size_t{64}, len3 - 1}) {
        // 48 bytes is the encrypted static key alone, and 64 adds one bare tag, the size of msg3
        // with an empty payload. The lengths one byte short of each are tried too.
        EXPECT_TRUE(caught_by_msg3([keep](Bytes& m) { m.resize(keep); })) << "msg3 cut to " << keep;
    }
    EXPECT_TRUE(caught_by_msg3([](Bytes& m) { m.push_back(0); })) << "msg3 extended";
}

// A peer whose payload is replaced by `make(static_public)`; the other side
// must refuse it whichever role the bad peer plays.
TEST(NoiseHandshake, RejectsBadRemotePayloads) {
    // The honest side must reject, the liar sends the forged payload, and other is used only to
    // sign for a key it doesn't own.
    const auto honest = Ed25519Keypair::generate();
    const auto liar = Ed25519Keypair::generate();
    const auto other = Ed25519Keypair::generate();
    // Follows the libp2p rule that the identity key signs the text prefix followed by the 32-byte
    // static public key.
    const auto sign = [](const Ed25519Keypair& k, BytesView static_pub) {
        const BytesView prefix = as_bytes("noise-libp2p-static-key:");
        Bytes data(prefix.begin(), prefix.end());
        data.insert(data.end(), static_pub.begin(), static_pub.end());
        const auto sig = k.sign(data);
        return Bytes(sig.begin(), sig.end());
    };
    using Maker = std::function<Bytes(BytesView static_pub)>;
    struct Case {
        const char* name;
        Maker make;
    };
    const Case cases[] = {
        {"signed by a different identity",
         [&](BytesView s) {
             return encode_payload(
                 {encode_public_key_proto(liar.public_key()), sign(other, s), {}});
         }},
        {"signature over another static key",
         [&](BytesView) {
             std::array<std::uint8_t, 32> wrong{};
             wrong.fill(9);
             return encode_payload(
                 {encode_public_key_proto(liar.public_key()), sign(liar, wrong), {}});
         }},
        {"signature without the prefix",
         [&](BytesView s) {
             const auto sig = liar.sign(s);
             return encode_payload(
                 {encode_public_key_proto(liar.public_key()), Bytes(sig.begin(), sig.end()), {}});
         }},
        {"missing signature",
         [&](BytesView) {
             return encode_payload(
                 {encode_public_key_proto(liar.public_key()), {}, {"/yamux/1.0.0"}});
         }},
        {"truncated signature",
         [&](BytesView s) {
             Bytes sig = sign(liar, s);
             sig.pop_back();
             return encode_payload({encode_public_key_proto(liar.public_key()), sig, {}});
         }},
        {"missing identity key",
         [&](BytesView s) {
             return encode_payload({{}, sign(liar, s), {}});
         }},
        {"secp256k1 identity key",
         [&](BytesView s) {
             // A non-Ed25519 identity key paired with a valid signature from liar must still be
             // refused.
             Bytes key = {0x08, 0x02, 0x12, 0x21, 0x02};
             key.resize(key.size() + 32, 0x55);
             return encode_payload({key, sign(liar, s), {}});
         }},
        {"Ed25519 key of the wrong length",
         [&](BytesView s) {
             Bytes key = encode_public_key_proto(liar.public_key());
             key[3] = 31;
             key.pop_back();
             return encode_payload({key, sign(liar, s), {}});
         }},
        {"malformed protobuf",
         [](BytesView) {
             return Bytes{0x0a, 0x40, 0x01};
         }},
        {"empty payload", [](BytesView) { return Bytes{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {  // Bad responder: the initiator refuses msg2.
            auto ini = Handshake::initiator(honest);
            auto resp = Handshake::responder(liar);
            // The swap happens before msg2 is written, so the responder encrypts the bad payload
            // under the correct keys. The message itself authenticates, and only the payload check
            // can reject it.
            HandshakeTestAccess::set_local_payload(
                resp, c.make(HandshakeTestAccess::static_public(resp)));
            read_ok(resp, write_ok(ini));
            const Bytes msg2 = write_ok(resp);
            auto r = ini.read_message(msg2);
            EXPECT_FALSE(r);
            EXPECT_TRUE(ini.failed());
            EXPECT_FALSE(ini.remote_peer());
            // A failed handshake resets the remote payload to the empty default and refuses any
            // further write.
            EXPECT_EQ(ini.remote_payload(), HandshakePayload{});
            EXPECT_FALSE(ini.write_message());
        }
        {  // Bad initiator: the responder refuses msg3.
            auto ini = Handshake::initiator(liar);
            auto resp = Handshake::responder(honest);
            // Here the liar is the initiator, so the forged payload travels in msg3 and msg1 and
            // msg2 go through normally.
            HandshakeTestAccess::set_local_payload(ini,
                                                   c.make(HandshakeTestAccess::static_public(ini)));
            read_ok(resp, write_ok(ini));
            read_ok(ini, write_ok(resp));
            const Bytes msg3 = write_ok(ini);
            EXPECT_FALSE(resp.read_message(msg3));
            EXPECT_TRUE(resp.failed());
            EXPECT_FALSE(resp.complete());
            EXPECT_FALSE(resp.remote_peer());
            // A responder that rejected msg3 never completes, so split has no ciphers to give.
            EXPECT_FALSE(resp.split());
        }
    }
}

TEST(NoiseHandshake, CallsOutOfOrderFailForGood) {
    const auto id_i = Ed25519Keypair::generate();
    const auto id_r = Ed25519Keypair::generate();
    {  // Reading before writing, writing before reading.
        auto ini = Handshake::initiator(id_i);
        // The initiator's first step is a write, so any read fails and the failure sticks.
        EXPECT_FALSE(ini.read_message(Bytes(32, 1)));
        EXPECT_TRUE(ini.failed());
        EXPECT_FALSE(ini.write_message()) << "a failed handshake must stay failed";

        auto resp = Handshake::responder(id_r);
        EXPECT_FALSE(resp.write_message());
        EXPECT_TRUE(resp.failed());
        EXPECT_FALSE(resp.read_message(Bytes(32, 1)));
    }
    {  // The same step twice.
        auto ini = Handshake::initiator(id_i);
        auto resp = Handshake::responder(id_r);
        const Bytes msg1 = write_ok(ini);
        EXPECT_FALSE(ini.write_message());
        read_ok(resp, msg1);
        // The responder now expects to write msg2, so reading msg1 a second time fails it.
        EXPECT_FALSE(resp.read_message(msg1));
        EXPECT_TRUE(ini.failed() && resp.failed());
    }
    {  // Split once, and not before completion; no more messages after it.
        auto ini = Handshake::initiator(id_i);
        auto resp = Handshake::responder(id_r);
        // An early split is refused without failing the handshake, unlike an out-of-order message.
        EXPECT_FALSE(ini.split());
        const Bytes msg1 = write_ok(ini);
        read_ok(resp, msg1);
        const Bytes msg2 = write_ok(resp);
        read_ok(ini, msg2);
        EXPECT_FALSE(ini.split()) << "split before msg3";
        EXPECT_FALSE(ini.failed()) << "an early split does not break the handshake";
        const Bytes msg3 = write_ok(ini);
        read_ok(resp, msg3);
        EXPECT_TRUE(ini.complete() && resp.complete());
        // After completion a stray read or write is refused, but the state stays complete, as the
        // next check confirms.
        EXPECT_FALSE(resp.read_message(msg3));
        EXPECT_FALSE(ini.write_message());
        // A stray call after completion is refused but keeps the result.
        EXPECT_TRUE(ini.complete() && resp.complete());
        EXPECT_TRUE(ini.split());
        EXPECT_TRUE(resp.split());
        EXPECT_FALSE(resp.split()) << "ciphers handed out twice";
    }
    {  // A failure after the responder was verified drops what it sent.
        auto ini = Handshake::initiator(id_i);
        auto resp = Handshake::responder(id_r, {"/yamux/1.0.0"});
        read_ok(resp, write_ok(ini));
        const Bytes msg2 = write_ok(resp);
        read_ok(ini, msg2);
        ASSERT_TRUE(ini.remote_peer());
        // Reading msg2 again is out of order and fails the handshake. That also drops the peer and
        // payload the first read had verified.
        EXPECT_FALSE(ini.read_message(msg2));
        EXPECT_TRUE(ini.failed());
        EXPECT_FALSE(ini.remote_peer());
        EXPECT_EQ(ini.remote_payload(), HandshakePayload{});
    }
    {  // After a bad msg2 the genuine one is refused too.
        auto ini = Handshake::initiator(id_i);
        auto resp = Handshake::responder(id_r);
        read_ok(resp, write_ok(ini));
        const Bytes msg2 = write_ok(resp);
        Bytes bad = msg2;
        bad.back() ^= 1;
        EXPECT_FALSE(ini.read_message(bad));
        // The failure from the damaged copy is permanent, so the genuine msg2 is refused as well.
        EXPECT_FALSE(ini.read_message(msg2));
    }
    {  // A moved-from handshake is failed; the target carries on.
        auto ini = Handshake::initiator(id_i);
        auto resp = Handshake::responder(id_r);
        read_ok(resp, write_ok(ini));
        // Progress's move leaves resp failed, while moved carries on from the step resp had
        // reached, the write of msg2.
        Handshake moved = std::move(resp);
        EXPECT_TRUE(resp.failed());  // NOLINT(bugprone-use-after-move)
        EXPECT_FALSE(resp.write_message());
        read_ok(ini, write_ok(moved));
        read_ok(moved, write_ok(ini));
        EXPECT_TRUE(moved.complete());
    }
}

TEST(NoiseHandshake, MessageSizeLimits) {
    const auto id_i = Ed25519Keypair::generate();
    const auto id_r = Ed25519Keypair::generate();
    {
        auto resp = Handshake::responder(id_r);
        // 65536 bytes exceeds any Noise message, and 31 bytes is too short for the ephemeral key.
        EXPECT_FALSE(resp.read_message(Bytes(kMaxMessage + 1, 0x09)));
        auto resp2 = Handshake::responder(id_r);
        EXPECT_FALSE(resp2.read_message(Bytes(31, 0x09)));
    }
    // A responder payload that makes msg2 exactly kMaxMessage bytes is
    // accepted; one byte more can't be sent.
    const auto payload_size = [&](std::size_t muxer_len) {
        // An all-zero 64-byte signature has the real size, which is all the size computation
        // needs.
        std::array<std::uint8_t, 64> sig{};
        return encode_payload({encode_public_key_proto(id_r.public_key()),
                               Bytes(sig.begin(), sig.end()),
                               {std::string(muxer_len, 'm')}})
            .size();
    };
    // msg2 holds the 32-byte ephemeral key, the 48-byte encrypted static key, and the payload plus
    // its 16-byte tag. That leaves 65535 - 96 = 65439 bytes for the payload.
    const std::size_t max_payload = kMaxMessage - 32 - 48 - 16;
    // The gap measured at a 60000-byte muxer is added to its length. This assumes the protobuf
    // length fields keep the same width in this range, which the ASSERT below confirms.
    const std::size_t muxer_len = 60000 + (max_payload - payload_size(60000));
    ASSERT_EQ(payload_size(muxer_len), max_payload);
    {
        auto ini = Handshake::initiator(id_i);
        auto resp = Handshake::responder(id_r, {std::string(muxer_len, 'm')});
        read_ok(resp, write_ok(ini));
        const Bytes msg2 = write_ok(resp);
        EXPECT_EQ(msg2.size(), kMaxMessage);
        read_ok(ini, msg2);
        ASSERT_EQ(ini.remote_payload().stream_muxers.size(), 1u);
        EXPECT_EQ(ini.remote_payload().stream_muxers[0].size(), muxer_len);
    }
    {
        auto ini = Handshake::initiator(id_i);
        auto resp = Handshake::responder(id_r, {std::string(muxer_len + 1, 'm')});
        read_ok(resp, write_ok(ini));
        // One more muxer byte makes msg2 65536 bytes, which no length prefix can carry, so the
        // responder refuses to write it.
        EXPECT_FALSE(resp.write_message());
        // The initiator's own payload goes in msg3, but an oversized one is
        // refused at the first write instead of after the remote answered.
        auto big = Handshake::initiator(id_i, {std::string(muxer_len + 1, 'm')});
        EXPECT_FALSE(big.write_message());
    }
}

TEST(NoiseHandshake, LowOrderEphemeralKeysAreRefused) {
    const auto id_i = Ed25519Keypair::generate();
    const auto id_r = Ed25519Keypair::generate();
    // Points of small order on Curve25519 give an all-zero shared secret.
    Bytes zero(32, 0);
    // The u-coordinates 0 and 1 are both such low-order points.
    Bytes one(32, 0);
    one[0] = 1;
    for (const Bytes& point : {zero, one}) {
        auto resp = Handshake::responder(id_r);
        // Reading msg1 only stores the remote ephemeral key. The ee DH happens when the responder
        // writes msg2, so that write is what must fail.
        read_ok(resp, point);
        EXPECT_FALSE(resp.write_message());

        auto ini = Handshake::initiator(id_i);
        write_ok(ini);
        Bytes msg2 = point;
        // Padded with zeros to 32 + 48 + 16 + 100 bytes, the shape of a msg2 with a 100-byte
        // payload. The initiator must still refuse it and fail.
        msg2.resize(32 + 48 + 16 + 100, 0);
        EXPECT_FALSE(ini.read_message(msg2));
        EXPECT_TRUE(ini.failed());
    }
}

TEST(NoisePayload, EncodeDecode) {
    // The empty-string muxer must survive the round trip, so a muxer is written even when it is
    // empty.
    const HandshakePayload full{{0x08, 0x01, 0x12, 0x01, 0x07}, {1, 2, 3}, {"/yamux/1.0.0", ""}};
    auto back = decode_payload(encode_payload(full));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, full);
    // Every field of a default payload is empty and left out, so nothing at all is written.
    EXPECT_TRUE(encode_payload({}).empty());

    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<HandshakePayload> expect;  // nullopt: must fail
    };
    const Case cases[] = {
        {"empty", {}, HandshakePayload{}},
        {"unknown fields of every wire type skipped",
         {0x1a, 0x01, 0xaa, 0x28, 0x05, 0x31, 1, 2, 3,    4,    5,
          6,    7,    8,    0x3d, 1,    2,    3, 4, 0x0a, 0x01, 0x07},
         HandshakePayload{{0x07}, {}, {}}},
        {"webtransport certhashes and unknown extension fields skipped",
         {0x22, 0x0b, 0x0a, 0x02, 0xbe, 0xef, 0x12, 0x01, 'y', 0x18, 0x01, 0x12, 0x00},
         HandshakePayload{{}, {}, {"y", ""}}},
        {"repeated extensions merge, repeated key keeps the last",
         {0x0a, 0x01, 0x01, 0x22, 0x03, 0x12, 0x01, 'a', 0x0a, 0x01, 0x02, 0x22, 0x03, 0x12, 0x01,
          'b'},
         HandshakePayload{{0x02}, {}, {"a", "b"}}},
        {"identity_key as varint", {0x08, 0x01}, std::nullopt},
        {"identity_sig as fixed32", {0x15, 1, 2, 3, 4}, std::nullopt},
        {"extensions as varint", {0x20, 0x01}, std::nullopt},
        {"stream_muxers as varint", {0x22, 0x02, 0x10, 0x01}, std::nullopt},
        {"truncated length", {0x0a, 0x05, 0x01}, std::nullopt},
        {"truncated extensions", {0x22, 0x03, 0x12, 0x05, 'a'}, std::nullopt},
        {"group wire type", {0x0b}, std::nullopt},
        {"field number zero", {0x02, 0x00}, std::nullopt},
    };
    // Cases with an expected payload must decode to exactly that value; cases without one must
    // fail.
    for (const auto& c : cases) {
        auto r = decode_payload(c.bytes);
        if (c.expect) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
            EXPECT_EQ(*r, *c.expect) << c.name;
        } else {
            EXPECT_FALSE(r) << c.name;
        }
    }
}

TEST(NoisePayload, MuxerCountIsBounded) {
    HandshakePayload p;
    // Exactly kMaxStreamMuxers (64) entries decode. One more is refused as malformed, even though
    // encode_payload writes it without complaint.
    p.stream_muxers.assign(kMaxStreamMuxers, "/m");
    auto ok = decode_payload(encode_payload(p));
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(ok->stream_muxers.size(), kMaxStreamMuxers);
    p.stream_muxers.push_back("/m");
    EXPECT_FALSE(decode_payload(encode_payload(p)));
}

TEST(NoiseHkdf, MatchesRfc5869TestCase3) {
    // RFC 5869 A.3: empty salt (HMAC pads it to the same key as 32 zero
    // bytes), empty info, 22 bytes of 0x0b; Noise's two outputs are T(1), T(2).
    const Bytes ck(32, 0);
    const Bytes ikm(22, 0x0b);
    const auto [o1, o2] = detail::hkdf2(ck, ikm);
    Bytes okm(o1.data(), o1.data() + 32);
    okm.insert(okm.end(), o2.data(), o2.data() + 32);
    // The two outputs give 64 bytes, while the reference output is 42 bytes long, so only that
    // prefix is compared.
    okm.resize(42);
    EXPECT_EQ(
        to_hex(okm),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
}  // namespace p2p::noise
