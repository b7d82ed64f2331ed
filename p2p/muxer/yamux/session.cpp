/*
 * Runs a yamux session over one ByteStream. Session keeps weak references to its Stream objects,
 * and each Stream keeps a shared reference back to its Session. Every outgoing frame is appended
 * to out_ by queue_frame and sent in batches by writer_loop; reader_loop decodes headers, lets
 * handle_frame apply flags and windows, and hands payloads to streams through deliver. Flow
 * control is per stream: the peer's window updates credit send_window_, while maybe_update_window
 * restores recv_window_ as the application reads, and window growth is capped by a connection-wide
 * total. start spawns the reader, writer and idle loops, each holding the session alive. close
 * sends go-away and lets the writer flush it, while shutdown aborts the transport and fires the
 * closed handler.
 */
#include "p2p/muxer/yamux/session.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "p2p/core/read_buffer.hpp"

namespace p2p::yamux {

namespace {
// Payload of the session's own ping; an ack carrying this value is taken as the reply when
// measuring rtt_.
constexpr std::uint32_t kRttPingValue = 0x6f727669;  // "orvi"
// Bytes taken from the connection per read; also the resting size of the
// session's receive buffer.
constexpr std::size_t kReadChunk = 16 * 1024;
// Longest wait between close_with and the forced shutdown when the writer cannot flush the
// go-away.
constexpr auto kCloseFlushLimit = std::chrono::seconds(5);
}  // namespace

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id, std::uint32_t window)
    : session_(std::move(session)),
      id_(id),
      recv_window_(window),
      window_size_(window),
      send_window_(window),
      last_update_(std::chrono::steady_clock::now()),
      readable_(session_->executor()),
      writable_(session_->executor()) {}

// A stream dropped while still open sends a reset so the peer stops using it. Nothing is sent if
// the stream is fully closed, already reset, or on a closed session. forget runs in every case,
// removing the id and its granted window from the session.
Stream::~Stream() {
    if (!reset_ && !(local_closed_ && remote_closed_) && !session_->closed()) {
        session_->queue_frame({FrameType::window_update, flags::rst, id_, 0});
    }
    session_->forget(id_);
}

// Buffered bytes are returned before reset or FIN is checked, so data that arrived before a FIN is
// still read. 0 means end of stream only once the buffer is empty.
Task<base::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
    for (;;) {
        if (!recv_.empty()) break;
        if (reset_) co_return base::Error("stream reset");
        if (remote_closed_) co_return std::size_t{0};
        if (session_->closed()) co_return base::Error("connection closed");
        // Woken by deliver, finish_frame, abort and wake_everyone.
        co_await readable_.wait();
    }
    const std::size_t n = std::min(out.size(), recv_.size());
    std::memcpy(out.data(), recv_.data(), n);
    recv_.consume(n);
    // Reading frees receive space, which may earn the peer more credit.
    maybe_update_window();
    co_return n;
}

// Credit is the part of window_size_ the peer holds neither as recv_window_ nor as unread bytes,
// and it is sent only once it reaches half a window. Example: a 256 KiB window, 100 KiB
// recv_window_ and 20 KiB unread give 120 KiB outstanding and 136 KiB credit, which clears the 128
// KiB threshold, so an update is sent.
void Stream::maybe_update_window() {
    if (remote_closed_ || reset_ || session_->closed()) return;
    const std::uint64_t unread = recv_.size();
    // 64-bit sums keep a near-maximum window plus buffered bytes from wrapping.
    const std::uint64_t outstanding = static_cast<std::uint64_t>(recv_window_) + unread;
    if (outstanding >= window_size_) return;
    std::uint64_t credit = window_size_ - outstanding;
    if (credit < window_size_ / 2) return;

    // A reader that drained a whole window quickly gets a larger one, so a
    // fast consumer is not held to one window per round trip.
    const auto now = std::chrono::steady_clock::now();
    // Four round trips plus 2 ms of slack; with rtt_ at 10 ms this is 42 ms.
    const auto quick = 4 * session_->rtt_ + std::chrono::milliseconds(2);
    const Config& cfg = session_->config_;
    if (unread == 0 && now - last_update_ < quick && window_size_ < cfg.max_stream_window &&
        session_->granted_total_ + window_size_ <= cfg.max_connection_window) {
        // Doubling a 256 KiB window adds 256 KiB to both granted_total_ and the credit, so the new
        // 512 KiB window is granted at once, less what is still outstanding.
        session_->granted_total_ += window_size_;
        credit += window_size_;
        window_size_ *= 2;
    }
    // Reset on every update, so quickness is measured between consecutive updates.
    last_update_ = now;
    recv_window_ += static_cast<std::uint32_t>(credit);
    session_->queue_frame(
        {FrameType::window_update, 0, id_, static_cast<std::uint32_t>(credit)});
}

