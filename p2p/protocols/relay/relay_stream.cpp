/*
 * Frames relay messages as a uvarint length plus body, reads one length-capped message and decodes
 * it, and implements StrandStream. StrandStream first replays bytes buffered past a handshake,
 * then runs every read, write and close on the stream's home executor and awaits the result back
 * on the caller's.
 */
#include "p2p/protocols/relay/relay_stream.hpp"

#include <algorithm>
#include <cstring>

#include "p2p/core/varint.hpp"

namespace p2p::relay {

Task<base::Result<void>> write_message(ByteStream& stream, BytesView encoded) {
    Bytes framed;
    // A 300-byte message gets the two-byte prefix 0xAC 0x02, 302 bytes in all, written in one
    // call.
    varint::append(framed, encoded.size());
    framed.insert(framed.end(), encoded.begin(), encoded.end());
    co_return co_await stream.write(framed);
}

Task<base::Result<HopMessage>> read_hop(BufferedReader& reader) {
    auto bytes = co_await reader.read_length_prefixed(kMaxRelayMessage);
    // Read errors gain context; decode errors are returned as decode_hop gives them.
    if (!bytes) co_return std::move(bytes).error().context("reading a hop message");
    co_return decode_hop(*bytes);
}

Task<base::Result<StopMessage>> read_stop(BufferedReader& reader) {
    auto bytes = co_await reader.read_length_prefixed(kMaxRelayMessage);
    if (!bytes) co_return std::move(bytes).error().context("reading a stop message");
    co_return decode_stop(*bytes);
}

StrandStream::StrandStream(std::shared_ptr<ByteStream> inner, Executor home, Bytes buffered)
    : inner_(std::move(inner)), home_(std::move(home)), buffered_(std::move(buffered)) {}

StrandStream::~StrandStream() {
    abort();
}

Task<base::Result<std::size_t>> StrandStream::read_some(std::span<std::uint8_t> out) {
    // Buffered bytes are served without crossing strands, and the buffer is freed once fully
    // handed out.
    if (buffered_pos_ < buffered_.size()) {
        const std::size_t n = std::min(out.size(), buffered_.size() - buffered_pos_);
        std::memcpy(out.data(), buffered_.data() + buffered_pos_, n);
        buffered_pos_ += n;
        if (buffered_pos_ == buffered_.size()) {
            buffered_ = Bytes();
            buffered_pos_ = 0;
        }
        co_return n;
    }
    // The span points into the caller's buffer, which stays alive because the caller awaits the
    // result.
    auto work = [inner = inner_, out]() -> Task<base::Result<std::size_t>> {
        co_return co_await inner->read_some(out);
    };
    auto result = co_await asio::co_spawn(home_, std::move(work), asio::use_awaitable);
    co_return result;
}

Task<base::Result<void>> StrandStream::write(BytesView data) {
    auto work = [inner = inner_, data]() -> Task<base::Result<void>> {
        co_return co_await inner->write(data);
    };
    auto result = co_await asio::co_spawn(home_, std::move(work), asio::use_awaitable);
    co_return result;
}

Task<base::Result<void>> StrandStream::close_write() {
    auto work = [inner = inner_]() -> Task<base::Result<void>> {
        co_return co_await inner->close_write();
    };
    auto result = co_await asio::co_spawn(home_, std::move(work), asio::use_awaitable);
    co_return result;
}

void StrandStream::abort() {
    // Posted rather than awaited, so it can run from the destructor; the captured pointer keeps
    // the stream alive until the post runs.
    asio::post(home_, [inner = inner_] { inner->abort(); });
}

}  // namespace p2p::relay
