/*
 * Coordinates hole punching with peers reached over a relayed connection, in both roles. An
 * inbound relayed connection makes start register a Punch in active_, and run then carries out its
 * Initiator's actions one by one. Those actions are: exchange sends CONNECT on a new stream over
 * the relayed session and reads the answer; SYNC goes out on that stream; timers wait; dial_all
 * dials the peer. Each result is fed back to the core until a Finish, which finish reports to
 * observers. serve plays the other role with a Responder for each inbound stream. active_ and
 * timers are used on the swarm's strand and stream I/O on the relayed connection's strand, while
 * serving_ counts concurrent responders.
 */
#include "p2p/protocols/dcutr/dcutr.hpp"

#include <algorithm>

#include "p2p/core/varint.hpp"
#include "p2p/muxer/yamux/stream_deadline.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p::dcutr {

namespace {

// Prefixes the encoded message with its length as a varint, the framing read_length_prefixed reads
// back.
Bytes framed(const HolePunch& msg) {
    const Bytes body = encode(msg);
    Bytes out;
    varint::append(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<Bytes> to_bytes(const std::vector<Multiaddr>& addrs) {
    std::vector<Bytes> out;
    for (const auto& a : addrs) out.push_back(a.bytes());
    return out;
}

// Compares the first `bits` bits. bits 0 is handled apart because shifting a 32-bit value by 32 is
// undefined. For bits 12 the mask is 0xfff00000.
bool in_v4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a.to_uint() & mask) == net;
}

}  // namespace

bool is_relayed_address(const Multiaddr& addr) {
    for (const auto& c : addr.components()) {
        if (c.code == multiaddr_code::p2p_circuit) return true;
    }
    return false;
}

bool is_public_address(const Multiaddr& addr) {
    // Whatever tcp_endpoint cannot turn into an endpoint is not public.
    const auto ep = tcp_endpoint(addr.without_peer_id());
    if (!ep) return false;
    auto ip = ep->address();
    // A mapped address is judged as the IPv4 address it carries, so mapped forms of excluded IPv4
    // addresses are excluded too.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
    if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
    if (ip.is_v4()) {
        const auto v4 = ip.to_v4();
        // The listed IPv4 prefixes and the broadcast address are excluded; every other IPv4
        // address is public.
        return !(in_v4(v4, 0x0a000000, 8) || in_v4(v4, 0xac100000, 12) || in_v4(v4, 0xc0a80000, 16) ||
                 in_v4(v4, 0x64400000, 10) || in_v4(v4, 0xa9fe0000, 16) || in_v4(v4, 0, 8) ||
                 v4 == asio::ip::address_v4::broadcast());
    }
    const auto v6 = ip.to_v6();
    const auto b = v6.to_bytes();
    // Masking with 0xfe treats a first byte of 0xfc or 0xfd alike.
    if ((b[0] & 0xfe) == 0xfc) return false;  // unique local
    return !v6.is_link_local() && !v6.is_site_local();
}

// Peer ids are stripped before deduplication, and max counts addresses kept, not read. With max 2
// and [A, A/p2p/<id>, B, C], all public, the result is [A, B].
std::vector<Multiaddr> usable_addresses(const std::vector<Multiaddr>& addrs, bool allow_loopback,
                                        std::size_t max) {
    std::vector<Multiaddr> out;
    for (const auto& a : addrs) {
        if (out.size() >= max) break;
        const Multiaddr plain = a.without_peer_id();
        if (!tcp_endpoint(plain)) continue;
        const bool ok = is_public_address(plain) ||
                        (allow_loopback && tcp_endpoint(plain)->address().is_loopback());
        if (!ok || std::find(out.begin(), out.end(), plain) != out.end()) continue;
        out.push_back(plain);
    }
    return out;
}

// Byte strings that do not parse are dropped before filtering, so they do not use up max.
std::vector<Multiaddr> usable_addresses(const std::vector<Bytes>& raw, bool allow_loopback,
                                        std::size_t max) {
    std::vector<Multiaddr> parsed;
    for (const auto& b : raw) {
        auto a = Multiaddr::from_bytes(b);
        if (a) parsed.push_back(std::move(*a));
    }
    return usable_addresses(parsed, allow_loopback, max);
}

// One hole punch run as the initiator, on the swarm's strand.
struct Dcutr::Punch {
    PeerId peer;
    // The direct connection is told apart from this one by id, and this one is closed after a
    // success.
    std::shared_ptr<Connection> relayed;
    // Decides every step; run only carries out the actions it returns.
    Initiator core;
    // The stream of the current attempt, once CONNECT was answered; used
    // and dropped on the relayed connection's strand.
    std::shared_ptr<yamux::Stream> stream;
};

