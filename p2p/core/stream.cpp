#include "p2p/core/stream.hpp"

#include <algorithm>

#include "p2p/core/varint.hpp"

namespace p2p {

Task<base::Result<void>> BufferedReader::fill(std::size_t want) {
    // Compact consumed bytes before growing.
    if (start_ > 0 && (start_ == buf_.size() || start_ > 4096)) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    while (buffered() < want) {
        const std::size_t old = buf_.size();
        const std::size_t chunk = std::max<std::size_t>(want - buffered(), 4096);
        buf_.resize(old + chunk);
        auto n = co_await stream_->read_some(std::span(buf_).subspan(old, chunk));
        if (!n) {
            buf_.resize(old);
            co_return std::move(n).error();
        }
        buf_.resize(old + *n);
        if (*n == 0) co_return base::Error("unexpected end of stream");
    }
    co_return base::Result<void>{};
}

Task<base::Result<BytesView>> BufferedReader::read_exact(std::size_t n) {
    if (buffered() < n) {
        auto r = co_await fill(n);
        if (!r) co_return std::move(r).error();
    }
    BytesView out(buf_.data() + start_, n);
    start_ += n;
    co_return out;
}

Task<base::Result<BytesView>> BufferedReader::read_length_prefixed(std::size_t max_len) {
    varint::Decoded len{};
    for (;;) {
        auto st = varint::decode(BytesView(buf_).subspan(start_), len);
        if (st == varint::DecodeStatus::ok) break;
        if (st == varint::DecodeStatus::invalid) co_return base::Error("invalid length prefix");
        auto r = co_await fill(buffered() + 1);
        if (!r) co_return std::move(r).error();
    }
    if (len.value > max_len) co_return base::Error("message too long");
    start_ += len.length;
    co_return co_await read_exact(static_cast<std::size_t>(len.value));
}

Task<base::Result<Bytes>> BufferedReader::read_to_end(std::size_t max_len) {
    Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end());
    buf_.clear();
    start_ = 0;
    if (out.size() > max_len) co_return base::Error("message too long");
    for (;;) {
        const std::size_t old = out.size();
        // Read one byte past the limit so an over-long message is noticed.
        const std::size_t room = max_len + 1 - old;
        out.resize(old + std::min<std::size_t>(room, 64 * 1024));
        auto n = co_await stream_->read_some(std::span(out).subspan(old));
        if (!n) co_return std::move(n).error();
        out.resize(old + *n);
        if (*n == 0) co_return out;
        if (out.size() > max_len) co_return base::Error("message too long");
    }
}

Bytes BufferedReader::take_buffered() {
    Bytes rest(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end());
    buf_.clear();
    start_ = 0;
    return rest;
}

}  // namespace p2p