// Splits data into frames no larger than the send window and max_frame_data. It waits on writable_
// when credit runs out and on drained_ when out_ reaches write_queue_limit. It returns once
// everything is queued, not once it is on the wire.
Task<base::Result<void>> Stream::write(BytesView data) {
    Session& s = *session_;
    while (!data.empty()) {
        // These checks are rerun after every wait, because a wait can end in a reset or a close.
        if (reset_) co_return base::Error("stream reset");
        if (s.closed()) co_return base::Error("connection closed");
        if (local_closed_) co_return base::Error("stream closed for writing");
        if (send_window_ == 0) {
            co_await writable_.wait();
            continue;
        }
        if (s.out_.size() >= s.config_.write_queue_limit) {
            co_await s.drained_.wait();
            continue;
        }
        const std::size_t n =
            std::min({data.size(), static_cast<std::size_t>(send_window_), s.config_.max_frame_data});
        s.queue_frame({FrameType::data, 0, id_, static_cast<std::uint32_t>(n)}, data.first(n));
        // The window is charged at queue time, matching what the peer counts on arrival.
        send_window_ -= static_cast<std::uint32_t>(n);
        data = data.subspan(n);
    }
    co_return base::Result<void>{};
}

// FIN goes out as an empty data frame; a second call succeeds without sending anything.
Task<base::Result<void>> Stream::close_write() {
    if (reset_) co_return base::Error("stream reset");
    if (session_->closed()) co_return base::Error("connection closed");
    if (!local_closed_) {
        local_closed_ = true;
        session_->queue_frame({FrameType::data, flags::fin, id_, 0});
        // If the peer already sent FIN, both halves are now closed and the stream leaves the
        // session map.
        if (remote_closed_) session_->forget(id_);
    }
    co_return base::Result<void>{};
}

// Local reset. No RST is sent if both halves had already closed or the session is down. Waiters
// are woken so they see reset_ and fail.
void Stream::abort() {
    if (reset_) return;
    const bool finished = local_closed_ && remote_closed_;
    reset_ = true;
    if (!finished && !session_->closed()) {
        session_->queue_frame({FrameType::window_update, flags::rst, id_, 0});
    }
    session_->forget(id_);
    readable_.notify();
    writable_.notify();
}

// --------------------------------------------------------------- Session

Session::Session(Executor ex, std::unique_ptr<ByteStream> io, Bytes initial, bool is_client,
                 Config config)
    : ex_(std::move(ex)),
      io_(std::move(io)),
      inbuf_(std::move(initial)),
      is_client_(is_client),
      config_(config),
      next_id_(is_client ? 1 : 2),
      out_ready_(ex_),
      drained_(ex_),
      ack_freed_(ex_),
      idle_changed_(ex_),
      idle_timer_(ex_),
      idle_since_(std::chrono::steady_clock::now()) {}

Session::~Session() = default;

// The handlers are stored before the loops start, so the first inbound SYN finds on_inbound_ set.
// The first ping is timestamped so that its ack sets rtt_.
void Session::start(InboundHandler on_inbound, ClosedHandler on_closed) {
    on_inbound_ = std::move(on_inbound);
    on_closed_ = std::move(on_closed);
    auto self = shared_from_this();
    ping_sent_ = std::chrono::steady_clock::now();
    queue_frame({FrameType::ping, flags::syn, 0, kRttPingValue});
    asio::co_spawn(ex_, [self]() { return self->reader_loop(); }, asio::detached);
    asio::co_spawn(ex_, [self]() { return self->writer_loop(); }, asio::detached);
    asio::co_spawn(ex_, [self]() { return self->idle_loop(); }, asio::detached);
}

