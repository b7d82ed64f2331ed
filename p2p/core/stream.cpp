#include "p2p/core/stream.hpp"

#include <algorithm>

#include "p2p/core/varint.hpp"

namespace p2p {

Task<base::Result<void>> BufferedReader::fill(std::size_t want) {
    while (buffered() < want) {
        auto room = buf_.prepare(std::max<std::size_t>(want - buffered(), 1024));
        auto n = co_await stream_->read_some(room);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return base::Error("unexpected end of stream");
        buf_.commit(*n);
    }
    co_return base::Result<void>{};
}

Task<base::Result<BytesView>> BufferedReader::read_exact(std::size_t n) {
    if (buffered() < n) {
        auto r = co_await fill(n);
        if (!r) co_return std::move(r).error();
    }
    // The view stays valid until the buffer is next filled.
    BytesView out(buf_.data(), n);
    buf_.consume(n);
    co_return out;
}

Task<base::Result<BytesView>> BufferedReader::read_length_prefixed(std::size_t max_len) {
    varint::Decoded len{};
    for (;;) {
        auto st = varint::decode(buf_.view(), len);
        if (st == varint::DecodeStatus::ok) break;
        if (st == varint::DecodeStatus::invalid) co_return base::Error("invalid length prefix");
        auto r = co_await fill(buffered() + 1);
        if (!r) co_return std::move(r).error();
    }
    if (len.value > max_len) co_return base::Error("message too long");
    buf_.consume(len.length);
    co_return co_await read_exact(static_cast<std::size_t>(len.value));
}

Task<base::Result<Bytes>> BufferedReader::read_to_end(std::size_t max_len) {
    for (;;) {
        if (buffered() > max_len) co_return base::Error("message too long");
        // Grow by doubling; read at most one byte past the limit so an
        // over-long message is noticed.
        const std::size_t want = std::clamp<std::size_t>(buffered(), 4096, 1024 * 1024);
        auto room = buf_.prepare(want, max_len + 1 - buffered());
        auto n = co_await stream_->read_some(room);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return buf_.take();
        buf_.commit(*n);
    }
}

}  // namespace p2p
