// The libp2p Noise secure channel (protocol ID "/noise"): the XX handshake
// with X25519, ChaCha20-Poly1305 and SHA-256, and the transport ciphers it
// yields. Everything here is a pure state machine over byte buffers; the
// connection code does the socket work, including the 2-byte big-endian
// length prefix in front of every Noise message.
//
// Objects here are not thread-safe: each Handshake or CipherState belongs to
// one connection and is used from that connection's strand only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

// OpenSSL's cipher context; only the implementation includes OpenSSL.
struct evp_cipher_ctx_st;

namespace p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
// The largest Noise message on the wire (the length prefix is 16 bits).
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPlaintext = kMaxMessage - kTagSize;
inline constexpr std::size_t kKeySize = 32;

// The libp2p NoiseHandshakePayload:
//   1: identity_key (protobuf PublicKey)   2: identity_sig
//   4: extensions { 1: webtransport_certhashes (ignored), 2: stream_muxers }
struct HandshakePayload {
    Bytes identity_key;
    Bytes identity_sig;
    std::vector<std::string> stream_muxers;

    bool operator==(const HandshakePayload&) const = default;
};

// A peer may list at most this many stream muxers; more is a malformed payload.
inline constexpr std::size_t kMaxStreamMuxers = 64;

// Empty fields are left out; no extensions are written without muxers.
Bytes encode_payload(const HandshakePayload& payload);
// Unknown fields are skipped; wrong wire types for known fields, truncation
// and too many muxers are errors. Does not check the key or signature.
base::Result<HandshakePayload> decode_payload(BytesView bytes);

namespace detail {

// Fixed-size secret bytes, wiped when destroyed or moved from.
template <std::size_t N>
class Secret {
public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<const std::uint8_t, N> view() const { return bytes_; }
    void wipe();

private:
    std::array<std::uint8_t, N> bytes_{};
};

extern template class Secret<32>;

// HKDF as Noise uses it (RFC 5869 with the chaining key as salt and empty
// info), two 32-byte outputs. Declared here so tests can check it against
// published values.
std::pair<Secret<32>, Secret<32>> hkdf2(BytesView chaining_key, BytesView input_key_material);

}  // namespace detail

// One direction of a Noise channel: a ChaCha20-Poly1305 key and a 64-bit
// message counter used as the nonce. Each message consumes one nonce; the
// counter value 2^64-1 is never used, so the last message ever is number
// 2^64-2 and everything after it fails (the connection must then close).
// Move-only; the key is wiped on destruction and on move.
class CipherState {
public:
    // A state without key: every operation fails.
    CipherState() = default;
    // Noise's InitializeKey followed by SetNonce.
    explicit CipherState(std::span<const std::uint8_t, kKeySize> key, std::uint64_t nonce = 0);

    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
    ~CipherState() = default;

    bool has_key() const { return has_key_; }
    std::uint64_t nonce() const { return nonce_; }

    // Appends ciphertext || tag (plaintext.size() + kTagSize bytes) to `out`.
    // `plaintext` must not point into `out`. Fails without a key, for more
    // than kMaxPlaintext bytes, or when the nonces are used up; `out` is then
    // unchanged.
    base::Result<void> encrypt(BytesView plaintext, Bytes& out);
    // Authenticates and decrypts one transport message (ciphertext || tag) in
    // place and returns the plaintext length; the plaintext is the front of
    // `message`. On failure the nonce does not advance and the message must
    // be discarded.
    base::Result<std::size_t> decrypt_in_place(std::span<std::uint8_t> message);

private:
    friend class Handshake;
    base::Result<void> encrypt_with_ad(BytesView ad, BytesView plaintext, Bytes& out);
    base::Result<std::size_t> decrypt_with_ad(BytesView ad, std::span<std::uint8_t> message);

    // The AEAD context, keyed on first use and kept for the life of the
    // state, so a message only sets its nonce.
    struct ContextFree {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    evp_cipher_ctx_st* context();

