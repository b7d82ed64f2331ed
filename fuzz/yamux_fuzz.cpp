// Runs a Yamux session whose remote sends arbitrary bytes. The first byte
// picks the set-up:
//   bit 0: the session is the client (else the server)
//   bit 1: tiny windows, frames and stream limits, so flow control and the
//          stream cap are reached by short inputs
//   bit 2: we open a stream of our own and write to it, so the remote's
//          acknowledgements and window updates meet a waiting writer
// the rest is what the remote sends, followed by the end of its half.
// Inbound streams are read to their end and answered. The run is bounded:
// the event loop is polled until nothing is ready, then the session is
// closed. Besides not crashing, checks that whatever the session writes is
// a sequence of well-formed frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "p2p/muxer/yamux/frame.hpp"
#include "p2p/muxer/yamux/session.hpp"
#include "p2p/testing/memory_stream.hpp"

namespace {

using namespace p2p;
using namespace p2p::yamux;

void check(bool ok) {
    if (!ok) std::abort();
}

// Runs ready handlers until none is left; timers far in the future (idle,
// close flush) do not keep it going.
void settle(asio::io_context& io) {
    for (int i = 0; i < 100000; ++i) {
        if (io.poll() == 0) return;
        if (io.stopped()) io.restart();
    }
}

Task<void> serve(std::shared_ptr<Stream> s) {
    BufferedReader r(*s);
    auto data = co_await r.read_to_end(1 << 20);
    if (!data) co_return;
    if (!(co_await s->write(as_bytes("ok")))) co_return;
    (void)co_await s->close_write();
}

Task<void> collect(ByteStream& remote, Bytes& out) {
    std::uint8_t buf[4096];
    for (;;) {
        auto n = co_await remote.read_some(buf);
        if (!n || *n == 0) co_return;
        out.insert(out.end(), buf, buf + *n);
    }
}

// Everything the session wrote must split into valid frames; only data
// frames carry a payload.
void check_frames(const Bytes& wire) {
    std::size_t at = 0;
    while (at < wire.size()) {
        check(wire.size() - at >= kHeaderSize);
        auto h = decode_header(wire.data() + at);
        check(h.has_value());
        at += kHeaderSize;
        if (h->type == FrameType::data) {
            check(wire.size() - at >= h->length);
            at += h->length;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const BytesView input(data + 1, size - 1);

    asio::io_context io;
    auto [local, remote] = testing::make_pipe(io.get_executor());
    ByteStream& remote_end = *remote;

    Config config;
    if (mode & 2) {
        config.max_streams = 3;
        config.initial_window = 64;
        config.max_stream_window = 256;
        config.max_connection_window = 1024;
        config.max_frame_data = 16;
        config.max_ack_backlog = 2;
        config.write_queue_limit = 256;
    }
    auto session = std::make_shared<Session>(io.get_executor(), std::move(local), Bytes{},
                                             (mode & 1) != 0, config);
    session->start(
        [](std::shared_ptr<Stream> s) {
            asio::co_spawn(s->session().executor(), serve(s), asio::detached);
        },
        [](const base::Error&) {});

    if (mode & 4) {
        asio::co_spawn(
            io,
            [session]() -> Task<void> {
                auto s = co_await session->open_stream();
                if (!s) co_return;
                Bytes payload(300, 'x');
                if (!(co_await (*s)->write(payload))) co_return;
                (void)co_await (*s)->close_write();
                BufferedReader r(**s);
                (void)co_await r.read_to_end(1 << 20);
            },
            asio::detached);
    }

    Bytes wire;
    asio::co_spawn(io, collect(remote_end, wire), asio::detached);
    asio::co_spawn(
        io,
        [&remote_end, input]() -> Task<void> {
            if (!input.empty()) (void)co_await remote_end.write(input);
            (void)co_await remote_end.close_write();
        },
        asio::detached);

    settle(io);
    session->close();
    settle(io);
    check_frames(wire);
    return 0;
}
