/*
 * Serves the hop side of a relay. Each inbound hop stream runs serve on its connection's strand,
 * which reads one request under a 10 s deadline and then hops to the swarm's strand for a
 * reservation or an admission from core_. A CONNECT then opens a stop stream on the target
 * connection's strand, answers the source OK and splices the two streams with two pump coroutines,
 * held to the admitted byte and duration limits. Reservation and admission calls on core_ run on
 * the swarm's strand, and release posts back there to close a circuit once both pumps have ended.
 */
#include "p2p/protocols/relay/relay_service.hpp"

#include <string>

#include "p2p/core/deadline.hpp"
#include "p2p/muxer/yamux/stream_deadline.hpp"
#include "p2p/protocols/relay/relay_stream.hpp"
#include "p2p/protocols/relay/voucher.hpp"
#include "p2p/swarm/address_scope.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

// Time a peer has for its request, and a target for its answer.
constexpr auto kHandshakeTimeout = 10s;
// Each read takes at most 16 KiB and the byte limit is checked per chunk before writing: with a
// 65,536-byte limit and 60,000 sent, a 16,384-byte read makes 76,384 and cuts the circuit without
// writing any of that chunk.
constexpr std::size_t kSpliceChunk = 16 * 1024;

// The only protocol offered when the relay opens a stop stream to the target.
const std::vector<std::string> kStopOnly{std::string(kStopProtocol)};

// A STATUS hop message carrying only `s`, used for every error answer.
Bytes status_hop(Status s) {
    HopMessage m;
    m.type = HopType::status;
    m.status = s;
    return encode(m);
}

// True when the address already carries a peer id, so reserve_on_strand adds the relay's own id
// only where none is present.
bool ends_in_p2p(const Multiaddr& a) {
    return a.peer_id().has_value();
}

// Any /p2p-circuit component anywhere in the address marks the remote as reached through another
// relay.
bool is_relayed(const Multiaddr& a) {
    for (const auto& c : a.components()) {
        if (c.code == multiaddr_code::p2p_circuit) return true;
    }
    return false;
}

// Both streams of a circuit and how far each direction got. Lives on the
// source connection's strand.
struct Circuit {
    std::shared_ptr<yamux::Stream> src;
    // Owned here alone: destroying the StrandStream aborts the target's stop stream.
    std::unique_ptr<StrandStream> dst;
    // Live pumps; connect sets it to 2 before starting either, and the pump that brings it to zero
    // notifies `finished`.
    int running = 0;
    Signal finished;

    Circuit(std::shared_ptr<yamux::Stream> s, std::unique_ptr<StrandStream> d, const Executor& ex)
        : src(std::move(s)), dst(std::move(d)), finished(ex) {}
    // Aborts both streams, which makes the other pump's pending read or write fail so that it ends
    // too; called on any error, on the byte limit and by the duration timer.
    void cut() {
        src->abort();
        dst->abort();
    }
};

// Copies `from` into `to` until the end of `from` (then half-closes `to`),
// an error, or more than `limit` bytes (then the whole circuit is cut).
Task<void> pump(std::shared_ptr<Circuit> c, ByteStream& from, ByteStream& to, std::uint64_t limit) {
    Bytes buf(kSpliceChunk);
    std::uint64_t sent = 0;
    for (;;) {
        // An error on the read side cuts both directions, not only this one.
        auto n = co_await from.read_some(buf);
        if (!n) {
            c->cut();
            break;
        }
        // Zero bytes means the sender has finished; half-closing `to` passes that end on while the
        // opposite direction may keep flowing.
        if (*n == 0) {
            auto closed = co_await to.close_write();
            if (!closed) c->cut();
            break;
        }
        if (sent + *n > limit) {
            c->cut();
            break;
        }
        sent += *n;
        auto written = co_await to.write(BytesView(buf.data(), *n));
        if (!written) {
            c->cut();
            break;
        }
    }
    // Both pumps run on the circuit's executor, so the counter needs no lock; only the second one
    // to finish wakes connect.
    if (--c->running == 0) c->finished.notify();
}

}  // namespace

