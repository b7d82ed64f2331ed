/*
 * Unit tests for the core encodings and keys. Base58 is checked against fixed vectors and by round
 * trips over many lengths and byte patterns, and varints by round trips and by rejected inputs.
 * Peer IDs are checked for their size, header bytes and text form from a fixed seed, and key pairs
 * for signing and their 64-byte form.
 */
#include <gtest/gtest.h>

#include "p2p/core/base58.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/core/varint.hpp"

namespace p2p {
namespace {

TEST(Base58, KnownVectors) {
    struct Case {
        std::string raw;
        std::string text;
    };
    // Each case pairs raw bytes with their base58 text, so the loop checks both directions. The
    // cases include the empty string and inputs with leading zero bytes, which appear as leading
    // '1' characters.
    const Case cases[] = {
        {"", ""},
        {"Hello World!", "2NEpo7TZRRrLZSi2U"},
        {std::string("\0\0\x01", 3), "112"},
        {std::string("\0", 1), "1"},
        {"\xff", "5Q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base58::encode(as_bytes(c.raw)), c.text);
        auto back = base58::decode(c.text);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(as_chars(*back)), c.raw);
    }
    // Characters outside the base58 alphabet, including multi-byte UTF-8, make decode fail rather
    // than be skipped.
    EXPECT_FALSE(base58::decode("0OIl"));
    EXPECT_FALSE(base58::decode("abc\xc3\xa9"));
}

// Encoding works in limbs of several digits and groups of bytes; decoding a
// digit at a time checks it on every length and group boundary, with and
// without leading zeros and with the largest bytes.
TEST(Base58, EncodingRoundTripsAtEveryLength) {
    // A fixed starting state keeps the pseudo-random bytes the same on every run, so a failing
    // length can be reproduced.
    std::uint32_t state = 12345;
    auto next = [&] { return state = state * 1103515245u + 12345u; };
    for (std::size_t length = 0; length <= 80; ++length) {
        for (int fill = 0; fill < 4; ++fill) {
            Bytes raw(length);
            for (std::size_t i = 0; i < length; ++i) {
                // Fill 0 uses only 0xff bytes, and the other fills take the high byte of each new
                // state.
                raw[i] = fill == 0 ? 0xff : static_cast<std::uint8_t>(next() >> 24);
            }
            // Fill 2 forces a single leading zero and fill 3 zeroes the first half, so both the
            // one-zero and the many-zero paths are covered.
            if (fill == 2 && length > 0) raw[0] = 0;
            if (fill == 3) std::fill(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length / 2), 0);
            const std::string text = base58::encode(raw);
            auto back = base58::decode(text);
            ASSERT_TRUE(back) << text;
            EXPECT_EQ(*back, raw) << "length " << length << " fill " << fill << ": " << text;
        }
    }
}

TEST(Varint, RoundTripAndRejects) {
    for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16383ull, 16384ull,
                            (1ull << 63) - 1}) {
        Bytes b;
        varint::append(b, v);
        varint::Decoded d;
        ASSERT_EQ(varint::decode(b, d), varint::DecodeStatus::ok);
        EXPECT_EQ(d.value, v);
        EXPECT_EQ(d.length, b.size());
    }
    varint::Decoded d;
    // A lone 0x80 has its continuation bit set with nothing after it, so more input could still
    // complete it. An empty buffer is incomplete for the same reason.
    EXPECT_EQ(varint::decode(Bytes{0x80}, d), varint::DecodeStatus::incomplete);
    EXPECT_EQ(varint::decode(Bytes{}, d), varint::DecodeStatus::incomplete);
    // 0x80 0x00 writes zero in two bytes instead of its one-byte shortest form, and it is rejected
    // as invalid rather than incomplete. Ten 0xff bytes never end within the accepted length.
    EXPECT_EQ(varint::decode(Bytes{0x80, 0x00}, d), varint::DecodeStatus::invalid);
    EXPECT_EQ(varint::decode(Bytes(10, 0xff), d), varint::DecodeStatus::invalid);
}

TEST(PeerId, Ed25519IdentityMultihash) {
    std::array<std::uint8_t, 32> seed{};
    auto kp = Ed25519Keypair::from_seed(seed);
    auto id = PeerId::from_public_key(kp.public_key());
    // 38 bytes are a 2-byte header (code 0x00, length 36) followed by the 36-byte protobuf key,
    // which is 4 header bytes plus the 32-byte key.
    ASSERT_EQ(id.bytes().size(), 38u);
    EXPECT_EQ(id.bytes()[0], 0x00);
    EXPECT_EQ(id.bytes()[1], 36);
    auto text = id.to_base58();
    EXPECT_EQ(text.size(), 52u);
    EXPECT_TRUE(text.starts_with("12D3KooW"));
    auto back = PeerId::from_base58(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id);
    ASSERT_TRUE(back->ed25519_public_key());
    EXPECT_EQ(*back->ed25519_public_key(), kp.public_key());
    EXPECT_FALSE(PeerId::from_base58("not-a-peer"));
    // This text is valid base58 but does not decode to a peer ID, so base58 validity alone is not
    // enough.
    EXPECT_FALSE(PeerId::from_base58("2NEpo7TZRRrLZSi2U"));
}

TEST(Keys, SignVerifyAndSixtyFourByteForm) {
    auto kp = Ed25519Keypair::generate();
    auto bytes = kp.to_bytes();
    auto again = Ed25519Keypair::from_bytes(bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), kp.public_key());
    auto sig = kp.sign(as_bytes("msg"));
    EXPECT_TRUE(ed25519_verify(kp.public_key(), as_bytes("msg"), sig));
    EXPECT_FALSE(ed25519_verify(kp.public_key(), as_bytes("msh"), sig));
    // Byte 40 lies in the public-key half (bytes 32 to 63), so from_bytes sees a public key that
    // does not match the seed.
    bytes[40] ^= 1;
    EXPECT_FALSE(Ed25519Keypair::from_bytes(bytes));
    EXPECT_FALSE(Ed25519Keypair::from_bytes(BytesView(bytes).first(63)));
}

}  // namespace
}  // namespace p2p
