/*
 * Implements the circuit-relay transport: dialling peers through a relay over the hop protocol,
 * reserving slots on relays, and accepting connections that relays hand over through the stop
 * protocol. reserve() records each relay's expiry in reservations_, and serve_stop() checks that
 * record before accepting a stop request. An accepted stream is wrapped in a StrandStream and
 * pushed into a shared Inbox, which CircuitListener::accept drains. attach() must run first,
 * because reserve(), dial() and the stop handler reach the swarm through it. Handshakes run under
 * a StreamDeadline that is reset once the exchange succeeds.
 */
#include "p2p/protocols/relay/circuit_transport.hpp"

#include "p2p/muxer/yamux/stream_deadline.hpp"
#include "p2p/protocols/relay/relay_stream.hpp"

namespace p2p::relay {
namespace {

// Any well-formed peer ID: it only completes an announced relayed address
// for the shape check in can_dial().
constexpr const char* kPlaceholderTarget = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

using Clock = std::chrono::steady_clock;

// The multistream protocol list for the hop protocol alone, offered in both reserve() and dial().
const std::vector<std::string> kHopOnly{std::string(kHopProtocol)};

// The encoded stop status reply, used both to refuse and to accept a relayed connection.
Bytes status_stop(Status s) {
    StopMessage m;
    m.type = StopType::status;
    m.status = s;
    return encode(m);
}

// Used as the listen address and as the local address of every circuit connection; the dereference
// relies on this constant text parsing.
Multiaddr circuit_listen_addr() {
    return *Multiaddr::parse("/p2p-circuit");
}

// `base` followed by /p2p-circuit and, when given, /p2p/<peer>.
std::optional<Multiaddr> append_circuit(const Multiaddr& base, const PeerId* peer) {
    std::string text = base.to_string() + "/p2p-circuit";
    if (peer) text += "/p2p/" + peer->to_base58();
    auto parsed = Multiaddr::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// A relayed stream being set up: the hop stream and what the relay sent
// past its answer.
struct Opened {
    // A shared pointer, so the StrandStream built from it in dial() can keep the stream after the
    // coroutine ends.
    std::shared_ptr<yamux::Stream> stream;
    Bytes buffered;
};

}  // namespace

// Accepts only the form .../p2p/<relay>/p2p-circuit/p2p/<target>.
bool is_circuit_dial_address(const Multiaddr& addr) {
    const auto parts = addr.components();
    const std::size_t n = parts.size();
    if (n < 3 || parts[n - 1].code != multiaddr_code::p2p ||
        parts[n - 2].code != multiaddr_code::p2p_circuit ||
        parts[n - 3].code != multiaddr_code::p2p) {
        return false;
    }
    // One hop only: a circuit through a circuit is not ours to build.
    for (std::size_t i = 0; i + 2 < n; ++i) {
        if (parts[i].code == multiaddr_code::p2p_circuit) return false;
    }
    return true;
}

// Shared by CircuitListener (accept, close) and serve_stop (push). queue and open are guarded by
// mutex, while signal is only notified on executor.
struct CircuitTransport::Inbox : std::enable_shared_from_this<Inbox> {
    Inbox(Executor ex, std::size_t cap)
        : executor(std::move(ex)), capacity(cap), signal(executor) {}

    bool has_room() {
        std::lock_guard lock(mutex);
        // This is only a precheck: push() checks again, because room can run out in between.
        return open && queue.size() < capacity;
    }
    bool push(RawConnection conn) {
        {
            std::lock_guard lock(mutex);
            // When closed or full, conn is not moved and is destroyed as push returns.
            if (!open || queue.size() >= capacity) return false;
            queue.push_back(std::move(conn));
        }
        wake();
        return true;
    }
    // The signal belongs to the listener's executor; wake it there.
    void wake() {
        // The posted task holds only a weak pointer, so it does not keep the Inbox alive; if the
        // Inbox is gone, nothing happens.
        asio::post(executor, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->signal.notify();
        });
    }

    Executor executor;
    std::size_t capacity;
    Signal signal;  // on `executor`
    std::mutex mutex;
    std::deque<RawConnection> queue;
    bool open = true;
};

namespace {

// Yields what the stop handler queued. Lives on the swarm's strand.
class CircuitListener final : public Listener {
  public:
    explicit CircuitListener(std::shared_ptr<CircuitTransport::Inbox> inbox)
        : inbox_(std::move(inbox)) {}
    ~CircuitListener() override { close(); }

    std::vector<Multiaddr> addresses() const override { return {circuit_listen_addr()}; }