RelayService::RelayService(std::shared_ptr<Swarm> swarm, RelayLimits limits,
                           AddressSource addresses)
    : swarm_(std::move(swarm)), core_(limits), addresses_(std::move(addresses)) {}

// The handler and the observer hold weak pointers, so the swarm does not keep the service alive;
// once it is gone, new hop streams are aborted unanswered.
void RelayService::install() {
    std::weak_ptr<RelayService> weak = weak_from_this();
    swarm_->set_handler(std::string(kHopProtocol), [weak](InboundStream in) {
        auto self = weak.lock();
        if (!self) {
            in.stream->abort();
            return;
        }
        // serve runs on the stream's own session executor, not on the swarm's strand.
        const Executor ex = in.stream->session().executor();
        asio::co_spawn(ex, self->serve(std::move(in)), asio::detached);
    });
    swarm_->add_observer([weak](const SwarmEvent& ev) {
        auto self = weak.lock();
        if (!self) return;
        // A peer that still has other connections open keeps its reservation.
        if (const auto* closed = std::get_if<swarm_event::ConnectionClosed>(&ev)) {
            // A reservation promises the target is reachable over its
            // connection to us; without one it is a promise we cannot keep.
            if (closed->num_remaining == 0) self->core_.cancel_reservation(closed->peer);
        }
    });
}

// Runs on the swarm's strand because it reads serving_ and calls core_; `self` keeps the service
// alive across the coroutine.
Task<RelayService::Reserved> RelayService::reserve_on_strand(PeerId peer, std::string ip) {
    auto self = shared_from_this();
    Reserved out;
    if (!serving_) {
        out.status = Status::permission_denied;
        co_return out;
    }
    const auto now = Clock::now();
    const auto outcome = core_.reserve(peer, ip, now);
    out.status = outcome.status;
    if (outcome.status != Status::ok) co_return out;
    // The core's expiry is on Clock, so its remaining time is moved onto the system clock to give
    // Unix seconds for the wire: an expiry 3,600 s away becomes the current Unix time plus 3,600,
    // truncated to whole seconds.
    const auto ttl = outcome.expires - now;
    const auto unix_expiry = std::chrono::duration_cast<std::chrono::seconds>(
        (std::chrono::system_clock::now() + ttl).time_since_epoch());
    out.reservation.expire = static_cast<std::uint64_t>(unix_expiry.count());
    // Each address is given /p2p/ with the relay's id unless it already names a peer.
    const std::vector<Multiaddr> addrs = addresses_ ? addresses_() : swarm_->listen_addrs();
    for (const auto& a : addrs) {
        out.reservation.addrs.push_back(ends_in_p2p(a) ? a : a.with_peer_id(swarm_->local_peer()));
    }
    // The voucher binds relay, peer and the same expiry the reservation reports, and is signed
    // with the swarm's identity key.
    const Voucher v{swarm_->local_peer(), peer, out.reservation.expire};
    out.reservation.voucher = make_voucher(swarm_->identity(), v);
    co_return out;
}

Task<RelayService::Admission> RelayService::admit_on_strand(PeerId src, PeerId dst) {
    auto self = shared_from_this();
    Admission out;
    if (!serving_) {
        out.status = Status::permission_denied;
        co_return out;
    }
    const auto outcome = core_.open_circuit(src, dst, Clock::now());
    out.status = outcome.status;
    if (outcome.status != Status::ok) co_return out;
    const auto conns = swarm_->connections_of(dst);
    // The core admitted the circuit but the target has no live connection, so the circuit is
    // closed again before answering CONNECTION_FAILED and does not stay counted in the core.
    if (conns.empty()) {
        core_.close_circuit(outcome.id);
        out.status = Status::connection_failed;
        co_return out;
    }
    out.id = outcome.id;
    out.limit = outcome.limit;
    // The first of the target's connections carries the stop stream.
    out.target = conns.front();
    co_return out;
}

// Callable from any strand: the close is posted to the swarm's strand, and the captured `self`
// keeps the service alive until it runs.
void RelayService::release(CircuitId id) {
    auto self = shared_from_this();
    asio::post(swarm_->strand(), [self, id] { self->core_.close_circuit(id); });
}