Dcutr::Dcutr(std::shared_ptr<Swarm> swarm, Config config, AddressSource ours,
             PeerAddressSource theirs)
    : swarm_(std::move(swarm)),
      config_(config),
      ours_(std::move(ours)),
      theirs_(std::move(theirs)) {}

// Both callbacks hold only a weak_ptr, so the swarm does not keep the Dcutr alive. Once it is
// gone, new streams and events are ignored.
std::shared_ptr<Dcutr> Dcutr::install(std::shared_ptr<Swarm> swarm, Config config,
                                      AddressSource ours, PeerAddressSource theirs) {
    std::shared_ptr<Dcutr> self(
        new Dcutr(std::move(swarm), config, std::move(ours), std::move(theirs)));
    std::weak_ptr<Dcutr> weak = self;
    self->swarm_->set_handler(std::string(kProtocol), [weak](InboundStream in) {
        auto me = weak.lock();
        if (!me) return;
        // Each inbound stream is served on its own session's executor.
        const Executor ex = in.stream->session().executor();
        asio::co_spawn(ex, me->serve(std::move(in)), asio::detached);
    });
    self->swarm_->add_observer([weak](const SwarmEvent& ev) {
        if (auto me = weak.lock()) me->on_swarm_event(ev);
    });
    return self;
}

void Dcutr::add_observer(Observer observer) { observers_.push_back(std::move(observer)); }

std::vector<Multiaddr> Dcutr::our_addresses() const {
    if (!ours_) return {};
    return usable_addresses(ours_(), config_.allow_loopback, config_.max_addrs);
}

void Dcutr::on_swarm_event(const SwarmEvent& ev) {
    const auto* up = std::get_if<swarm_event::ConnectionEstablished>(&ev);
    if (!up) return;
    if (is_relayed_address(up->remote_addr)) {
        if (!up->outbound) start(swarm_->connection(up->connection));
        return;
    }
    auto it = active_.find(up->peer);
    // A non-relayed connection matters only for a peer with a punch in progress, and only if it is
    // not the punch's own relayed connection.
    if (it == active_.end() || it->second->relayed->id == up->connection) return;
    auto punch = it->second;
    // Only a Finish is acted on here; any other action returned is dropped.
    for (const auto& a : punch->core.on_direct_connection()) {
        if (const auto* f = std::get_if<action::Finish>(&a)) finish(punch, *f);
    }
}

void Dcutr::start(std::shared_ptr<Connection> relayed) {
    // One punch per peer and at most max_active at once; an extra relayed connection starts
    // nothing.
    if (!relayed || active_.contains(relayed->peer) || active_.size() >= config_.max_active) return;
    auto punch = std::make_shared<Punch>(Punch{relayed->peer, relayed, Initiator(config_.max_attempts), {}});
    // The entry is registered before run is spawned, so another connection event for the peer
    // already finds it.
    active_.emplace(punch->peer, punch);
    asio::co_spawn(swarm_->strand(), run(punch), asio::detached);
}

void Dcutr::finish(const std::shared_ptr<Punch>& punch, const action::Finish& result) {
    auto it = active_.find(punch->peer);
    // Erases only if the entry is still this punch, so a later punch for the same peer stays in
    // place.
    if (it != active_.end() && it->second == punch) active_.erase(it);
    Event ev = result.success ? Event(event::HolePunchSucceeded{punch->peer})
                              : Event(event::HolePunchFailed{punch->peer, result.reason});
    for (const auto& o : observers_) o(ev);
    if (!result.success) return;
    // New streams should go over the direct connection; the relayed one
    // goes once the streams opened on it just before had time to finish.
    auto relayed = punch->relayed;
    // The lambda holds its own shared_ptr to the connection, so the connection lives until it is
    // closed after relay_grace.
    auto close_later = [relayed, grace = config_.relay_grace]() -> Task<void> {
        asio::steady_timer t(relayed->strand, grace);
        co_await t.async_wait(use_tuple);
        relayed->session->close();
    };
    asio::co_spawn(relayed->strand, std::move(close_later), asio::detached);
}

