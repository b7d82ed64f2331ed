// A Yamux session: many streams over one secured connection.
//
// Everything here runs on the connection's strand: the reader loop, the
// writer loop and every coroutine that uses a stream of this session. The
// reader never waits for a slow stream consumer: flow-control windows bound
// what a peer may send, and a peer that overruns one is a protocol error.
//
// Stream states (local view):
//
//   open --close_write()--> write-closed --FIN received--> closed
//   open --FIN received---> read-closed  --close_write()--> closed
//   any  --RST either way / session end--> reset
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "p2p/core/read_buffer.hpp"
#include "p2p/core/stream.hpp"
#include "p2p/muxer/yamux/frame.hpp"

namespace p2p::yamux {

struct Config {
    std::size_t max_streams = 512;
    std::uint32_t initial_window = 256 * 1024;
    // A stream's receive window grows up to this while its reader keeps up.
    std::uint32_t max_stream_window = 16 * 1024 * 1024;
    // All stream windows of a connection together.
    std::uint64_t max_connection_window = 1024ull * 1024 * 1024;
    std::size_t max_frame_data = 16 * 1024;
    // Outbound streams not yet acknowledged by the remote.
    std::size_t max_ack_backlog = 256;
    // Bytes queued for the socket before writers wait.
    std::size_t write_queue_limit = 1024 * 1024;
    std::chrono::seconds idle_timeout{300};
};

class Session;

class Stream final : public ByteStream, public std::enable_shared_from_this<Stream> {
public:
    Stream(std::shared_ptr<Session> session, std::uint32_t id, std::uint32_t window);
    ~Stream() override;

    Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
    Task<base::Result<void>> write(BytesView data) override;
    Task<base::Result<void>> close_write() override;
    // Abandons the stream in both directions (sends RST).
    void abort() override;

    std::uint32_t id() const { return id_; }
    Session& session() { return *session_; }

private:
    friend class Session;
    void maybe_update_window();

    std::shared_ptr<Session> session_;
    std::uint32_t id_;
    // Received, not yet read; consumed bytes are reclaimed as it refills,
    // so it holds at most about two windows.
    ReadBuffer recv_;
    std::uint32_t recv_window_;    // what the remote may still send
    std::uint32_t window_size_;    // the window we aim to grant
    std::uint32_t send_window_;    // what we may still send
    std::chrono::steady_clock::time_point last_update_;
    bool local_closed_ = false;
    bool remote_closed_ = false;
    bool reset_ = false;
    bool acked_ = false;
    bool outbound_ = false;
    Signal readable_;
    Signal writable_;
};

class Session final : public std::enable_shared_from_this<Session> {
public:
    using InboundHandler = std::function<void(std::shared_ptr<Stream>)>;
    using ClosedHandler = std::function<void(const base::Error&)>;

    // `initial` holds bytes already read from `io` by the negotiation.
    Session(Executor ex, std::unique_ptr<ByteStream> io, Bytes initial, bool is_client,
            Config config = {});
    ~Session();

    // Starts the reader, writer and idle loops.
    void start(InboundHandler on_inbound, ClosedHandler on_closed);
    Task<base::Result<std::shared_ptr<Stream>>> open_stream();
    // Sends go-away and closes the connection.
    void close(std::uint32_t code = go_away::normal);

    bool closed() const { return closed_; }
    std::size_t num_streams() const { return streams_.size(); }
    const Executor& executor() const { return ex_; }

private:
    friend class Stream;

    Task<void> reader_loop();
    Task<void> writer_loop();
    Task<void> idle_loop();
    base::Result<void> handle_frame(const Header& h);
    base::Result<void> deliver(std::uint32_t id, BytesView data);
    void queue_frame(const Header& h, BytesView data = {});
    void shutdown(const base::Error& why);
    void close_with(std::uint32_t code, base::Error why);
    // Wakes every waiting coroutine so it sees the session's end.
    void wake_everyone();
    void forget(std::uint32_t id);
    std::shared_ptr<Stream> find(std::uint32_t id);
    void note_activity();

    Executor ex_;
    std::unique_ptr<ByteStream> io_;
    Bytes inbuf_;
    bool is_client_;
    Config config_;
    std::uint32_t next_id_;
    std::map<std::uint32_t, std::weak_ptr<Stream>> streams_;
    std::uint64_t granted_total_ = 0;  // sum of window sizes of live streams
    std::size_t unacked_outbound_ = 0;
    Bytes out_;
    bool closed_ = false;
    bool remote_go_away_ = false;
    bool writer_done_ = false;
    Signal out_ready_;
    Signal drained_;
    Signal ack_freed_;
    Signal idle_changed_;
    asio::steady_timer idle_timer_;
    base::Error close_reason_;
    InboundHandler on_inbound_;
    ClosedHandler on_closed_;
    std::chrono::steady_clock::time_point idle_since_;
    std::chrono::steady_clock::time_point ping_sent_;
    std::chrono::steady_clock::duration rtt_{};
};

}  // namespace p2p::yamux
