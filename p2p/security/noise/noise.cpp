/*
 * Implements the Noise XX handshake with X25519, ChaCha20-Poly1305 and SHA-256, together with the
 * libp2p handshake payload that ties an Ed25519 identity to the Noise static key. A Handshake is
 * driven by calling write_message and read_message in the order wants_write and wants_read report:
 * the initiator writes, reads, then writes; the responder reads, writes, then reads. Each step
 * folds public keys and ciphertexts into the running hash h_, and each Diffie-Hellman result into
 * the chaining key ck_ through hkdf2, which also rekeys cipher_ for the next encrypted field.
 * After the third message, finish derives the two transport CipherStates and wipes the handshake
 * secrets, and split hands them out once. Any error leaves the handshake failed, and every later
 * call is rejected.
 */
#include "p2p/security/noise/noise.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "p2p/core/protobuf.hpp"

namespace p2p::noise {

namespace {

// Exactly 32 bytes, so it becomes the initial hash as it is, without hashing.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// The constructor copies exactly h_.size() bytes of the name straight into h_, so a name of any
// other length would be truncated or read past its end.
static_assert(kProtocolName.size() == 32);

// This is the 24-byte prefix that comes before the 32-byte static key. Together they make up the
// 56 bytes that each side's identity key signs.
constexpr std::string_view kStaticKeySigPrefix = "noise-libp2p-static-key:";

constexpr std::size_t kDhLen = 32;

// Every error from the cipher and the handshake steps goes through here, so all of them share the
// "noise: " prefix.
base::Error noise_error(std::string message) {
    return base::Error("noise: " + message);
}

// What the identity key signs to vouch for a Noise static key.
Bytes static_key_signed_data(std::span<const std::uint8_t, 32> static_public) {
    const BytesView prefix = as_bytes(kStaticKeySigPrefix);
    Bytes out(prefix.begin(), prefix.end());
    out.insert(out.end(), static_public.begin(), static_public.end());
    return out;
}

// 32 bits of zeros, then the counter in little-endian order.
std::array<std::uint8_t, 12> make_nonce(std::uint64_t n) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

// Computes an HMAC-SHA256 over the concatenation of the chunks, fed in one after another, so
// callers can append a single-byte counter without copying. The state is zeroed afterwards because
// it holds key-derived material.
void hmac_sha256(BytesView key, std::initializer_list<BytesView> chunks,
                 std::uint8_t out[crypto_auth_hmacsha256_BYTES]) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    for (BytesView p : chunks) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
    crypto_auth_hmacsha256_final(&st, out);
    sodium_memzero(&st, sizeof st);
}

// Reads the extensions message carried in payload field 4, in which only field 2 (stream muxer
// names) is kept. Other fields are skipped whatever their type. Entries are appended to out, so
// muxers from several field-4 messages add up, and the kMaxStreamMuxers cap applies to the total
// across all of them.
base::Result<void> decode_extensions(BytesView bytes, HandshakePayload& out) {
    pb::Reader r(bytes);
    for (;;) {
        // r.next() gives an error for malformed input, an empty optional at the end of the input,
        // and otherwise the next field.
        auto f = r.next();
        if (!f) return std::move(f).error();
        if (!*f) return {};
        const pb::Field& field = **f;
        if (field.number != 2) continue;
        if (field.type != pb::WireType::length_delimited) {
            return base::Error("stream_muxers has the wrong wire type");
        }
        if (out.stream_muxers.size() == kMaxStreamMuxers) {
            return base::Error("more than " + std::to_string(kMaxStreamMuxers) + " stream muxers");
        }
        out.stream_muxers.emplace_back(field.as_string());
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Payload

Bytes encode_payload(const HandshakePayload& payload) {
    // Fields that are empty are left out entirely, and decode_payload reads a missing field as
    // empty. Muxer names are nested as repeated field 2 strings inside one field-4 message.
    pb::Writer w;
    if (!payload.identity_key.empty()) w.bytes_field(1, payload.identity_key);
    if (!payload.identity_sig.empty()) w.bytes_field(2, payload.identity_sig);
    if (!payload.stream_muxers.empty()) {
        pb::Writer ext;
        for (const auto& m : payload.stream_muxers) ext.string_field(2, m);
        w.message_field(4, ext);
    }
    return w.take();
}

// Unknown field numbers are skipped so that newer peers can add fields. Fields 1, 2 and 4 are
// rejected unless they are length-delimited, so a wrong type is reported instead of being misread.
base::Result<HandshakePayload> decode_payload(BytesView bytes) {
    HandshakePayload out;
    pb::Reader r(bytes);
    for (;;) {
        auto f = r.next();
        if (!f) return std::move(f).error().context("malformed handshake payload");
        if (!*f) return out;
        const pb::Field& field = **f;
        if (field.number != 1 && field.number != 2 && field.number != 4) continue;
        if (field.type != pb::WireType::length_delimited) {
            return base::Error("malformed handshake payload: field " +
                               std::to_string(field.number) + " has the wrong wire type");
        }
        // As protobuf does: a repeated singular field keeps the last value, a
        // repeated embedded message merges.
        if (field.number == 1) {
            out.identity_key.assign(field.data.begin(), field.data.end());
        } else if (field.number == 2) {
            out.identity_sig.assign(field.data.begin(), field.data.end());
        } else if (auto ext = decode_extensions(field.data, out); !ext) {
            return std::move(ext).error().context("malformed handshake payload extensions");
        }
    }
}

// ---------------------------------------------------------------------------
// Primitives

namespace detail {

// Zeroes the secret through sodium_memzero, which the compiler may not drop as a dead store the
// way it could a plain memset.
template <std::size_t N>
void Secret<N>::wipe() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

// The explicit instantiation emits wipe for 32-byte secrets in this file, which is the only size
// used here.
template class Secret<32>;

// Noise's HKDF with two outputs. temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01), and out2 =
// HMAC(temp, out1 || 0x02). mix_key takes out1 as the new chaining key and out2 as the cipher key,
// while finish takes them as the two transport keys.
std::pair<Secret<32>, Secret<32>> hkdf2(BytesView chaining_key, BytesView input_key_material) {
    static_assert(crypto_auth_hmacsha256_BYTES == 32);
    Secret<32> temp_key;
    hmac_sha256(chaining_key, {input_key_material}, temp_key.data());
    std::pair<Secret<32>, Secret<32>> out;
    const std::uint8_t one = 0x01;
    const std::uint8_t two = 0x02;
    hmac_sha256({temp_key.data(), 32}, {BytesView(&one, 1)}, out.first.data());
    hmac_sha256({temp_key.data(), 32}, {BytesView(out.first.data(), 32), BytesView(&two, 1)},
                out.second.data());
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// CipherState

CipherState::CipherState(std::span<const std::uint8_t, kKeySize> key, std::uint64_t nonce)
    : nonce_(nonce), has_key_(true) {
    std::memcpy(key_.data(), key.data(), kKeySize);
}

// A moved-from CipherState has no key and nonce 0, so it refuses to encrypt or decrypt instead of
// reusing a nonce with the moved key.
CipherState::CipherState(CipherState&& other) noexcept
    : key_(std::move(other.key_)),
      ctx_(std::move(other.ctx_)),
      nonce_(std::exchange(other.nonce_, 0)),
      has_key_(std::exchange(other.has_key_, false)) {}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    if (this != &other) {
        key_ = std::move(other.key_);
        ctx_ = std::move(other.ctx_);
        nonce_ = std::exchange(other.nonce_, 0);
        has_key_ = std::exchange(other.has_key_, false);
    }
    return *this;
}

void CipherState::ContextFree::operator()(evp_cipher_ctx_st* ctx) const {
    EVP_CIPHER_CTX_free(ctx);  // also wipes the key schedule
}

// ChaCha20-Poly1305 through OpenSSL: its vector code (AVX-512 where the CPU
// has it) encrypts several times faster than libsodium's, and bulk traffic
// spends most of its time here.
evp_cipher_ctx_st* CipherState::context() {
    // The cipher is fetched once per process. If the provider lacks it, every call returns
    // nullptr, and encrypt and decrypt report "cipher unavailable".
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (ctx_) return ctx_.get();
    if (cipher == nullptr) return nullptr;
    std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx(EVP_CIPHER_CTX_new());
    // The context is created lazily with the key bound and no nonce, and -1 leaves the direction
    // unset. Each later operation then only resets the nonce and direction through the Init_ex2
    // calls with a null cipher and key.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key_.data(), nullptr, -1, nullptr) != 1) {
        return nullptr;
    }
    ctx_ = std::move(ctx);
    return ctx_.get();
}

base::Result<void> CipherState::encrypt(BytesView plaintext, Bytes& out) {
    return encrypt_with_ad({}, plaintext, out);
}

base::Result<std::size_t> CipherState::decrypt_in_place(std::span<std::uint8_t> message) {
    return decrypt_with_ad({}, message);
}

// Appends the ciphertext followed by the 16-byte tag to out, leaving any bytes already in out
// untouched. For a 10-byte plaintext, out grows by 26.
base::Result<void> CipherState::encrypt_with_ad(BytesView ad, BytesView plaintext, Bytes& out) {
    if (!has_key_) return noise_error("cipher has no key");
    if (plaintext.size() > kMaxPlaintext) {
        return noise_error("plaintext of " + std::to_string(plaintext.size()) +
                           " bytes exceeds the limit of " + std::to_string(kMaxPlaintext));
    }
    // The highest counter value is never used, so at most 2^64-1 messages can be sent under one
    // key.
    if (nonce_ == std::numeric_limits<std::uint64_t>::max()) {
        return noise_error("nonces exhausted");
    }
    EVP_CIPHER_CTX* ctx = context();
    if (ctx == nullptr) return noise_error("cipher unavailable");
    const auto nonce = make_nonce(nonce_);
    const std::size_t start = out.size();
    const int n = static_cast<int>(plaintext.size());
    out.resize(start + plaintext.size() + kTagSize);
    std::uint8_t* c = out.data() + start;
    int len = 0;
    // Each step runs only if the one before it succeeded. Associated data and plaintext are
    // skipped when empty, and the tag is written right after the ciphertext, at c + n.
    const bool ok =
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
        (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
        (n == 0 || EVP_EncryptUpdate(ctx, c, &len, plaintext.data(), n) == 1) &&
        EVP_EncryptFinal_ex(ctx, c + n, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), c + n) == 1;
    if (!ok) {
        // On failure the bytes appended for this message are removed and the nonce is left
        // unchanged, so out looks as if nothing happened.
        out.resize(start);
        return noise_error("encryption failed");
    }
    // The nonce advances only after a message succeeds, which keeps both sides' counters in step.
    ++nonce_;
    return {};
}

// The message is ciphertext followed by its tag. On success the first message.size() - 16 bytes
// hold the plaintext and that length is returned. For example, a 26-byte message yields 10.
base::Result<std::size_t> CipherState::decrypt_with_ad(BytesView ad,
                                                       std::span<std::uint8_t> message) {
    if (!has_key_) return noise_error("cipher has no key");
    if (message.size() > kMaxMessage) {
        return noise_error("message of " + std::to_string(message.size()) +
                           " bytes exceeds the limit of " + std::to_string(kMaxMessage));
    }
    if (message.size() < kTagSize) return noise_error("message shorter than its tag");
    if (nonce_ == std::numeric_limits<std::uint64_t>::max()) {
        return noise_error("nonces exhausted");
    }
    EVP_CIPHER_CTX* ctx = context();
    if (ctx == nullptr) return noise_error("cipher unavailable");
    const auto nonce = make_nonce(nonce_);
    const std::size_t len = message.size() - kTagSize;
    const int n = static_cast<int>(len);
    std::uint8_t* m = message.data();
    // Decrypts in place; the authentication tag is checked by the final step
    // and a message that fails it is discarded by the caller.
    int out_len = 0;
    std::uint8_t none[16];
    // The expected tag must be set before the final step, which compares it against the computed
    // one. A failure leaves the nonce unchanged.
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), m + len) != 1 ||
        (!ad.empty() &&
         EVP_DecryptUpdate(ctx, nullptr, &out_len, ad.data(), static_cast<int>(ad.size())) != 1) ||
        (n != 0 && EVP_DecryptUpdate(ctx, m, &out_len, m, n) != 1) ||
        EVP_DecryptFinal_ex(ctx, none, &out_len) != 1) {
        return noise_error("message failed authentication");
    }
    ++nonce_;
    return len;
}