Task<void> Dcutr::run(std::shared_ptr<Punch> punch) {
    auto self = shared_from_this();
    std::vector<Multiaddr> theirs;
    if (theirs_) theirs = usable_addresses(theirs_(punch->peer), config_.allow_loopback, config_.max_addrs);
    // Actions are handled first in, first out, with new ones appended, so the loop ends when the
    // core returns no more work.
    Actions pending = punch->core.start(Clock::now(), our_addresses(), std::move(theirs));
    while (!pending.empty()) {
        const Action next = pending.front();
        pending.erase(pending.begin());
        // Once finished (here or by a direct connection that came up), only
        // the report is left to make.
        if (punch->core.finished() && !std::holds_alternative<action::Finish>(next)) continue;
        Actions more;
        if (const auto* c = std::get_if<action::SendConnect>(&next)) {
            more = co_await exchange(punch, *c);
        } else if (std::get_if<action::SendSync>(&next)) {
            // exchange left the stream here. Taking it out means any further SYNC finds none and
            // is skipped.
            auto stream = std::exchange(punch->stream, nullptr);
            if (!stream) continue;
            auto send = [stream]() -> Task<void> {
                const Bytes sync = framed(HolePunch{MessageType::sync, {}});
                if (co_await stream->write(sync)) (void)co_await stream->close_write();
            };
            // Not awaited: the timer for our dial starts now, as the
            // remote's dial starts when SYNC arrives.
            asio::co_spawn(punch->relayed->strand, std::move(send), asio::detached);
        } else if (const auto* w = std::get_if<action::WakeAt>(&next)) {
            asio::steady_timer t(swarm_->strand(), w->when);
            co_await t.async_wait(use_tuple);
            more = punch->core.on_timer(Clock::now());
        } else if (const auto* d = std::get_if<action::Dial>(&next)) {
            more = co_await dial_all(punch, *d);
        } else if (const auto* f = std::get_if<action::Finish>(&next)) {
            finish(punch, *f);
        }
        pending.insert(pending.end(), more.begin(), more.end());
    }
    // Removes the entry when the loop ends without a Finish having done so.
    if (auto it = active_.find(punch->peer); it != active_.end() && it->second == punch) {
        active_.erase(it);
    }
}

Task<Actions> Dcutr::exchange(std::shared_ptr<Punch> punch, const action::SendConnect& connect) {
    auto self = shared_from_this();
    const Bytes request = framed(HolePunch{MessageType::connect, to_bytes(connect.addrs)});
    auto session = punch->relayed->session;
    // A single deadline bounds opening the stream, negotiating the protocol and reading the
    // answer.
    const auto deadline = Clock::now() + config_.stream_timeout;
    struct Reply {
        std::shared_ptr<yamux::Stream> stream;
        HolePunch msg;
    };
    // CONNECT goes with the protocol proposal, so the answer comes one
    // round trip after it left.
    auto work = [session, request, deadline]() -> Task<base::Result<Reply>> {
        auto stream = co_await session->open_stream();
        if (!stream) co_return std::move(stream).error();
        auto s = *stream;
        yamux::StreamDeadline guard(*s, deadline);
        BufferedReader reader(*s);
        const std::vector<std::string> protocols{std::string(kProtocol)};
        auto proto = co_await multistream::select_outbound(*s, reader, protocols, request);
        if (!proto) {
            // On each failure the stream is aborted, and the error chain reaches the core through
            // on_attempt_error.
            s->abort();
            co_return std::move(proto).error();
        }
        auto body = co_await reader.read_length_prefixed(kMaxMessageSize);
        if (!body) {
            s->abort();
            co_return std::move(body).error();
        }
        auto msg = decode_hole_punch(*body);
        if (!msg) {
            s->abort();
            co_return std::move(msg).error();
        }
        co_return Reply{s, std::move(*msg)};
    };
    auto reply = co_await asio::co_spawn(punch->relayed->strand, std::move(work), asio::use_awaitable);
    const auto now = Clock::now();
    if (!reply) co_return punch->core.on_attempt_error(now, reply.error().chain());
    // The stream is kept for the SYNC the core asks for next.
    punch->stream = reply->stream;
    auto addrs = usable_addresses(reply->msg.obs_addrs, config_.allow_loopback, config_.max_addrs);
    co_return punch->core.on_message(now, reply->msg.type, std::move(addrs));
}