// Only the empty-to-nonempty transition notifies, since the writer waits only while out_ is empty.
void Session::queue_frame(const Header& h, BytesView data) {
    const bool was_empty = out_.empty();
    append_header(out_, h);
    out_.insert(out_.end(), data.begin(), data.end());
    if (was_empty) out_ready_.notify();
}

// Returns null both for unknown ids and for entries whose Stream has already been destroyed.
std::shared_ptr<Stream> Session::find(std::uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    return it->second.lock();
}

// Returns the stream's grant from granted_total_, clamped at zero. For an outbound stream still
// waiting for its ACK, it also frees a backlog slot for open_stream. Unknown ids are ignored, so a
// repeated call has no effect.
void Session::forget(std::uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (auto s = it->second.lock()) {
        granted_total_ -= std::min<std::uint64_t>(granted_total_, s->window_size_);
        if (s->outbound_ && !s->acked_) {
            --unacked_outbound_;
            ack_freed_.notify();
        }
    }
    streams_.erase(it);
    note_activity();
}

// Restarts the idle clock whenever the last stream goes away.
void Session::note_activity() {
    if (streams_.empty()) {
        idle_since_ = std::chrono::steady_clock::now();
        idle_changed_.notify();
    }
}

// Waits on ack_freed_ while max_ack_backlog outbound streams await ACKs; the limits are rechecked
// after each wake, since a close or go-away may have arrived meanwhile.
Task<base::Result<std::shared_ptr<Stream>>> Session::open_stream() {
    for (;;) {
        if (closed_) co_return base::Error("connection closed");
        if (remote_go_away_) co_return base::Error("remote is going away");
        if (streams_.size() >= config_.max_streams) co_return base::Error("too many streams");
        if (unacked_outbound_ < config_.max_ack_backlog) break;
        co_await ack_freed_.wait();
    }
    // Ids step by two, so the client keeps odd ids and the server even ones; ids above 0xfffffffd
    // are refused.
    if (next_id_ > 0xfffffffd) co_return base::Error("stream ids exhausted");
    const std::uint32_t id = next_id_;
    next_id_ += 2;
    auto stream = std::make_shared<Stream>(shared_from_this(), id, config_.initial_window);
    stream->outbound_ = true;
    streams_.emplace(id, stream);
    granted_total_ += stream->window_size_;
    ++unacked_outbound_;
    // Wakes idle_loop so it leaves the idle countdown.
    idle_changed_.notify();
    // The SYN rides on an empty window update; the peer's ACK later frees the backlog slot.
    queue_frame({FrameType::window_update, flags::syn, id, 0});
    co_return stream;
}

// Every waiter rechecks its state after waking and sees closed_ or reset_.
void Session::wake_everyone() {
    for (auto& [id, weak] : streams_) {
        if (auto s = weak.lock()) {
            s->readable_.notify();
            s->writable_.notify();
        }
    }
    out_ready_.notify();
    drained_.notify();
    ack_freed_.notify();
    idle_changed_.notify();
    idle_timer_.cancel();
}

void Session::close(std::uint32_t code) { close_with(code, base::Error("connection closed")); }

// Go-away is queued before closed_ is set. The writer keeps sending while out_ is non-empty even
// after closed_, so the frame still goes out.
void Session::close_with(std::uint32_t code, base::Error why) {
    if (closed_) return;
    queue_frame({FrameType::go_away, 0, 0, code});
    closed_ = true;
    close_reason_ = std::move(why);
    wake_everyone();
    // The writer flushes the go-away and then ends the connection; a peer
    // that stops reading does not keep it open longer than this.
    asio::co_spawn(
        ex_,
        [self = shared_from_this()]() -> Task<void> {
            // The captured shared pointer keeps the session alive until this fires; shutdown then
            // runs even if the writer already called it.
            asio::steady_timer t(self->ex_, kCloseFlushLimit);
            co_await t.async_wait(use_tuple);
            self->shutdown(self->close_reason_);
        },
        asio::detached);
}

