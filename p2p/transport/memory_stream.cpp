/*
 * Implements the bounded in-memory duplex pipe behind make_pipe. Both ends share one MemoryPipe;
 * each end writes into its own Direction and reads from the other's. A write waits on its writable
 * signal while its direction already holds capacity bytes, and a read that takes bytes wakes that
 * writer. A write or close_write wakes the reader's readable signal. abort marks the caller's
 * direction and notifies all four signals, so every waiting read or write checks again and fails.
 */
#include "p2p/transport/memory_stream.hpp"

#include <algorithm>
#include <cstring>

namespace p2p {

// Direction d carries bytes written by side d to side 1 - d.
class MemoryPipe {
public:
    MemoryPipe(const Executor& ex, std::size_t capacity)
        : capacity(capacity), readable{Signal(ex), Signal(ex)}, writable{Signal(ex), Signal(ex)} {}
    struct Direction {
        Bytes data;
        bool closed = false;   // writer half-closed
        bool aborted = false;  // either side aborted
    };
    const std::size_t capacity;
    Direction dir[2];
    Signal readable[2];  // per reading side
    Signal writable[2];  // per writing side
};

MemoryStream::~MemoryStream() { abort(); }

Task<base::Result<std::size_t>> MemoryStream::read_some(std::span<std::uint8_t> out) {
    auto& in = pipe_->dir[1 - side_];
    for (;;) {
        if (pipe_->dir[side_].aborted) co_return base::Error("connection aborted");
        // Bytes sent before the other side aborted still arrive, as over TCP.
        if (!in.data.empty()) break;
        if (in.aborted) co_return base::Error("connection reset");
        if (in.closed) co_return std::size_t{0};
        co_await pipe_->readable[side_].wait();
    }
    const std::size_t n = std::min(out.size(), in.data.size());
    std::memcpy(out.data(), in.data.data(), n);
    in.data.erase(in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(n));
    // Frees room for the other side's writer; without this notify, a write waiting on a full
    // direction would never resume.
    pipe_->writable[1 - side_].notify();
    co_return n;
}

Task<base::Result<void>> MemoryStream::write(BytesView data) {
    auto& out = pipe_->dir[side_];
    for (;;) {
        if (out.aborted || pipe_->dir[1 - side_].aborted) co_return base::Error("connection reset");
        if (out.closed) co_return base::Error("write after close");
        // The bound is checked before inserting, so one write may overshoot it. With capacity 4
        // and an empty direction, writing 5 bytes succeeds, and the next write waits until a read
        // leaves fewer than 4.
        if (out.data.size() < pipe_->capacity) break;
        co_await pipe_->writable[side_].wait();
    }
    out.data.insert(out.data.end(), data.begin(), data.end());
    pipe_->readable[1 - side_].notify();
    co_return base::Result<void>{};
}

Task<base::Result<void>> MemoryStream::close_write() {
    pipe_->dir[side_].closed = true;
    pipe_->readable[1 - side_].notify();
    co_return base::Result<void>{};
}

void MemoryStream::abort() {
    pipe_->dir[side_].aborted = true;
    for (int s = 0; s < 2; ++s) {
        pipe_->readable[s].notify();
        pipe_->writable[s].notify();
    }
}

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_pipe(
    const Executor& ex, std::size_t capacity) {
    auto pipe = std::make_shared<MemoryPipe>(ex, capacity);
    return {std::make_unique<MemoryStream>(pipe, 0), std::make_unique<MemoryStream>(pipe, 1)};
}

}  // namespace p2p
