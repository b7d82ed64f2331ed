// Pieces shared by both ends of a relay: reading and writing one relay
// message on a stream, and StrandStream, which lets a stream that belongs to
// one connection's strand be used from another.
#pragma once

#include <memory>

#include "p2p/core/stream.hpp"
#include "p2p/protocols/relay/relay_message.hpp"

namespace p2p::relay {

// Writes uvarint(len) and the encoded message.
Task<base::Result<void>> write_message(ByteStream& stream, BytesView encoded);
// One length-prefixed message of at most kMaxRelayMessage bytes.
Task<base::Result<HopMessage>> read_hop(BufferedReader& reader);
Task<base::Result<StopMessage>> read_stop(BufferedReader& reader);

// A byte stream owned by another strand (`home`, the strand of the Yamux
// session that carries it), usable from any executor: each operation runs
// on `home` and its result comes back to the caller's executor, so the
// stream's state is only ever touched on its own strand even with several
// threads. Bytes read past a handshake (`buffered`) are handed out first.
//
// Dropping it aborts the stream: whoever holds the wrapper owns the stream.
// One reader and one writer at a time, as for any ByteStream.
class StrandStream final : public ByteStream {
  public:
    StrandStream(std::shared_ptr<ByteStream> inner, Executor home, Bytes buffered = {});
    ~StrandStream() override;
    StrandStream(const StrandStream&) = delete;
    StrandStream& operator=(const StrandStream&) = delete;

    Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
    Task<base::Result<void>> write(BytesView data) override;
    Task<base::Result<void>> close_write() override;
    void abort() override;

  private:
    std::shared_ptr<ByteStream> inner_;
    Executor home_;
    Bytes buffered_;
    std::size_t buffered_pos_ = 0;
};

}  // namespace p2p::relay