// Force-close. The handlers are cleared before on_closed_ runs, so it fires at most once and no
// inbound stream is accepted afterwards.
void Session::shutdown(const base::Error& why) {
    if (!closed_) {
        closed_ = true;
        close_reason_ = why;
    }
    wake_everyone();
    io_->abort();
    if (on_closed_) {
        auto cb = std::move(on_closed_);
        on_closed_ = nullptr;
        on_inbound_ = nullptr;
        cb(why);
    }
}

// Applies everything a header carries except a data payload, which reader_loop later hands to
// deliver.
base::Result<void> Session::handle_frame(const Header& h) {
    switch (h.type) {
        case FrameType::ping:
            if (h.flags & flags::syn) {
                queue_frame({FrameType::ping, flags::ack, 0, h.length});
            } else if ((h.flags & flags::ack) && h.length == kRttPingValue) {
                rtt_ = std::chrono::steady_clock::now() - ping_sent_;
            }
            return {};
        case FrameType::go_away:
            // Stops new outbound streams only: waiters in open_stream wake and fail, while
            // existing streams carry on.
            remote_go_away_ = true;
            ack_freed_.notify();
            return {};
        case FrameType::data:
        case FrameType::window_update:
            break;
    }
    if (h.stream_id == 0) return base::Error("yamux: stream frame on the session id");

    std::shared_ptr<Stream> s = find(h.stream_id);
    if (h.flags & flags::syn) {
        // Remote-opened ids have the peer's parity: odd when we are the server, even when we are
        // the client.
        const bool remote_parity = (h.stream_id % 2 == 1) != is_client_;
        if (!remote_parity) return base::Error("yamux: SYN with our stream id parity");
        if (streams_.count(h.stream_id)) return base::Error("yamux: SYN for an open stream");
        // A refused SYN gets a reset instead of failing the session.
        if (closed_ || streams_.size() >= config_.max_streams || !on_inbound_) {
            queue_frame({FrameType::window_update, flags::rst, h.stream_id, 0});
            return {};
        }
        s = std::make_shared<Stream>(shared_from_this(), h.stream_id, config_.initial_window);
        // Inbound streams count as acknowledged, so they never hold a backlog slot.
        s->acked_ = true;
        streams_.emplace(h.stream_id, s);
        granted_total_ += s->window_size_;
        idle_changed_.notify();
        queue_frame({FrameType::window_update, flags::ack, h.stream_id, 0});
        // The handler takes its own reference; the frame's data follows.
        on_inbound_(s);
        // Looked up again because the handler may have reset the stream; if it is gone, the rest
        // of the frame is ignored.
        s = find(h.stream_id);
    }
    if (!s) return {};  // a stream we already let go of
    if ((h.flags & flags::ack) && s->outbound_ && !s->acked_) {
        s->acked_ = true;
        --unacked_outbound_;
        ack_freed_.notify();
    }
    if (h.type == FrameType::window_update) {
        // Rejects credit that would push send_window_ past 2^32-1.
        if (h.length > 0xffffffffu - s->send_window_) return base::Error("yamux: window overflow");
        s->send_window_ += h.length;
        s->writable_.notify();
    } else if (h.length > s->recv_window_) {
        return base::Error("yamux: receive window exceeded");
    } else {
        s->recv_window_ -= h.length;
    }
    return {};
}

base::Result<void> Session::deliver(std::uint32_t id, BytesView data) {
    auto s = find(id);
    // Data for an unknown or reset stream is dropped without error.
    if (!s || s->reset_) return {};
    if (s->remote_closed_) return base::Error("yamux: data after FIN");
    s->recv_.append(data);
    s->readable_.notify();
    return {};
}