    // Takes a connection under the lock, or else waits on the signal and checks again. The lock is
    // released before co_await, so push() is not blocked while accept waits. close() also wakes
    // the waiter, which then sees open false and returns an error.
    Task<base::Result<RawConnection>> accept(const Executor&) override {
        auto inbox = inbox_;
        for (;;) {
            {
                std::lock_guard lock(inbox->mutex);
                if (!inbox->open) co_return base::Error("circuit listener closed");
                if (!inbox->queue.empty()) {
                    RawConnection conn = std::move(inbox->queue.front());
                    inbox->queue.pop_front();
                    co_return conn;
                }
            }
            co_await inbox->signal.wait();
        }
    }

    bool is_open() const override {
        std::lock_guard lock(inbox_->mutex);
        return inbox_->open;
    }

    // Swapping the queue out lets the dropped connections be destroyed when dropped goes out of
    // scope, after the lock is released; the wake ends any pending accept.
    void close() override {
        std::deque<RawConnection> dropped;
        {
            std::lock_guard lock(inbox_->mutex);
            // Returning early makes repeated calls harmless, which matters because the destructor
            // calls close() as well.
            if (!inbox_->open) return;
            inbox_->open = false;
            dropped.swap(inbox_->queue);
        }
        inbox_->wake();
    }

