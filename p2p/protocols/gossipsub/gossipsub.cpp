/*
 * Connects the Router to swarm streams. Each peer gets one Link holding a bounded OutQueue and a
 * coroutine that opens and negotiates our outbound stream, then writes the queued frames on the
 * connection's strand. Each inbound stream gets a reader that decodes length-prefixed RPCs and
 * hands them one at a time to the router on the swarm strand. Every router call is followed by
 * flush, which moves the router's outbound RPCs into the peers' queues and its events to
 * observers. Swarm connection events open, move or drop links, and stop closes every queue.
 */
#include "p2p/protocols/gossipsub/gossipsub.hpp"

#include <deque>

#include "p2p/core/varint.hpp"
#include "p2p/multistream/multistream.hpp"

namespace p2p::gossipsub {

// Frames for one peer's outbound stream. Filled on the swarm's strand,
// drained by the writer on the connection's strand.
struct Gossipsub::OutQueue {
    // Control frames and message frames are counted apart, so their bounds are checked apart.
    struct Frame {
        Bytes bytes;        // length prefix and encoded RPC
        std::string topic;  // of the message; empty for control frames
        bool control = false;
    };
    enum class Pop { frame, empty, closed };

    // Both the writer and the ready signal live on the connection's strand; only the counters and
    // the deque are shared across strands, under the mutex.
    explicit OutQueue(const Executor& conn_strand) : strand(conn_strand), ready(conn_strand) {}

    // Producer side. False when the frame was dropped at a bound.
    bool push(Frame f, const Config& c) {
        // The lock is needed because push runs on the swarm strand and pop on the connection
        // strand.
        std::lock_guard lock(mutex);
        // Once the queue is closed, every push fails, and the caller counts the frame as dropped.
        if (closed) return false;
        if (f.control) {
            // Control frames are bounded by count only; their bytes do not enter message_bytes.
            if (control_frames >= c.max_queued_control_frames) return false;
            ++control_frames;
        } else {
            // operator[] creates a zero entry for a new topic. If the frame is then rejected, that
            // entry is removed again so rejected topics leave nothing behind.
            auto& per_topic = topic_frames[f.topic];
            // Any one bound rejects the frame. For example, with a byte bound of 1000 and 900
            // bytes queued, a 200-byte frame is dropped even if the frame count is low.
            if (message_frames >= c.max_queued_frames_per_peer ||
                message_bytes + f.bytes.size() > c.max_queued_bytes_per_peer ||
                per_topic >= c.max_queued_frames_per_topic) {
                if (per_topic == 0) topic_frames.erase(f.topic);
                return false;
            }
            ++per_topic;
            ++message_frames;
            message_bytes += f.bytes.size();
        }
        // One FIFO for both kinds of frame, so frames are written in push order, and enqueue's
        // control-first order holds on the wire.
        frames.push_back(std::move(f));
        return true;
    }

    // Consumer side.
    Pop pop(Frame& out) {
        std::lock_guard lock(mutex);
        if (closed) return Pop::closed;
        if (frames.empty()) return Pop::empty;
        out = std::move(frames.front());
        frames.pop_front();
        // Undoes exactly the counters that push added for this frame's kind and size.
        if (out.control) {
            --control_frames;
        } else {
            --message_frames;
            message_bytes -= out.bytes.size();
            auto it = topic_frames.find(out.topic);
            if (it != topic_frames.end() && --it->second == 0) topic_frames.erase(it);
        }
        return Pop::frame;
    }

    // Clears pending frames, so the writer's next pop returns closed and it half-closes the stream
    // instead of writing what was left.
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        frames.clear();
    }

    // Wakes the writer; callable from any strand.
    static void wake(const std::shared_ptr<OutQueue>& q) {
        // ready may be touched only on its strand, so the notify is posted there. The lambda holds
        // a shared_ptr, keeping the queue alive until the notify runs.
        asio::post(q->strand, [q] { q->ready.notify(); });
    }

