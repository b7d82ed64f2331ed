#include "p2p/core/stream.hpp"

#include <algorithm>
#include <memory>
#include <vector>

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
    // Reads into blocks that double in size and joins them once at the end,
    // so a large body is copied once and never zero-filled or moved while it
    // grows. At most one byte past the limit is read, so an over-long
    // message is noticed.
    struct Block {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
        std::size_t capacity = 0;
    };
    std::vector<Block> blocks;
    std::size_t total = buffered();
    for (;;) {
        if (total > max_len) co_return base::Error("message too long");
        if (blocks.empty() || blocks.back().size == blocks.back().capacity) {
            const std::size_t capacity = std::clamp<std::size_t>(total, 4096, 1024 * 1024);
            blocks.push_back({std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]), 0, capacity});
        }
        Block& b = blocks.back();
        const std::size_t room = std::min(b.capacity - b.size, max_len + 1 - total);
        auto n = co_await stream_->read_some({b.data.get() + b.size, room});
        if (!n) co_return std::move(n).error();
        if (*n == 0) break;
        b.size += *n;
        total += *n;
    }
    Bytes out;
    out.reserve(total);
    out.insert(out.end(), buf_.data(), buf_.data() + buf_.size());
    buf_.consume(buf_.size());
    for (const Block& b : blocks) out.insert(out.end(), b.data.get(), b.data.get() + b.size);
    co_return out;
}

}  // namespace p2p