// ---------------------------------------------------------------------------
// Handshake

Handshake Handshake::initiator(const Ed25519Keypair& identity,
                               std::vector<std::string> stream_muxers) {
    // Each handshake draws a fresh static key as well as a fresh ephemeral key, so the Noise
    // static key is tied to the identity only through the signed payload.
    ensure_sodium();
    Key s, e;
    randombytes_buf(s.data(), s.size());
    randombytes_buf(e.data(), e.size());
    return Handshake(true, identity, std::move(stream_muxers), std::move(s), std::move(e));
}

Handshake Handshake::responder(const Ed25519Keypair& identity,
                               std::vector<std::string> stream_muxers) {
    ensure_sodium();
    Key s, e;
    randombytes_buf(s.data(), s.size());
    randombytes_buf(e.data(), e.size());
    return Handshake(false, identity, std::move(stream_muxers), std::move(s), std::move(e));
}

Handshake::Handshake(bool initiator, const Ed25519Keypair& identity,
                     std::vector<std::string> stream_muxers, Key static_secret,
                     Key ephemeral_secret)
    : step_(initiator ? Step::write_e : Step::read_e),
      initiator_(initiator),
      s_secret_(std::move(static_secret)),
      e_secret_(std::move(ephemeral_secret)) {
    // Both public keys are derived here, before the signature below is made, which needs
    // s_public_.
    ensure_sodium();
    crypto_scalarmult_base(s_public_.data(), s_secret_.data());
    crypto_scalarmult_base(e_public_.data(), e_secret_.data());

    // InitializeSymmetric(protocol_name), then MixHash(prologue) with an
    // empty prologue. XX has no pre-messages.
    std::memcpy(h_.data(), kProtocolName.data(), h_.size());
    // The chaining key starts equal to the initial hash, as InitializeSymmetric requires.
    std::memcpy(ck_.data(), h_.data(), ck_.size());
    mix_hash({});

    // The payload only depends on the identity and the static key, so it is
    // signed now and the identity need not outlive the constructor.
    const auto sig = identity.sign(static_key_signed_data(s_public_));
    const auto key = encode_public_key_proto(identity.public_key());
    local_payload_ = encode_payload(HandshakePayload{
        .identity_key = key,
        .identity_sig = Bytes(sig.begin(), sig.end()),
        .stream_muxers = std::move(stream_muxers),
    });
}