Task<Actions> Dcutr::dial_all(std::shared_ptr<Punch> punch, const action::Dial& dial) {
    auto self = shared_from_this();
    struct Outcome {
        // Counts dials still running. The wait below ends when this reaches zero or a dial
        // succeeds.
        std::size_t remaining;
        bool connected = false;
        // The error stays "no address" when no dial fails. One such case is an empty list, where
        // remaining starts at 0 and nothing is awaited.
        std::string error = "no address";
        Signal signal;
    };
    auto outcome = std::make_shared<Outcome>(Outcome{dial.addrs.size(), false, "no address",
                                                     Signal(swarm_->strand())});
    for (const auto& addr : dial.addrs) {
        // Each task holds the Outcome through a shared_ptr, so dials still running after the wait
        // ends write into live state.
        auto one = [self, outcome, addr, peer = punch->peer, unilateral = dial.unilateral]() -> Task<void> {
            base::Result<PeerId> r = base::Error("not dialled");
            if (unilateral) {
                // A unilateral dial goes to the address with the peer id appended; otherwise
                // dial_as dials the bare address for that peer with false, where serve passes
                // true.
                const Multiaddr full = addr.with_peer_id(peer);
                r = co_await self->swarm_->dial(full);
            } else {
                r = co_await self->swarm_->dial_as(addr, peer, false);
            }
            --outcome->remaining;
            // After several failures, the error from the last one to finish is kept.
            if (r) outcome->connected = true;
            else outcome->error = r.error().chain();
            outcome->signal.notify();
        };
        asio::co_spawn(swarm_->strand(), std::move(one), asio::detached);
    }
    while (outcome->remaining > 0 && !outcome->connected) co_await outcome->signal.wait();
    bool connected = outcome->connected;
    // The remote's dial may have come in on our listener first, which makes
    // ours fail (the connection already exists); it counts all the same.
    for (const auto& c : swarm_->connections_of(punch->peer)) {
        if (c->id != punch->relayed->id && !is_relayed_address(c->remote_addr) && !c->session->closed()) {
            connected = true;
        }
    }
    co_return punch->core.on_dial_result(Clock::now(), connected, outcome->error);
}

Task<void> Dcutr::serve(InboundStream in) {
    auto self = shared_from_this();
    auto stream = in.stream;
    // fetch_add returns the old count. With max_active 4, a fifth concurrent stream sees 4, undoes
    // its increment and is aborted.
    if (serving_.fetch_add(1) >= config_.max_active) {
        --serving_;
        stream->abort();
        co_return;
    }
    struct Release {
        std::atomic<std::size_t>& n;
        ~Release() { --n; }
    } release{serving_};
    yamux::StreamDeadline guard(*stream, Clock::now() + config_.stream_timeout);
    BufferedReader reader(*stream, std::move(in.buffered));
    auto fetch = [self]() -> Task<std::vector<Multiaddr>> { co_return self->our_addresses(); };
    // our_addresses is called through the swarm's strand.
    auto ours = co_await asio::co_spawn(swarm_->strand(), std::move(fetch), asio::use_awaitable);
    Responder core(std::move(ours));
    while (core.state() != Responder::State::done) {
        auto body = co_await reader.read_length_prefixed(kMaxMessageSize);
        // A read error, end of stream or expired deadline ends the exchange.
        if (!body) break;
        auto msg = decode_hole_punch(*body);
        if (!msg) break;
        auto addrs = usable_addresses(msg->obs_addrs, config_.allow_loopback, config_.max_addrs);
        // Copied before addrs moves into the core; accept_as_client needs it below.
        const auto theirs = addrs;
        for (const auto& a : core.on_message(msg->type, std::move(addrs))) {
            if (const auto* c = std::get_if<action::SendConnect>(&a)) {
                // The initiator may dial before our dial leaves (its timer
                // runs while SYNC travels): from our answer on, a
                // connection from its addresses is ours to run as client.
                const auto until = Clock::now() + 2 * config_.stream_timeout;
                auto expect = [self, theirs, until]() -> Task<void> {
                    for (const auto& t : theirs) self->swarm_->accept_as_client(t, until);
                    co_return;
                };
                // Awaited, so the registrations exist before the answer is written.
                co_await asio::co_spawn(swarm_->strand(), std::move(expect), asio::use_awaitable);
                const Bytes answer = framed(HolePunch{MessageType::connect, to_bytes(c->addrs)});
                if (!co_await stream->write(answer)) {
                    stream->abort();
                    co_return;
                }
            } else if (const auto* d = std::get_if<action::Dial>(&a)) {
                // At once, on the swarm's strand, each address in parallel;
                // the initiator reports the outcome.
                for (const auto& addr : d->addrs) {
                    auto one = [self, addr, peer = in.peer]() -> Task<void> {
                        (void)co_await self->swarm_->dial_as(addr, peer, true);
                    };
                    // Detached, so reading continues; nothing here waits for or reports the dials.
                    asio::co_spawn(swarm_->strand(), std::move(one), asio::detached);
                }
            }
        }
    }
    // A clean close only when the Responder finished before the deadline; every other ending
    // aborts the stream.
    if (core.state() == Responder::State::done && !guard.expired()) {
        (void)co_await stream->close_write();
    } else {
        stream->abort();
    }
}

}  // namespace p2p::dcutr