Task<void> RelayService::serve(InboundStream in) {
    auto self = shared_from_this();
    auto stream = in.stream;
    BufferedReader reader(*stream, in.buffered);
    std::optional<yamux::StreamDeadline> guard;
    // The deadline covers reading the request and the early answers; it is reset before a circuit
    // is spliced.
    guard.emplace(*stream, Clock::now() + kHandshakeTimeout);
    auto msg = co_await read_hop(reader);
    if (!msg) {
        // Once the deadline has passed, no error status is written.
        if (!guard->expired()) {
            const Bytes answer = status_hop(Status::malformed_message);
            (void)co_await write_message(*stream, answer);
        }
        stream->abort();
        co_return;
    }
    // A peer that reaches us only through another relay could not be
    // reached through us either, and circuits of circuits multiply the cost
    // of one request: both are refused.
    if (is_relayed(in.remote_addr) && msg->type != HopType::status) {
        const Bytes answer = status_hop(Status::permission_denied);
        (void)co_await write_message(*stream, answer);
        stream->abort();
        co_return;
    }
    // A STATUS from a relayed peer skipped the refusal above and falls through to
    // UNEXPECTED_MESSAGE further down.
    if (msg->type == HopType::reserve) {
        // Without a host in the remote address, the core gets an empty string.
        const std::string ip = address_host(in.remote_addr).value_or("");
        // The reservation is made on the swarm's strand and its result awaited back on this
        // connection's strand.
        auto reserved = co_await asio::co_spawn(swarm_->strand(), reserve_on_strand(in.peer, ip),
                                                asio::use_awaitable);
        HopMessage answer;
        answer.type = HopType::status;
        answer.status = reserved.status;
        if (reserved.status == Status::ok) {
            answer.reservation = std::move(reserved.reservation);
            Limit limit;
            // The advertised limit is the configured per-circuit limit, its duration in whole
            // seconds narrowed to 32 bits.
            limit.data = core_.limits().circuit_bytes;
            limit.duration = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::seconds>(core_.limits().circuit_duration)
                    .count());
            answer.limit = limit;
        }
        const Bytes encoded = encode(answer);
        auto written = co_await write_message(*stream, encoded);
        // A written answer is followed by a half-close rather than a reset, so the peer reads the
        // whole answer and then end of stream.
        if (written) (void)co_await stream->close_write();
        co_return;
    }
    // CONNECT without a peer is malformed; any other type, STATUS included, is unexpected.
    if (msg->type != HopType::connect || !msg->peer) {
        const Bytes answer = status_hop(msg->type == HopType::connect ? Status::malformed_message
                                                                      : Status::unexpected_message);
        (void)co_await write_message(*stream, answer);
        stream->abort();
        co_return;
    }
    // Drops the 10 s deadline so that it cannot cut the spliced circuit, which may last far
    // longer.
    guard.reset();
    co_await connect(std::move(in), reader, msg->peer->id);
}

