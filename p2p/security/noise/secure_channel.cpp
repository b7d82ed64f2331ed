#include "p2p/security/noise/secure_channel.hpp"

#include <cstring>

namespace p2p::noise {

namespace {

void put_length(Bytes& out, std::size_t at, std::size_t len) {
    out[at] = static_cast<std::uint8_t>(len >> 8);
    out[at + 1] = static_cast<std::uint8_t>(len);
}

Task<base::Result<Bytes>> read_handshake_message(BufferedReader& reader) {
    auto len = co_await reader.read_exact(2);
    if (!len) co_return std::move(len).error();
    const std::size_t n = (static_cast<std::size_t>((*len)[0]) << 8) | (*len)[1];
    auto body = co_await reader.read_exact(n);
    if (!body) co_return std::move(body).error();
    co_return Bytes(body->begin(), body->end());
}

}  // namespace

Bytes frame_handshake_message(BytesView msg) {
    Bytes framed(2);
    put_length(framed, 0, msg.size());
    framed.insert(framed.end(), msg.begin(), msg.end());
    return framed;
}

SecureChannel::SecureChannel(std::unique_ptr<ByteStream> raw, TransportCiphers ciphers, Bytes initial)
    : raw_(std::move(raw)), ciphers_(std::move(ciphers)), in_(4096) {
    in_.append(initial);
}

Task<base::Result<std::size_t>> SecureChannel::read_some(std::span<std::uint8_t> out) {
    while (plain_left_ == 0) {
        // A whole message buffered? Decrypt it in place; its plaintext then
        // sits at the front of the buffer, behind the 2-byte length.
        std::size_t need = 2;
        if (in_.size() >= 2) {
            const std::size_t len = (static_cast<std::size_t>(in_.data()[0]) << 8) | in_.data()[1];
            if (len < kTagSize) co_return base::Error("noise: message shorter than its tag");
            need = 2 + len;
            if (in_.size() >= need) {
                auto plain = ciphers_.recv.decrypt_in_place(std::span(in_.data() + 2, len));
                if (!plain) co_return plain.error().context("noise: cannot decrypt");
                in_.consume(2);
                plain_left_ = *plain;
                // The tag follows the plaintext; it is dropped once the
                // plaintext has been handed out.
                tag_left_ = kTagSize;
                if (plain_left_ == 0) {
                    in_.consume(tag_left_);
                    tag_left_ = 0;
                }
                continue;
            }
        }
        // Read at least the rest of this message, more if it is there.
        auto room = in_.prepare(need - in_.size(), std::max<std::size_t>(need - in_.size(), 16 * 1024));
        auto n = co_await raw_->read_some(room);
        if (!n) co_return std::move(n).error();
        if (*n == 0) {
            if (!in_.empty()) co_return base::Error("noise: connection ended inside a message");
            co_return std::size_t{0};
        }
        in_.commit(*n);
    }
    const std::size_t n = std::min(out.size(), plain_left_);
    std::memcpy(out.data(), in_.data(), n);
    in_.consume(n);
    plain_left_ -= n;
    if (plain_left_ == 0) {
        in_.consume(tag_left_);
        tag_left_ = 0;
    }
    co_return n;
}

Task<base::Result<void>> SecureChannel::write(BytesView data) {
    // Large writes go out in bursts of a few messages, each sent as soon as
    // it is encrypted: the peer decrypts one burst while the next is being
    // encrypted here, instead of waiting for the whole write.
    constexpr std::size_t kBurst = 4 * kMaxPlaintext;
    while (!data.empty()) {
        BytesView burst = data.first(std::min(data.size(), kBurst));
        data = data.subspan(burst.size());
        out_.clear();
        while (!burst.empty()) {
            const std::size_t n = std::min(burst.size(), kMaxPlaintext);
            const std::size_t at = out_.size();
            out_.resize(at + 2);
            if (auto r = ciphers_.send.encrypt(burst.first(n), out_); !r) co_return r.error();
            put_length(out_, at, out_.size() - at - 2);
            burst = burst.subspan(n);
        }
        if (auto w = co_await raw_->write(out_); !w) co_return std::move(w).error();
    }
    co_return base::Result<void>{};
}

Task<base::Result<void>> SecureChannel::close_write() {
    // A half-close the remote can no longer see (it is gone) is no failure.
    (void)co_await raw_->close_write();
    co_return base::Result<void>{};
}

void SecureChannel::abort() { raw_->abort(); }

Task<base::Result<HandshakeResult>> secure(std::unique_ptr<ByteStream> raw, BufferedReader& reader,
                                           Handshake& hs) {
    while (!hs.complete()) {
        if (hs.wants_write()) {
            auto msg = hs.write_message();
            if (!msg) co_return std::move(msg).error();
            if (auto w = co_await raw->write(frame_handshake_message(*msg)); !w) {
                co_return std::move(w).error();
            }
        } else {
            auto msg = co_await read_handshake_message(reader);
            if (!msg) co_return std::move(msg).error();
            if (auto r = hs.read_message(*msg); !r) co_return std::move(r).error();
        }
    }
    auto ciphers = hs.split();
    if (!ciphers) co_return std::move(ciphers).error();
    PeerId remote = *hs.remote_peer();
    auto channel = std::make_unique<SecureChannel>(std::move(raw), std::move(*ciphers),
                                                   reader.take_buffered());
    co_return HandshakeResult{std::move(remote), std::move(channel)};
}

}  // namespace p2p::noise