// The initiator's steps run write_e, read_ee_s_es, write_s_se. The responder's run read_e,
// write_ee_s_es, read_s_se. Each step moves to the next, and the last one ends in finish.
bool Handshake::wants_write() const {
    switch (step_.value) {
        case Step::write_e:
        case Step::write_ee_s_es:
        case Step::write_s_se:
            return true;
        default:
            return false;
    }
}

bool Handshake::wants_read() const {
    switch (step_.value) {
        case Step::read_e:
        case Step::read_ee_s_es:
        case Step::read_s_se:
            return true;
        default:
            return false;
    }
}

// Wipes everything derived from this handshake and returns the error, so callers can write `return
// fail(...)`.
base::Error Handshake::fail(base::Error error) {
    step_.value = Step::failed;
    // Whatever the remote sent must not be used once the handshake failed.
    remote_payload_ = {};
    remote_peer_.reset();
    transport_.reset();
    ck_.wipe();
    s_secret_.wipe();
    e_secret_.wipe();
    cipher_ = CipherState();
    return error;
}

base::Result<Bytes> Handshake::write_message() {
    // On an already failed or complete handshake this only reports the state. A call in the wrong
    // turn of a live handshake fails it.
    if (!wants_write()) {
        if (failed()) return noise_error("handshake already failed");
        if (complete()) return noise_error("handshake already complete");
        return fail(noise_error("write_message out of order"));
    }
    auto out = write_step();
    if (!out) return fail(std::move(out).error());
    return out;
}

