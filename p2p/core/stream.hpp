// An asynchronous, ordered, reliable byte stream: a TCP socket, a Noise
// channel before multiplexing, or one Yamux stream. Used from one strand.
#pragma once

#include <span>

#include "p2p/core/asio.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/read_buffer.hpp"

namespace p2p {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads what is available (at least one byte); 0 means end of stream.
    virtual Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
    // Writes all of `data`.
    virtual Task<base::Result<void>> write(BytesView data) = 0;
    // Half-closes: no more writes from this side.
    virtual Task<base::Result<void>> close_write() = 0;
    // Ends the stream at once in both directions; pending operations fail.
    virtual void abort() = 0;
};

// Reads framed data from a ByteStream through a buffer. Bytes read past a
// frame stay buffered; take_buffered() hands them to the next protocol
// layer (for example from multistream-select to Noise).
class BufferedReader {
public:
    explicit BufferedReader(ByteStream& stream, BytesView initial = {}) : stream_(&stream) {
        if (!initial.empty()) buf_.append(initial);
    }

    void rebind(ByteStream& stream) { stream_ = &stream; }

    // Exactly n bytes; the view is valid until the next call.
    Task<base::Result<BytesView>> read_exact(std::size_t n);
    // A uvarint length (at most max_len) and that many bytes.
    Task<base::Result<BytesView>> read_length_prefixed(std::size_t max_len);
    // Everything up to the end of the stream, at most max_len bytes: more
    // than that is an error.
    Task<base::Result<Bytes>> read_to_end(std::size_t max_len);

    Bytes take_buffered() { return buf_.take(); }
    std::size_t buffered() const { return buf_.size(); }

private:
    Task<base::Result<void>> fill(std::size_t want);

    ByteStream* stream_;
    ReadBuffer buf_;
};

}  // namespace p2p
