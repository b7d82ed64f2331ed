/*
 * Implements an unbounded in-memory duplex pipe. make_pipe builds one shared MemoryPipe and two
 * MemoryStream ends, side 0 and side 1, that both hold it. Each end writes into its own Direction
 * and reads from the other's. A write or close_write notifies the reading side's signal, so a
 * suspended read_some checks the state again. abort marks the caller's direction and wakes both
 * sides, so a read on either end fails at its next check.
 */
#include "p2p/testing/memory_stream.hpp"

#include <algorithm>
#include <cstring>

namespace p2p::testing {

// Direction d carries bytes written by side d to side 1 - d.
class MemoryPipe {
public:
    explicit MemoryPipe(const Executor& ex) : signals_{Signal(ex), Signal(ex)} {}
    struct Direction {
        Bytes data;
        bool closed = false;   // writer half-closed
        bool aborted = false;  // either side aborted
    };
    Direction dir[2];
    Signal signals_[2];  // readable, per reading side
};

MemoryStream::~MemoryStream() { abort(); }

Task<base::Result<std::size_t>> MemoryStream::read_some(std::span<std::uint8_t> out) {
    auto& in = pipe_->dir[1 - side_];
    for (;;) {
        // An end that aborted itself fails every read at once, even while bytes are still queued
        // for it.
        if (pipe_->dir[side_].aborted) co_return base::Error("connection aborted");
        // Bytes sent before the other side aborted still arrive, as over TCP.
        if (!in.data.empty()) break;
        if (in.aborted) co_return base::Error("connection reset");
        if (in.closed) co_return std::size_t{0};
        co_await pipe_->signals_[side_].wait();
    }
    // A short buffer takes a prefix: with 10 bytes queued and a 4-byte span, the read returns 4
    // and leaves 6 for the next read.
    const std::size_t n = std::min(out.size(), in.data.size());
    std::memcpy(out.data(), in.data.data(), n);
    in.data.erase(in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
}

Task<base::Result<void>> MemoryStream::write(BytesView data) {
    auto& out = pipe_->dir[side_];
    if (out.aborted || pipe_->dir[1 - side_].aborted) co_return base::Error("connection reset");
    if (out.closed) co_return base::Error("write after close");
    out.data.insert(out.data.end(), data.begin(), data.end());
    pipe_->signals_[1 - side_].notify();
    co_return base::Result<void>{};
}

Task<base::Result<void>> MemoryStream::close_write() {
    pipe_->dir[side_].closed = true;
    pipe_->signals_[1 - side_].notify();
    co_return base::Result<void>{};
}

void MemoryStream::abort() {
    pipe_->dir[side_].aborted = true;
    pipe_->signals_[0].notify();
    pipe_->signals_[1].notify();
}

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_pipe(
    const Executor& ex) {
    auto pipe = std::make_shared<MemoryPipe>(ex);
    return {std::make_unique<MemoryStream>(pipe, 0), std::make_unique<MemoryStream>(pipe, 1)};
}

}  // namespace p2p::testing