base::Result<void> Handshake::read_message(BytesView message) {
    if (!wants_read()) {
        if (failed()) return noise_error("handshake already failed");
        if (complete()) return noise_error("handshake already complete");
        return fail(noise_error("read_message out of order"));
    }
    // The size is checked before any parsing, so an oversized message fails the handshake without
    // touching h_.
    if (message.size() > kMaxMessage) {
        return fail(noise_error("handshake message of " + std::to_string(message.size()) +
                                " bytes exceeds the limit of " + std::to_string(kMaxMessage)));
    }
    auto r = read_step(message);
    if (!r) return fail(std::move(r).error());
    return r;
}

base::Result<Bytes> Handshake::write_step() {
    // The largest message is msg2: e, encrypted s, encrypted payload.
    if (local_payload_.size() > kMaxMessage - 2 * kDhLen - 2 * kTagSize) {
        return noise_error("local handshake payload too large");
    }
    Bytes out;
    switch (step_.value) {
        case Step::write_e: {  // -> e
            out.assign(e_public_.begin(), e_public_.end());
            mix_hash(e_public_);
            // The first message carries an empty payload: libp2p sends no
            // data before the responder's key is known.
            if (auto r = encrypt_and_hash({}, out); !r) return std::move(r).error();
            step_.value = Step::read_ee_s_es;
            return out;
        }
        case Step::write_ee_s_es: {  // <- e, ee, s, es
            out.assign(e_public_.begin(), e_public_.end());
            mix_hash(e_public_);
            // The responder computes ee as DH(e, re) and es as DH(s, re). Each mix_dh rekeys
            // cipher_, so s is encrypted under the ee key and the payload under the es key.
            if (auto r = mix_dh(e_secret_, re_); !r) return std::move(r).error();
            if (auto r = encrypt_and_hash(s_public_, out); !r) return std::move(r).error();
            if (auto r = mix_dh(s_secret_, re_); !r) return std::move(r).error();
            if (auto r = encrypt_and_hash(local_payload_, out); !r) return std::move(r).error();
            step_.value = Step::read_s_se;
            return out;
        }
        case Step::write_s_se: {  // -> s, se
            // The initiator sends its static key encrypted under the key from es, then computes se
            // as DH(s, re).
            if (auto r = encrypt_and_hash(s_public_, out); !r) return std::move(r).error();
            if (auto r = mix_dh(s_secret_, re_); !r) return std::move(r).error();
            if (auto r = encrypt_and_hash(local_payload_, out); !r) return std::move(r).error();
            finish();
            return out;
        }
        default:
            return noise_error("write_message out of order");
    }
}

