// An in-memory duplex byte pipe: two ByteStream ends, each reading what the
// other writes. The in-memory transport's connections and many unit tests
// run over it.
//
// Both ends belong to one io_context served by one thread (they may be used
// from different strands of it): the pipe's state is shared without locks.
// Each direction holds at most `capacity` bytes before a writer waits for the
// reader, as a socket's buffers would make it; a single write may pass the
// bound, so a write never waits for room it cannot get.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "p2p/core/stream.hpp"

namespace p2p {

class MemoryPipe;

class MemoryStream final : public ByteStream {
public:
    MemoryStream(std::shared_ptr<MemoryPipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
    ~MemoryStream() override;
    Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
    Task<base::Result<void>> write(BytesView data) override;
    Task<base::Result<void>> close_write() override;
    void abort() override;

private:
    std::shared_ptr<MemoryPipe> pipe_;
    int side_;
};

inline constexpr std::size_t kUnboundedPipe = std::numeric_limits<std::size_t>::max();

// Both ends of a fresh pipe.
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_pipe(
    const Executor& ex, std::size_t capacity = kUnboundedPipe);

}  // namespace p2p