    detail::Secret<kKeySize> key_;
    std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx_;
    std::uint64_t nonce_ = 0;
    bool has_key_ = false;
};

// What a finished handshake leaves: one cipher per direction.
struct TransportCiphers {
    CipherState send;
    CipherState recv;
};

// The XX handshake for one connection. Each side makes a fresh X25519 static
// key and signs it with its Ed25519 identity inside the handshake payload;
// reading the remote payload checks that signature against the remote static
// key and yields the remote PeerId.
//
//   initiator                              responder
//   write_e ------------ msg1: e ----------> read_e
//   read_ee_s_es <--- msg2: e,ee,s,es ------ write_ee_s_es
//                     + responder payload
//   write_s_se ------ msg3: s,se ----------> read_s_se
//                     + initiator payload
//   complete                                complete
//
// Any error, including a call in the wrong order, moves the handshake to
// `failed` for good: later calls fail too and the remote payload is dropped.
// Once `complete`, further write/read calls are refused without changing it.
// Move-only; secrets are wiped on destruction, and a moved-from handshake is
// failed.
class Handshake {
public:
    static Handshake initiator(const Ed25519Keypair& identity,
                               std::vector<std::string> stream_muxers = {});
    static Handshake responder(const Ed25519Keypair& identity,
                               std::vector<std::string> stream_muxers = {});

    Handshake(Handshake&&) noexcept = default;
    Handshake& operator=(Handshake&&) noexcept = default;
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;
    ~Handshake() = default;

    bool is_initiator() const { return initiator_; }
    // True when the next step is write_message().
    bool wants_write() const;
    // True when the next step is read_message().
    bool wants_read() const;
    bool complete() const { return step_.value == Step::complete; }
    bool failed() const { return step_.value == Step::failed; }

    // The next outgoing handshake message, without length prefix.
    base::Result<Bytes> write_message();
    // The remote's next handshake message, without length prefix.
    base::Result<void> read_message(BytesView message);

    // Set once the remote payload's signature is verified (after msg2 for the
    // initiator, msg3 for the responder); cleared if the handshake fails.
    const std::optional<PeerId>& remote_peer() const { return remote_peer_; }
    const HandshakePayload& remote_payload() const { return remote_payload_; }

    // The transport ciphers, once complete(); can be taken only once. The
    // initiator sends with the first key of Noise's Split(), the responder
    // with the second.
    base::Result<TransportCiphers> split();

private:
    // Defined only by the unit tests and the fuzz target.
    friend struct HandshakeTestAccess;

    enum class Step : std::uint8_t {
        write_e,
        read_e,
        write_ee_s_es,
        read_ee_s_es,
        write_s_se,
        read_s_se,
        complete,
        failed,
    };
    // The current step; moving a Handshake leaves the source failed.
    struct Progress {
        Step value;
        explicit Progress(Step s) : value(s) {}
        Progress(Progress&& o) noexcept : value(std::exchange(o.value, Step::failed)) {}
        Progress& operator=(Progress&& o) noexcept {
            value = std::exchange(o.value, Step::failed);
            return *this;
        }
    };

    using Key = detail::Secret<32>;
    using PublicKey = std::array<std::uint8_t, 32>;

    Handshake(bool initiator, const Ed25519Keypair& identity,
              std::vector<std::string> stream_muxers, Key static_secret, Key ephemeral_secret);

    base::Result<Bytes> write_step();
    base::Result<void> read_step(BytesView message);
    // Moves to `failed`, drops secrets and remote data; returns `error`.
    base::Error fail(base::Error error);

    // Noise SymmetricState operations.
    void mix_hash(BytesView data);
    void mix_key(BytesView input_key_material);
    base::Result<void> encrypt_and_hash(BytesView plaintext, Bytes& out);
    base::Result<Bytes> decrypt_and_hash(BytesView ciphertext);
    // X25519 of a local secret and a remote public key; fails on an all-zero
    // result (a low-order remote key).
    base::Result<void> mix_dh(const Key& local_secret, const PublicKey& remote_public);
    base::Result<void> accept_remote_payload(BytesView plaintext);
    void finish();

    Progress step_;
    bool initiator_;
    Key ck_;
    std::array<std::uint8_t, 32> h_{};
    CipherState cipher_;
    Key s_secret_;
    PublicKey s_public_{};
    Key e_secret_;
    PublicKey e_public_{};
    PublicKey re_{};
    PublicKey rs_{};
    Bytes local_payload_;
    HandshakePayload remote_payload_;
    std::optional<PeerId> remote_peer_;
    std::optional<TransportCiphers> transport_;
};

}  // namespace p2p::noise
