// A Noise-secured connection: the XX handshake over a raw byte stream (a
// TCP socket, an in-memory pipe), then a ByteStream of 2-byte-length-
// prefixed encrypted messages over it.
//
// Runs on the connection's strand. Reads decrypt in place in the receive
// buffer; writes batch everything given to one write() into as few
// messages (of up to 65,519 plaintext bytes) and one raw write.
#pragma once

#include <optional>

#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/core/read_buffer.hpp"
#include "p2p/security/noise/noise.hpp"
#include "p2p/core/stream.hpp"

namespace p2p::noise {

class SecureChannel final : public ByteStream {
public:
    SecureChannel(std::unique_ptr<ByteStream> raw, TransportCiphers ciphers, Bytes initial);
    Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
    Task<base::Result<void>> write(BytesView data) override;
    Task<base::Result<void>> close_write() override;
    void abort() override;

private:
    std::unique_ptr<ByteStream> raw_;
    TransportCiphers ciphers_;
    ReadBuffer in_;  // received bytes, possibly several messages
    // Decrypted bytes not yet returned; they sit at the front of in_.
    std::size_t plain_left_ = 0;
    std::size_t tag_left_ = 0;
    Bytes out_;
};

struct HandshakeResult {
    PeerId remote;
    std::unique_ptr<SecureChannel> channel;
};

// Runs (the rest of) the handshake `hs` on `raw` after "/noise" was
// negotiated; the channel takes the stream over. `reader` reads `raw` and
// holds bytes already read past the negotiation.
Task<base::Result<HandshakeResult>> secure(std::unique_ptr<ByteStream> raw, BufferedReader& reader,
                                           Handshake& hs);

// A handshake message with its 2-byte length, as sent on the wire.
Bytes frame_handshake_message(BytesView msg);

}  // namespace p2p::noise