Task<void> RelayService::connect(InboundStream in, BufferedReader& reader, PeerId dst) {
    auto self = shared_from_this();
    auto stream = in.stream;
    const PeerId src = in.peer;
    // Admission happens on the swarm's strand; any refusal status from the core is passed to the
    // source as it is.
    auto admission =
        co_await asio::co_spawn(swarm_->strand(), admit_on_strand(src, dst), asio::use_awaitable);
    if (admission.status != Status::ok) {
        const Bytes answer = status_hop(admission.status);
        (void)co_await write_message(*stream, answer);
        stream->abort();
        co_return;
    }

    // The stop stream is opened and its handshake run on the target's strand.
    struct Opened {
        std::shared_ptr<yamux::Stream> stream;
        Bytes buffered;
    };
    auto session = admission.target->session;
    // Everything is captured by value because the coroutine runs on the target connection's
    // strand.
    auto open_stop = [session, src, limit = admission.limit]() -> Task<base::Result<Opened>> {
        auto opened = co_await session->open_stream();
        if (!opened) co_return std::move(opened).error();
        auto s = *opened;
        std::optional<yamux::StreamDeadline> guard;
        // The stop handshake has its own 10 s deadline.
        guard.emplace(*s, Clock::now() + kHandshakeTimeout);
        BufferedReader r(*s);
        auto proto = co_await multistream::select_outbound(*s, r, kStopOnly);
        if (!proto) {
            s->abort();
            co_return std::move(proto).error();
        }
        StopMessage req;
        req.type = StopType::connect;
        // The target learns only the source's id, with no addresses.
        req.peer = RelayPeer{src, {}};
        req.limit = limit;
        const Bytes encoded = encode(req);
        auto written = co_await write_message(*s, encoded);
        if (!written) {
            s->abort();
            co_return std::move(written).error();
        }
        auto answer = co_await read_stop(r);
        if (!answer) {
            s->abort();
            co_return std::move(answer).error();
        }
        // Anything but STATUS OK refuses the circuit; a missing status is reported as UNUSED.
        if (answer->type != StopType::status || answer->status != Status::ok) {
            s->abort();
            const Status st = answer->status.value_or(Status::unused);
            co_return base::Error("target refused the circuit: " + std::string(status_name(st)));
        }
        guard.reset();
        // Bytes the target sent after its answer were read into `r`; they go to the StrandStream,
        // which hands them out before any new read.
        co_return Opened{s, r.take_buffered()};
    };
    const Executor target_strand = admission.target->strand;
    auto opened = co_await asio::co_spawn(target_strand, std::move(open_stop), asio::use_awaitable);
    // Any failure to open the stop stream reaches the source as CONNECTION_FAILED, and the
    // admitted circuit is released.
    if (!opened) {
        release(admission.id);
        const Bytes answer = status_hop(Status::connection_failed);
        (void)co_await write_message(*stream, answer);
        stream->abort();
        co_return;
    }
    HopMessage ok;
    ok.type = HopType::status;
    ok.status = Status::ok;
    ok.limit = admission.limit;
    const Bytes encoded = encode(ok);
    // Built before the source is answered, so any early return below drops it and resets the stop
    // stream.
    auto dst_stream =
        std::make_unique<StrandStream>(opened->stream, target_strand, std::move(opened->buffered));
    auto written = co_await write_message(*stream, encoded);
    if (!written) {
        release(admission.id);
        stream->abort();
        co_return;  // dropping dst_stream resets the stop stream
    }
    // Whatever the source sent behind its request belongs to the target.
    const Bytes early = reader.take_buffered();
    if (!early.empty()) {
        auto forwarded = co_await dst_stream->write(early);
        if (!forwarded) {
            release(admission.id);
            stream->abort();
            co_return;
        }
    }

    const Executor here = co_await asio::this_coro::executor;
    auto circuit = std::make_shared<Circuit>(stream, std::move(dst_stream), here);
    const std::uint64_t data = admission.limit.data.value_or(UINT64_MAX);
    // Early bytes count against the source-to-target budget: with 65,536 allowed and 100 early
    // bytes, the pump may copy 65,436 more; if the early bytes reach the limit it gets 0 and cuts
    // on its first chunk.
    const std::uint64_t limit = data > early.size() ? data - early.size() : 0;
    // A missing duration becomes UINT32_MAX seconds, as a missing data limit became UINT64_MAX
    // bytes.
    const auto duration = std::chrono::seconds(admission.limit.duration.value_or(UINT32_MAX));
    Deadline timer(here);
    // When the duration ends, both streams are aborted and both pumps end on their failed
    // operations.
    timer.arm(duration, [circuit] { circuit->cut(); });
    // Set before either pump starts, so the first to finish cannot see zero and notify too early.
    circuit->running = 2;
    // Target to source runs detached with the full data limit; source to target runs in this
    // coroutine.
    asio::co_spawn(here, pump(circuit, *circuit->dst, *circuit->src, data), asio::detached);
    co_await pump(circuit, *circuit->src, *circuit->dst, limit);
    while (circuit->running > 0) co_await circuit->finished.wait();
    // Reached only after both pumps have ended, so the timer and the core's circuit outlive all
    // forwarding.
    timer.cancel();
    release(admission.id);
}

}  // namespace p2p::relay