base::Result<void> Handshake::read_step(BytesView message) {
    switch (step_.value) {
        case Step::read_e: {  // -> e
            // Anything after the first 32 bytes is the initiator's payload, which is hashed and
            // otherwise discarded.
            if (message.size() < kDhLen) return noise_error("handshake message 1 too short");
            std::copy_n(message.begin(), kDhLen, re_.begin());
            mix_hash(re_);
            // The payload is cleartext here; an initiator should send none,
            // and anything it sends is ignored but still hashed, as Noise
            // requires.
            auto payload = decrypt_and_hash(message.subspan(kDhLen));
            if (!payload) return std::move(payload).error();
            step_.value = Step::write_ee_s_es;
            return {};
        }
        case Step::read_ee_s_es: {  // <- e, ee, s, es
            // The minimum is 32 (e) + 48 (s and tag) + 16 (empty payload tag) = 96 bytes.
            if (message.size() < 2 * kDhLen + 2 * kTagSize) {
                return noise_error("handshake message 2 too short");
            }
            std::copy_n(message.begin(), kDhLen, re_.begin());
            mix_hash(re_);
            if (auto r = mix_dh(e_secret_, re_); !r) return std::move(r).error();
            // These 48 bytes are the responder's static key and its tag. They must be decrypted
            // before es can be computed from rs_.
            auto rs = decrypt_and_hash(message.subspan(kDhLen, kDhLen + kTagSize));
            if (!rs) return std::move(rs).error().context("responder static key");
            std::copy_n(rs->begin(), kDhLen, rs_.begin());
            // On the initiator side, es is DH(e, rs), which matches the responder's DH(s, re).
            if (auto r = mix_dh(e_secret_, rs_); !r) return std::move(r).error();
            auto payload = decrypt_and_hash(message.subspan(2 * kDhLen + kTagSize));
            if (!payload) return std::move(payload).error().context("responder payload");
            // The payload is checked only after rs_ is set, because its signature must cover that
            // static key.
            if (auto r = accept_remote_payload(*payload); !r) return std::move(r).error();
            step_.value = Step::write_s_se;
            return {};
        }
        case Step::read_s_se: {  // -> s, se
            // The minimum is 48 bytes for s and its tag plus 16 for the tag of an empty payload.
            if (message.size() < kDhLen + 2 * kTagSize) {
                return noise_error("handshake message 3 too short");
            }
            auto rs = decrypt_and_hash(message.first(kDhLen + kTagSize));
            if (!rs) return std::move(rs).error().context("initiator static key");
            std::copy_n(rs->begin(), kDhLen, rs_.begin());
            // The responder computes se as DH(e, rs), which matches the initiator's DH(s, re).
            if (auto r = mix_dh(e_secret_, rs_); !r) return std::move(r).error();
            auto payload = decrypt_and_hash(message.subspan(kDhLen + kTagSize));
            if (!payload) return std::move(payload).error().context("initiator payload");
            if (auto r = accept_remote_payload(*payload); !r) return std::move(r).error();
            finish();
            return {};
        }
        default:
            return noise_error("read_message out of order");
    }
}

