// An in-memory duplex byte pipe for tests: two ByteStream ends on one
// executor, each reading what the other writes.
#pragma once

#include <memory>
#include <utility>

#include "p2p/core/stream.hpp"

namespace p2p::testing {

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

// Both ends of a fresh pipe.
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_pipe(const Executor& ex);

}  // namespace p2p::testing