    Executor strand;
    Signal ready;  // used on `strand` only
    std::mutex mutex;
    std::deque<Frame> frames;
    std::size_t control_frames = 0;
    std::size_t message_frames = 0;
    std::size_t message_bytes = 0;
    std::unordered_map<std::string, std::size_t> topic_frames;
    bool closed = false;
};

namespace {

Bytes framed(const Bytes& body) {
    Bytes out;
    // Reserves 4 bytes for the length prefix; a longer prefix only costs a reallocation.
    out.reserve(body.size() + 4);
    varint::append(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Ends the inbound stream count of a peer when a reader finishes.
struct InboundSlot {
    std::mutex* mutex;
    std::unordered_map<PeerId, std::size_t>* counts;
    PeerId peer;
    ~InboundSlot() {
        std::lock_guard lock(*mutex);
        auto it = counts->find(peer);
        if (it != counts->end() && --it->second == 0) counts->erase(it);
    }
};

}  // namespace

// Members are initialized in declaration order, so config_ copies config before router_ takes it
// by move, and swarm_ is already set when local_peer is read.
Gossipsub::Gossipsub(std::shared_ptr<Swarm> swarm, Config config)
    : swarm_(std::move(swarm)),
      config_(config),
      router_(std::move(config), swarm_->local_peer()),
      log_(base::log::get("p2p::gossipsub")) {}

Gossipsub::~Gossipsub() = default;

base::Result<void> Gossipsub::install() {
    // An invalid configuration returns before any handler, observer or timer is registered.
    if (auto ok = config_.validate(); !ok) return ok;
    // The handlers, the observer and the heartbeat hold only a weak pointer, so they do not keep
    // Gossipsub alive. A stream arriving after it is gone is aborted.
    std::weak_ptr<Gossipsub> weak = weak_from_this();
    for (const auto& proto : config_.protocols) {
        swarm_->set_handler(proto, [weak](InboundStream in) {
            auto self = weak.lock();
            if (!self) {
                in.stream->abort();
                return;
            }
            {
                std::lock_guard lock(self->inbound_mutex_);
                auto& n = self->inbound_streams_[in.peer];
                // The per-peer limit is checked and the count raised before the reader is spawned;
                // InboundSlot lowers it when the reader ends.
                if (n >= self->config_.max_inbound_streams_per_peer) {
                    in.stream->abort();
                    return;
                }
                ++n;
            }
            // The reader runs on the stream session's executor, not on the swarm strand.
            const Executor ex = in.stream->session().executor();
            asio::co_spawn(ex, self->run_inbound(std::move(in)), asio::detached);
        });
    }
    swarm_->add_observer([weak](const SwarmEvent& ev) {
        if (auto self = weak.lock()) self->on_swarm_event(ev);
    });
    // The timer lives on the swarm strand, so heartbeat and flush run there, alongside the
    // router's other callers.
    heartbeat_ = std::make_shared<asio::steady_timer>(swarm_->strand());
    auto timer = heartbeat_;
    auto loop = [weak, timer, first = config_.heartbeat_initial_delay,
                 every = config_.heartbeat_interval]() -> Task<void> {
        // The first wait uses the initial delay and every later one the interval. The loop ends
        // when stop cancels the timer (ec set), when Gossipsub is gone, or when it has been
        // stopped.
        for (auto wait = first;; wait = every) {
            timer->expires_after(wait);
            auto [ec] = co_await timer->async_wait(use_tuple);
            auto self = weak.lock();
            if (ec || !self || self->stopped_) co_return;
            self->router_.heartbeat(Clock::now());
            self->flush();
        }
    };
    asio::co_spawn(swarm_->strand(), std::move(loop), asio::detached);
    return {};
}

void Gossipsub::stop() {
    // Setting stopped_ makes run_outbound, on_swarm_event, on_inbound_stream and on_rpc ignore
    // anything that completes later.
    stopped_ = true;
    if (heartbeat_) heartbeat_->cancel();
    // Each writer is woken so it sees the closed queue and half-closes. Clearing links_ afterwards
    // means every run_outbound later finds its link not current and leaves the router alone.
    for (auto& [_, link] : links_) {
        link.queue->close();
        OutQueue::wake(link.queue);
    }
    links_.clear();
}

// ---------------------------------------------------------------- local API

bool Gossipsub::subscribe(const std::string& topic) {
    const bool added = router_.subscribe(topic, Clock::now());
    // The flush sends the subscription change to peers right away instead of waiting for the
    // heartbeat.
    flush();
    return added;
}

bool Gossipsub::unsubscribe(const std::string& topic) {
    const bool removed = router_.unsubscribe(topic, Clock::now());
    flush();
    return removed;
}

base::Result<MessageId> Gossipsub::publish(const std::string& topic, Bytes data) {
    // After stop, publishing fails before anything reaches the router.
    if (stopped_) return base::Error("gossipsub is stopped");
    Message m;
    if (config_.sign_messages) {
        m = make_signed_message(swarm_->identity(), swarm_->local_peer(), topic, std::move(data),
                                seqno_.next());
    } else {
        // Unsigned messages carry only topic and data; the seqno counter advances only for signed
        // ones.
        m.topic = topic;
        m.data = std::move(data);
    }
    auto id = router_.publish(std::move(m), Clock::now());
    flush();
    return id;
}

// ---------------------------------------------------------------- connections

void Gossipsub::on_swarm_event(const SwarmEvent& ev) {
    if (stopped_) return;
    if (const auto* e = std::get_if<swarm_event::ConnectionEstablished>(&ev)) {
        // Only one link per peer: later connections to a linked peer open no further stream of
        // ours.
        if (links_.count(e->peer)) return;
        if (auto conn = swarm_->connection(e->connection)) open_outbound(e->peer, conn);
    } else if (const auto* c = std::get_if<swarm_event::ConnectionClosed>(&ev)) {
        auto it = links_.find(c->peer);
        // With no connection left, the peer is forgotten by the router, whether or not it ever had
        // a link.
        if (c->num_remaining == 0) {
            drop_link(c->peer);
            router_.remove_peer(c->peer);
            flush();
            return;
        }
        // A closed connection that did not carry our stream leaves the link untouched.
        if (it == links_.end() || it->second.connection != c->connection) return;
        // Our stream went with that connection: the peer stays in the
        // router and another connection carries a new stream.
        drop_link(c->peer);
        // Example: our stream runs on connection 1, and the peer also has connection 2. Connection
        // 1 closes with num_remaining 1, so the link is dropped, a new outbound stream opens on
        // connection 2, and the router keeps the peer.
        auto conns = swarm_->connections_of(c->peer);
        if (!conns.empty()) open_outbound(c->peer, conns.front());
    }
}

void Gossipsub::drop_link(const PeerId& peer) {
    auto it = links_.find(peer);
    if (it == links_.end()) return;
    // Closing and waking ends the writer; erasing the link makes any run_outbound still holding
    // this queue see that it is no longer current.
    it->second.queue->close();
    OutQueue::wake(it->second.queue);
    links_.erase(it);
}

void Gossipsub::open_outbound(const PeerId& peer, const std::shared_ptr<Connection>& conn) {
    // The link is installed before the stream exists, with open false. Frames enqueued meanwhile
    // wait, and the writer is only woken once negotiation succeeds.
    auto queue = std::make_shared<OutQueue>(conn->strand);
    links_[peer] = Link{queue, conn->id, false};
    asio::co_spawn(swarm_->strand(), run_outbound(peer, conn, queue), asio::detached);
}

Task<void> Gossipsub::run_outbound(PeerId peer, std::shared_ptr<Connection> conn,
                                   std::shared_ptr<OutQueue> queue) {
    // Holding self keeps Gossipsub and its links_ alive across every suspension of this coroutine.
    auto self = shared_from_this();
    using Opened = base::Result<std::shared_ptr<yamux::Stream>>;
    auto session = conn->session;
    auto protocols = config_.protocols;
    const auto timeout = swarm_->config().negotiation_timeout;
    // A named closure: GCC 12 destroys closure temporaries of a co_await
    // expression twice.
    auto open = [session, protocols, timeout]() -> Task<Opened> {
        auto stream = co_await session->open_stream();
        if (!stream) co_return std::move(stream).error();
        auto s = *stream;
        // If negotiation has not finished by the timeout, the guard aborts the stream, and
        // select_outbound then fails. A cancelled guard passes an error code, so it does not
        // abort.
        asio::steady_timer guard(session->executor(), timeout);
        guard.async_wait([s](boost::system::error_code ec) {
            if (!ec) s->abort();
        });
        BufferedReader reader(*s);
        auto proto = co_await multistream::select_outbound(*s, reader, protocols);
        guard.cancel();
        if (!proto) {
            s->abort();
            co_return std::move(proto).error();
        }
        co_return s;
    };
    // Opening and negotiating run on the connection's strand; links_ is read only after this
    // coroutine resumes on the swarm strand.
    Opened opened = co_await asio::co_spawn(conn->strand, std::move(open), asio::use_awaitable);

    auto it = links_.find(peer);
    // If the link was dropped or replaced while the stream was opening, its queue differs, and
    // this coroutine must not touch the newer link or the router.
    const bool current = it != links_.end() && it->second.queue == queue;
    if (!opened || !current || stopped_) {
        if (opened) {
            auto s = *opened;
            // The stream belongs to the connection's strand, so its abort is posted there.
            asio::post(conn->strand, [s] { s->abort(); });
        } else {
            log_->debug("no gossipsub stream to {}: {}", peer.to_base58(), opened.error().message());
        }
        // Only the current link is torn down; a stale coroutine just discards its stream.
        if (current) {
            // The peer does not speak GossipSub with us on this connection.
            drop_link(peer);
            router_.remove_peer(peer);
            flush();
        }
        co_return;
    }
    // Marking the link open lets enqueue wake the writer from now on. The wake below sends
    // whatever was queued during negotiation, such as our subscriptions.
    it->second.open = true;
    router_.add_peer(peer, conn->outbound);
    flush();
    OutQueue::wake(queue);

    auto stream = *opened;
    // Pops one frame at a time. Empty waits for ready, closed half-closes the stream, and a failed
    // write aborts it. A frame leaves the queue's bounds as soon as it is popped, before its write
    // completes.
    auto writer = [queue, stream]() -> Task<void> {
        OutQueue::Frame frame;
        for (;;) {
            const auto state = queue->pop(frame);
            if (state == OutQueue::Pop::closed) {
                (void)co_await stream->close_write();
                co_return;
            }
            if (state == OutQueue::Pop::empty) {
                co_await queue->ready.wait();
                continue;
            }
            if (auto w = co_await stream->write(frame.bytes); !w) {
                stream->abort();
                co_return;
            }
        }
    };
    // run_outbound stays suspended here for the whole life of the stream; the writer's end is the
    // signal checked below.
    co_await asio::co_spawn(conn->strand, std::move(writer), asio::use_awaitable);

    // The writer ended. Unless the link was replaced or dropped meanwhile,
    // the stream failed with the connection still up: stop gossiping with
    // the peer until it opens a stream to us again.
    it = links_.find(peer);
    if (it != links_.end() && it->second.queue == queue) {
        drop_link(peer);
        router_.remove_peer(peer);
        flush();
    }
}

Task<void> Gossipsub::run_inbound(InboundStream in) {
    auto self = shared_from_this();
    // Declared first in the coroutine, so it is released when the reader ends on any path.
    InboundSlot slot{&inbound_mutex_, &inbound_streams_, in.peer};
    auto stream = in.stream;
    const PeerId peer = in.peer;
    const ConnectionId connection = in.connection;
    const Executor swarm_strand = swarm_->strand();
    // links_ and the router belong to the swarm strand, so registering the stream is posted there
    // instead of being done on this connection's strand.
    asio::post(swarm_strand, [self, peer, connection] { self->on_inbound_stream(peer, connection); });

    // The reader starts with any bytes already read ahead during protocol negotiation.
    BufferedReader reader(*stream, std::move(in.buffered));
    for (;;) {
        // A frame longer than max_transmit_size, a read error or the end of the stream all end the
        // loop and the stream.
        auto frame = co_await reader.read_length_prefixed(config_.max_transmit_size);
        if (!frame) {
            log_->debug("gossipsub stream from {} ended: {}", peer.to_base58(), frame.error().message());
            break;
        }
        auto rpc = decode_rpc(*frame);
        // An undecodable frame is skipped, and the stream stays open for the frames that follow.
        if (!rpc) {
            log_->debug("bad RPC from {}: {}", peer.to_base58(), rpc.error().message());
            continue;
        }
        // One frame in flight per stream: the next is read once the router
        // has taken this one.
        auto deliver = [self, peer, r = std::move(*rpc)]() mutable -> Task<void> {
            self->on_rpc(peer, std::move(r));
            co_return;
        };
        co_await asio::co_spawn(swarm_strand, std::move(deliver), asio::use_awaitable);
    }
    // Once reading stops, the stream is aborted in both directions.
    stream->abort();
}

void Gossipsub::on_inbound_stream(const PeerId& peer, ConnectionId connection) {
    if (stopped_) return;
    auto conn = swarm_->connection(connection);
    if (!conn) return;
    // A peer that opens a stream to us first also gets our outbound stream, on the connection it
    // used.
    if (!links_.count(peer)) open_outbound(peer, conn);
    // Its RPCs count from now on, even before our own stream is open; what
    // we send meanwhile waits in the link's queue.
    router_.add_peer(peer, conn->outbound);
    flush();
}

void Gossipsub::on_rpc(const PeerId& peer, Rpc rpc) {
    if (stopped_) return;
    router_.handle_rpc(peer, std::move(rpc), Clock::now());
    flush();
}

// ---------------------------------------------------------------- output

void Gossipsub::flush() {
    // Outbound RPCs are queued before events go to observers, so the router's output list has
    // already been emptied when an observer's own call flushes again.
    for (auto& [peer, rpc] : router_.take_outbound()) enqueue(peer, std::move(rpc));
    // Observers may publish or subscribe; those calls flush for themselves.
    for (const auto& ev : router_.take_events()) {
        for (const auto& o : observers_) o(ev);
    }
}

void Gossipsub::enqueue(const PeerId& peer, Rpc rpc) {
    auto it = links_.find(peer);
    // A peer without a link gets nothing; this is not counted in dropped_frames_.
    if (it == links_.end()) return;
    auto queue = it->second.queue;
    std::size_t dropped = 0;
    // Messages are taken out of the RPC so split_rpc sees only subscriptions and control.
    // split_rpc adds the parts that do not fit in a frame to dropped.
    std::vector<Message> messages = std::move(rpc.publish);
    rpc.publish.clear();
    // Subscriptions and control first, then each message in its own frame.
    for (auto& body : split_rpc(rpc, config_.max_transmit_size, &dropped)) {
        if (!queue->push(OutQueue::Frame{framed(body), {}, true}, config_)) ++dropped;
    }
    for (auto& m : messages) {
        Rpc one;
        std::string topic = m.topic;
        one.publish.push_back(std::move(m));
        Bytes body = encode(one);
        // A message too large for one frame is counted as dropped and never pushed.
        if (body.size() > config_.max_transmit_size ||
            !queue->push(OutQueue::Frame{framed(body), std::move(topic), false}, config_)) {
            ++dropped;
        }
    }
    if (dropped > 0) {
        dropped_frames_ += dropped;
        log_->debug("dropped {} frames for {}: its queue is full", dropped, peer.to_base58());
    }
    // Before negotiation, frames wait in the queue unwoken; run_outbound wakes the writer once the
    // stream is open.
    if (it->second.open) OutQueue::wake(queue);
}

}  // namespace p2p::gossipsub