void Handshake::mix_hash(BytesView data) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, h_.data(), h_.size());
    crypto_hash_sha256_update(&st, data.data(), data.size());
    crypto_hash_sha256_final(&st, h_.data());
}

void Handshake::mix_key(BytesView input_key_material) {
    auto [ck, k] = detail::hkdf2({ck_.data(), ck_.size()}, input_key_material);
    ck_ = std::move(ck);
    cipher_ = CipherState(k.view());
}

// libsodium's crypto_scalarmult returns nonzero when the result is all zeros, so low-order remote
// keys are rejected here.
base::Result<void> Handshake::mix_dh(const Key& local_secret, const PublicKey& remote_public) {
    Key shared;
    if (crypto_scalarmult(shared.data(), local_secret.data(), remote_public.data()) != 0) {
        return noise_error("remote X25519 key gives an all-zero shared secret");
    }
    mix_key({shared.data(), shared.size()});
    return {};
}

// Once a key is set, h_ is the associated data. The hash then absorbs exactly the bytes appended
// to out: ciphertext and tag, or the plaintext before any key exists.
base::Result<void> Handshake::encrypt_and_hash(BytesView plaintext, Bytes& out) {
    const std::size_t start = out.size();
    if (cipher_.has_key()) {
        if (auto r = cipher_.encrypt_with_ad(h_, plaintext, out); !r) return r;
    } else {
        out.insert(out.end(), plaintext.begin(), plaintext.end());
    }
    mix_hash(BytesView(out).subspan(start));
    return {};
}

base::Result<Bytes> Handshake::decrypt_and_hash(BytesView ciphertext) {
    // The ciphertext is hashed, not the plaintext, and only after decryption succeeded, so both
    // sides hash the same bytes as encrypt_and_hash did.
    Bytes plain(ciphertext.begin(), ciphertext.end());
    if (cipher_.has_key()) {
        auto len = cipher_.decrypt_with_ad(h_, plain);
        if (!len) return std::move(len).error();
        plain.resize(*len);
    }
    mix_hash(ciphertext);
    return plain;
}

// The remote is accepted only if its identity key decodes and its signature covers
// "noise-libp2p-static-key:" followed by rs_. remote_peer_ and remote_payload_ are set only when
// every check passes.
base::Result<void> Handshake::accept_remote_payload(BytesView plaintext) {
    auto payload = decode_payload(plaintext);
    if (!payload) return std::move(payload).error().context("noise: bad remote handshake payload");
    if (payload->identity_key.empty()) return noise_error("remote payload has no identity key");
    auto key = decode_public_key_proto(payload->identity_key);
    if (!key) return std::move(key).error().context("noise: unusable remote identity key");
    if (payload->identity_sig.empty()) {
        return noise_error("remote payload has no identity signature");
    }
    if (!ed25519_verify(*key, static_key_signed_data(rs_), payload->identity_sig)) {
        return noise_error("remote identity signature does not cover its static key");
    }
    remote_peer_ = PeerId::from_public_key(*key);
    remote_payload_ = std::move(*payload);
    return {};
}

void Handshake::finish() {
    // Split derives the transport keys by running hkdf2 with empty input. Swapping the pair for
    // the responder makes each side's first cipher match the other side's second.
    auto [k1, k2] = detail::hkdf2({ck_.data(), ck_.size()}, {});
    CipherState c1(k1.view());
    CipherState c2(k2.view());
    if (initiator_) {
        transport_.emplace(TransportCiphers{std::move(c1), std::move(c2)});
    } else {
        transport_.emplace(TransportCiphers{std::move(c2), std::move(c1)});
    }
    // Only the transport keys are needed from here on.
    ck_.wipe();
    s_secret_.wipe();
    e_secret_.wipe();
    cipher_ = CipherState();
    step_.value = Step::complete;
}

// The ciphers can be taken only once. A second call returns an error rather than a second copy of
// the keys.
base::Result<TransportCiphers> Handshake::split() {
    if (!complete()) return noise_error("split before the handshake completed");
    if (!transport_) return noise_error("transport ciphers already taken");
    TransportCiphers out = std::move(*transport_);
    transport_.reset();
    return out;
}

}  // namespace p2p::noise