// Parses frames from a ReadBuffer seeded with bytes read before the session existed. A payload can
// span many reads, so current and remaining carry it between passes, and each buffered chunk is
// delivered at once.
Task<void> Session::reader_loop() {
    auto self = shared_from_this();
    ReadBuffer buf(std::max<std::size_t>(inbuf_.size(), kReadChunk));
    buf.append(inbuf_);
    // Swapping with an empty vector releases inbuf_'s memory.
    Bytes().swap(inbuf_);
    std::optional<Header> current;  // data frame whose payload is being read
    std::uint32_t remaining = 0;

    // FIN and RST apply only after the whole payload is delivered, so data sent alongside a FIN is
    // still readable.
    auto finish_frame = [&](const Header& h) {
        if (!(h.flags & (flags::fin | flags::rst))) return;
        auto s = find(h.stream_id);
        if (!s) return;
        if (h.flags & flags::rst) {
            s->reset_ = true;
            forget(h.stream_id);
        } else {
            s->remote_closed_ = true;
            // The stream leaves the map only once both halves are closed.
            if (s->local_closed_) forget(h.stream_id);
        }
        s->readable_.notify();
        s->writable_.notify();
    };

    for (;;) {
        for (;;) {
            if (current) {
                const std::size_t n = std::min<std::size_t>(remaining, buf.size());
                if (n > 0) {
                    if (auto r = deliver(current->stream_id, BytesView(buf.data(), n)); !r) {
                        close_with(go_away::protocol_error, r.error());
                        co_return;
                    }
                    buf.consume(n);
                    remaining -= static_cast<std::uint32_t>(n);
                }
                // Payload incomplete, so more is read from the connection.
                if (remaining > 0) break;
                finish_frame(*current);
                current.reset();
                continue;
            }
            if (buf.size() < kHeaderSize) break;
            auto h = decode_header(buf.data());
            if (!h) {
                close_with(go_away::protocol_error, h.error());
                co_return;
            }
            buf.consume(kHeaderSize);
            if (auto r = handle_frame(*h); !r) {
                close_with(go_away::protocol_error, r.error());
                co_return;
            }
            if (h->type == FrameType::data && h->length > 0) {
                current = *h;
                remaining = h->length;
            } else if (h->type == FrameType::data || h->type == FrameType::window_update) {
                finish_frame(*h);
            }
        }
        // After a close, frames keep being processed until the writer has flushed.
        if (closed_ && writer_done_) co_return;
        auto n = co_await io_->read_some(buf.prepare(kHeaderSize, kReadChunk));
        if (!n) {
            shutdown(n.error());
            co_return;
        }
        // A zero-byte read is the peer's end of stream.
        if (*n == 0) {
            shutdown(base::Error("connection closed by the remote"));
            co_return;
        }
        buf.commit(*n);
    }
}

// The whole of out_ is swapped into batch, so frames queued during a write form the next batch.
// Writers blocked on write_queue_limit are woken.
Task<void> Session::writer_loop() {
    auto self = shared_from_this();
    Bytes batch;
    for (;;) {
        while (out_.empty() && !closed_) co_await out_ready_.wait();
        // Reached only when closed_ is set and nothing is left to send.
        if (out_.empty()) break;
        batch.clear();
        batch.swap(out_);
        drained_.notify();
        auto r = co_await io_->write(batch);
        if (!r) {
            writer_done_ = true;
            shutdown(r.error());
            co_return;
        }
    }
    writer_done_ = true;
    // Everything queued before the close, including go-away, is out.
    shutdown(close_reason_.message().empty() ? base::Error("connection closed") : close_reason_);
}

// Closes with a normal go-away once the session has had no streams for idle_timeout. While streams
// exist it waits on idle_changed_. Otherwise it sleeps until the deadline and rechecks, because a
// stream opened and closed in the meantime moves idle_since_.
Task<void> Session::idle_loop() {
    auto self = shared_from_this();
    while (!closed_) {
        if (!streams_.empty()) {
            co_await idle_changed_.wait();
            continue;
        }
        const auto deadline = idle_since_ + config_.idle_timeout;
        if (std::chrono::steady_clock::now() >= deadline) {
            close(go_away::normal);
            co_return;
        }
        idle_timer_.expires_at(deadline);
        co_await idle_timer_.async_wait(use_tuple);
    }
}

}  // namespace p2p::yamux