  private:
    std::shared_ptr<CircuitTransport::Inbox> inbox_;
};

}  // namespace

CircuitTransport::CircuitTransport(CircuitConfig config) : config_(config) {}

void CircuitTransport::attach(const std::shared_ptr<Swarm>& swarm) {
    swarm_ = swarm;
    std::weak_ptr<CircuitTransport> weak = weak_from_this();
    // The handler holds only a weak pointer, so the swarm does not keep the transport alive; once
    // the transport is gone, inbound stop streams are aborted.
    swarm->set_handler(std::string(kStopProtocol), [weak](InboundStream in) {
        auto self = weak.lock();
        if (!self) {
            in.stream->abort();
            return;
        }
        const Executor ex = in.stream->session().executor();
        asio::co_spawn(ex, self->serve_stop(std::move(in)), asio::detached);
    });
}

bool CircuitTransport::reserved_with(const PeerId& relay) const {
    std::lock_guard lock(mutex_);
    auto it = reservations_.find(relay);
    // An entry whose expiry has passed counts as no reservation, but it stays in the map until
    // drop_reservation() or a new reserve() for the same relay overwrites it.
    return it != reservations_.end() && it->second > Clock::now();
}

bool CircuitTransport::has_reservation(const PeerId& relay) const {
    return reserved_with(relay);
}

void CircuitTransport::drop_reservation(const PeerId& relay) {
    std::lock_guard lock(mutex_);
    reservations_.erase(relay);
}

Task<base::Result<ReservationInfo>> CircuitTransport::reserve(const PeerId& relay) {
    auto self = shared_from_this();
    auto swarm = swarm_.lock();
    if (!swarm) co_return base::Error("circuit transport is not attached to a swarm");
    {
        std::lock_guard lock(mutex_);
        // Renewing with a relay already in the map is allowed even at the limit; expired entries
        // still count toward the limit.
        if (!reservations_.contains(relay) && reservations_.size() >= config_.max_reservations) {
            co_return base::Error("already holding " + std::to_string(reservations_.size()) +
                                  " reservations");
        }
    }
    auto conn = co_await swarm->connect(relay);
    if (!conn) co_return std::move(conn).error().context("connecting to the relay");

    const PeerId me = swarm->local_peer();
    // Runs inside with_stream on a stream already negotiated to the hop protocol.
    std::function<Task<base::Result<ReservationInfo>>(yamux::Stream&, BufferedReader&)> body =
        [relay, me](yamux::Stream& s, BufferedReader& r) -> Task<base::Result<ReservationInfo>> {
        HopMessage req;
        req.type = HopType::reserve;
        const Bytes encoded = encode(req);
        auto written = co_await write_message(s, encoded);
        if (!written) co_return std::move(written).error();
        auto answer = co_await read_hop(r);
        if (!answer) co_return std::move(answer).error();
        if (answer->type != HopType::status)
            co_return base::Error("relay answered without a status");
        // A missing status becomes Status::unused, which then fails the ok check.
        const Status st = answer->status.value_or(Status::unused);
        if (st != Status::ok) {
            co_return base::Error("relay refused the reservation: " + std::string(status_name(st)));
        }
        if (!answer->reservation) co_return base::Error("relay answered OK without a reservation");
        const Reservation& res = *answer->reservation;
        if (!res.voucher) co_return base::Error("reservation without a voucher");
        auto voucher = check_voucher(*res.voucher, relay, me);
        if (!voucher) co_return std::move(voucher).error();
        ReservationInfo info{
            relay,
            std::chrono::system_clock::time_point(std::chrono::seconds(res.expire)),
            {},
            std::move(*voucher),
            answer->limit};
        if (info.expires <= std::chrono::system_clock::now()) {
            co_return base::Error("reservation has already expired");
        }
        for (const auto& a : res.addrs) {
            const auto id = a.peer_id();
            if (id && *id != relay) continue;  // not the relay's own address
            const Multiaddr base = id ? a : a.with_peer_id(relay);
            auto circuit = append_circuit(base, nullptr);
            if (circuit) info.circuit_addrs.push_back(std::move(*circuit));
        }
        co_return info;
    };
    const auto deadline = Clock::now() + config_.handshake_timeout;
    auto result = co_await swarm->with_stream<ReservationInfo>(*conn, kHopOnly, std::move(body), {},
                                                               deadline);
    if (!result) co_return std::move(result).error().context("reserving with " + relay.to_base58());
    // The remaining wall-clock time is turned into a steady_clock expiry, so reserved_with() does
    // not depend on later wall-clock changes.
    const auto remaining = result->expires - std::chrono::system_clock::now();
    {
        std::lock_guard lock(mutex_);
        reservations_[relay] =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(remaining);
    }
    co_return result;
}

bool CircuitTransport::can_dial(const Multiaddr& addr) const {
    if (is_circuit_dial_address(addr)) return true;
    // A peer's relayed address as it announces it, .../p2p/<relay>/p2p-circuit:
    // dialled once the peer's ID is put behind it (Swarm::connect does), so
    // it is worth keeping in address books and routing tables.
    const auto parts = addr.components();
    if (parts.empty() || parts.back().code != multiaddr_code::p2p_circuit) return false;
    // Appending any well-formed ID lets the full shape check in is_circuit_dial_address() be
    // reused.
    auto with_target = Multiaddr::parse(addr.to_string() + "/p2p/" + kPlaceholderTarget);
    return with_target && is_circuit_dial_address(*with_target);
}

bool CircuitTransport::can_listen(const Multiaddr& addr) const {
    return addr == circuit_listen_addr();
}

Task<base::Result<std::unique_ptr<Listener>>> CircuitTransport::listen(const Executor& ex,
                                                                       const Multiaddr& addr) {
    if (!can_listen(addr)) co_return base::Error("cannot listen on " + addr.to_string());
    auto inbox = std::make_shared<Inbox>(ex, config_.max_pending_inbound);
    {
        std::lock_guard lock(mutex_);
        // Only one listener at a time. The Inbox is held weakly, so once the listener and every
        // pending serve_stop let go of it, listen() can succeed again.
        if (inbox_.lock()) co_return base::Error("already listening on /p2p-circuit");
        inbox_ = inbox;
    }
    std::unique_ptr<Listener> listener = std::make_unique<CircuitListener>(inbox);
    co_return listener;
}

Task<base::Result<RawConnection>> CircuitTransport::dial(const Executor&, const Multiaddr& addr,
                                                         Clock::duration limit) {
    auto self = shared_from_this();
    if (!is_circuit_dial_address(addr))
        co_return base::Error("not a circuit address: " + addr.to_string());
    // is_circuit_dial_address() guarantees a trailing /p2p, and peer_id() here yields the target.
    const PeerId target = *addr.peer_id();
    const std::string text = addr.to_string();
    // Cutting at the last /p2p-circuit leaves .../p2p/<relay>.
    auto relay_addr = Multiaddr::parse(text.substr(0, text.rfind("/p2p-circuit")));
    if (!relay_addr) co_return std::move(relay_addr).error();
    const PeerId relay = *relay_addr->peer_id();
    auto swarm = swarm_.lock();
    if (!swarm) co_return base::Error("circuit transport is not attached to a swarm");
    const auto deadline = Clock::now() + limit;

    auto get_conn = [swarm, relay,
                     relay_at = *relay_addr]() -> Task<base::Result<std::shared_ptr<Connection>>> {
        // The relay's address is only recorded when it has transport components besides the peer
        // ID.
        if (!relay_at.without_peer_id().empty()) swarm->add_address(relay, relay_at);
        co_return co_await swarm->connect(relay);
    };
    // Connecting runs on the swarm's strand, and dial() waits for the result.
    auto conn = co_await asio::co_spawn(swarm->strand(), std::move(get_conn), asio::use_awaitable);
    if (!conn) co_return std::move(conn).error().context("connecting to the relay");

    auto session = (*conn)->session;
    // Runs on the relay connection's strand; the dial deadline covers both the protocol
    // negotiation and the hop exchange.
    auto open_hop = [session, target, deadline]() -> Task<base::Result<Opened>> {
        auto opened = co_await session->open_stream();
        if (!opened) co_return std::move(opened).error();
        auto s = *opened;
        std::optional<yamux::StreamDeadline> guard;
        // The guard is held in an optional so it can be reset once the circuit is up; the deadline
        // then no longer applies to the relayed traffic.
        guard.emplace(*s, deadline);
        BufferedReader r(*s);
        auto proto = co_await multistream::select_outbound(*s, r, kHopOnly);
        if (!proto) {
            s->abort();
            co_return std::move(proto).error();
        }
        HopMessage req;
        req.type = HopType::connect;
        req.peer = RelayPeer{target, {}};
        const Bytes encoded = encode(req);
        auto written = co_await write_message(*s, encoded);
        if (!written) {
            s->abort();
            co_return std::move(written).error();
        }
        auto answer = co_await read_hop(r);
        if (!answer) {
            s->abort();
            co_return std::move(answer).error();
        }
        const Status st = answer->status.value_or(Status::unused);
        if (answer->type != HopType::status || st != Status::ok) {
            s->abort();
            co_return base::Error("relay refused the circuit: " + std::string(status_name(st)));
        }
        guard.reset();
        // Bytes the reader took in past the relay's answer already belong to the relayed
        // connection.
        co_return Opened{s, r.take_buffered()};
    };
    const Executor relay_strand = (*conn)->strand;
    auto opened = co_await asio::co_spawn(relay_strand, std::move(open_hop), asio::use_awaitable);
    if (!opened)
        co_return std::move(opened).error().context("circuit through " + relay.to_base58());
    RawConnection raw;
    // StrandStream pairs the hop stream with the relay connection's strand and the bytes already
    // read.
    raw.stream =
        std::make_unique<StrandStream>(opened->stream, relay_strand, std::move(opened->buffered));
    raw.local_addr = circuit_listen_addr();
    raw.remote_addr = addr;
    co_return raw;
}

Task<void> CircuitTransport::serve_stop(InboundStream in) {
    auto self = shared_from_this();
    auto stream = in.stream;
    BufferedReader reader(*stream, in.buffered);
    std::optional<yamux::StreamDeadline> guard;
    // Limits the wait for the stop request and the reply to handshake_timeout.
    guard.emplace(*stream, Clock::now() + config_.handshake_timeout);
    auto msg = co_await read_stop(reader);
    Status refusal = Status::ok;
    std::shared_ptr<Inbox> inbox;
    {
        std::lock_guard lock(mutex_);
        inbox = inbox_.lock();
    }
    if (!msg) {
        refusal = Status::malformed_message;
    } else if (msg->type != StopType::connect) {
        refusal = Status::unexpected_message;
    } else if (!msg->peer) {
        refusal = Status::malformed_message;
    } else if (!reserved_with(in.peer) || !inbox) {
        // Only a relay we asked to relay for us may hand us connections.
        refusal = Status::permission_denied;
    } else if (!inbox->has_room()) {
        refusal = Status::resource_limit_exceeded;
    }
    if (refusal != Status::ok) {
        // If the deadline has fired, the stream is already reset, so the refusal is not written.
        if (!guard->expired()) {
            const Bytes answer = status_stop(refusal);
            (void)co_await write_message(*stream, answer);
        }
        stream->abort();
        co_return;
    }
    // The remote address becomes the relay's address plus /p2p-circuit/p2p/<initiator>.
    const Multiaddr relay_at = in.remote_addr.with_peer_id(in.peer);
    auto remote = append_circuit(relay_at, &msg->peer->id);
    const Bytes ok = status_stop(Status::ok);
    auto written = co_await write_message(*stream, ok);
    // An OK may already have been sent when the address fails to build; aborting the stream then
    // still ends the exchange.
    if (!written || !remote) {
        stream->abort();
        co_return;
    }
    guard.reset();
    const Executor ex = co_await asio::this_coro::executor;
    RawConnection raw;
    // Later reads see any bytes the reader took in past the stop message.
    raw.stream = std::make_unique<StrandStream>(stream, ex, reader.take_buffered());
    raw.local_addr = circuit_listen_addr();
    raw.remote_addr = std::move(*remote);
    // Full after all (a race with another relay): dropping it resets it.
    (void)inbox->push(std::move(raw));
}

}  // namespace p2p::relay
