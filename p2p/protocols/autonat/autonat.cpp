/*
 * Runs AutoNAT as both client and server on a swarm. install() registers the handler and swarm
 * observer, seeds the tracker with listen addresses and starts client_loop on the swarm strand.
 * The loop takes due probes from the tracker, spawns run_probe for each, then sleeps on timer_
 * until the tracker's next wakeup; wake() cancels the timer so the loop runs again at once.
 * run_probe uses ask to send a framed dial request and turns the reply into a ProbeOutcome, which
 * goes to the tracker; flush_events logs the tracker's reachability changes and passes them to the
 * observers. On the server side, serve_inbound reads a request on the connection's executor, caps
 * concurrent requests, and hands the dial to dial_back on the swarm strand.
 */
#include "p2p/protocols/autonat/autonat.hpp"

#include <algorithm>
#include <set>

#include "p2p/core/varint.hpp"
#include "p2p/muxer/yamux/stream_deadline.hpp"

namespace p2p::autonat {
namespace {

// Prefixes the encoded body with its length as a varint, the form that read_length_prefixed reads
// in both ask and serve_inbound.
Bytes framed(const Message& m) {
    Bytes body = encode(m);
    Bytes out;
    varint::append(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Anything that is not a dial response with a status stays at the default kind, which ask treats
// as no answer. OK counts as reached, with the address only if it parses, so an unreadable address
// still counts as reached. E_DIAL_ERROR counts as unreachable, while refusals, bad-request and
// internal errors count as no answer.
ProbeOutcome outcome_of(const Message& m) {
    ProbeOutcome out;
    if (m.type != MessageType::dial_response || !m.dial_response || !m.dial_response->status) {
        return out;
    }
    switch (*m.dial_response->status) {
        case ResponseStatus::ok:
            out.kind = ProbeOutcome::Kind::reached;
            if (m.dial_response->addr) {
                if (auto a = Multiaddr::from_bytes(*m.dial_response->addr))
                    out.address = std::move(*a);
            }
            return out;
        case ResponseStatus::e_dial_error:
            out.kind = ProbeOutcome::Kind::unreachable;
            return out;
        default:
            return out;
    }
}

}  // namespace

// tracker_ and policy_ read config_ after it has been moved in, which relies on config_ being
// declared before them.
AutoNat::AutoNat(std::shared_ptr<Swarm> swarm, AutoNatConfig config)
    : swarm_(std::move(swarm)),
      config_(std::move(config)),
      tracker_(config_.client),
      policy_(config_.server),
      serve_(config_.serve),
      log_(base::log::get("p2p::autonat")) {}

void AutoNat::install() {
    std::weak_ptr<AutoNat> weak = weak_from_this();
    if (serve_) {
        // Holds only a weak pointer, so a registered handler does not keep this object alive;
        // requests are served on the stream's session executor, not on the swarm strand.
        swarm_->set_handler(std::string(kProtocol), [weak](InboundStream in) {
            auto self = weak.lock();
            if (!self) return;
            const Executor ex = in.stream->session().executor();
            asio::co_spawn(ex, self->serve_inbound(std::move(in)), asio::detached);
        });
    }
    swarm_->add_observer([weak](const SwarmEvent& ev) {
        if (auto self = weak.lock()) self->on_swarm_event(ev);
    });
    const auto now = Clock::now();
    for (const auto& a : swarm_->listen_addrs())
        tracker_.add_candidate(a, CandidateSource::listen, now);
    // Created on the swarm strand, so wake() and client_loop touch it from the same strand.
    timer_ = std::make_unique<asio::steady_timer>(swarm_->strand());
    asio::co_spawn(swarm_->strand(), client_loop(), asio::detached);
}

void AutoNat::shutdown() {
    stopped_ = true;
    serve_ = false;
    // The cancelled wait returns, and client_loop sees stopped_ and exits.
    if (timer_) timer_->cancel();
}

void AutoNat::on_swarm_event(const SwarmEvent& ev) {
    if (const auto* e = std::get_if<swarm_event::NewListenAddr>(&ev)) {
        tracker_.add_candidate(e->address, CandidateSource::listen, Clock::now());
        probe_soon();
    } else if (const auto* c = std::get_if<swarm_event::ConnectionClosed>(&ev)) {
        // A peer stops being a server only when its last connection closes.
        if (c->num_remaining == 0) tracker_.remove_server(c->peer);
    }
}

void AutoNat::on_identify(const IdentifyInfo& info) {
    if (stopped_) return;
    const auto now = Clock::now();
    if (info.observed_addr)
        tracker_.add_candidate(*info.observed_addr, CandidateSource::observed, now);
    const bool serves =
        std::find(info.protocols.begin(), info.protocols.end(), kProtocol) != info.protocols.end();
    // A peer that serves the protocol but is no longer connected is neither added nor removed.
    if (serves && swarm_->is_connected(info.peer)) {
        tracker_.add_server(info.peer);
    } else if (!serves) {
        tracker_.remove_server(info.peer);
    }
    // Lets a new server or candidate be probed without waiting out the current sleep.
    wake();
}

void AutoNat::add_external_address(const Multiaddr& addr) {
    tracker_.add_candidate(addr, CandidateSource::mapped, Clock::now());
    probe_soon();
}

void AutoNat::remove_external_address(const Multiaddr& addr) {
    tracker_.remove_candidate(addr);
}

void AutoNat::probe_soon() {
    tracker_.probe_soon(Clock::now());
    wake();
}

void AutoNat::wake() {
    // Cancelling completes the pending async_wait early; use_tuple returns the abort as a value,
    // not an exception, so the loop simply runs another round.
    if (timer_) timer_->cancel();
}

void AutoNat::flush_events() {
    for (const auto& ev : tracker_.take_events()) {
        log_->info("reachability {} -> {}{}", to_string(ev.old_state), to_string(ev.new_state),
                   ev.address ? " at " + ev.address->to_string() : std::string());
        for (const auto& o : observers_) o(ev);
    }
}

Task<void> AutoNat::client_loop() {
    // Keeps the object alive while the coroutine is suspended.
    auto self = shared_from_this();
    while (!stopped_) {
        auto probes = tracker_.next_probes(Clock::now());
        flush_events();
        for (auto& p : probes) {
            asio::co_spawn(swarm_->strand(), run_probe(std::move(p)), asio::detached);
        }
        // Computed after the probes are spawned, so the tracker already knows what is in flight.
        timer_->expires_at(tracker_.next_wakeup(Clock::now()));
        co_await timer_->async_wait(use_tuple);
    }
}

Task<void> AutoNat::run_probe(Probe probe) {
    auto self = shared_from_this();
    const ProbeOutcome outcome = co_await ask(probe);
    // Outcomes of probes that finish after shutdown() are dropped.
    if (stopped_) co_return;
    tracker_.on_outcome(probe.server, outcome, Clock::now());
    flush_events();
    wake();
}

Task<ProbeOutcome> AutoNat::ask(const Probe& probe) {
    auto conns = swarm_->connections_of(probe.server);
    // With no connection to the server, this counts as no answer without opening a stream.
    if (conns.empty()) co_return ProbeOutcome{};
    std::vector<Bytes> addrs;
    for (const auto& a : probe.addrs) addrs.push_back(a.bytes());
    Bytes request = framed(make_dial(swarm_->local_peer().bytes(), addrs));
    std::vector<std::string> protos;
    protos.emplace_back(kProtocol);
    std::function<Task<base::Result<Message>>(yamux::Stream&, BufferedReader&)> body =
        [](yamux::Stream& s, BufferedReader& r) -> Task<base::Result<Message>> {
        auto bytes = co_await r.read_length_prefixed(kMaxMessage);
        if (!bytes) co_return std::move(bytes).error();
        auto decoded = decode_message(*bytes);
        s.abort();
        co_return decoded;
    };
    // One deadline covers opening the stream, the write and the reply.
    const auto deadline = Clock::now() + config_.request_timeout;
    auto reply = co_await swarm_->with_stream<Message>(
        conns.front(), std::move(protos), std::move(body), std::move(request), deadline, true);
    if (!reply) {
        log_->debug("autonat probe of {} failed: {}", probe.server.to_base58(),
                    reply.error().message());
        co_return ProbeOutcome{};
    }
    ProbeOutcome out = outcome_of(*reply);
    // Logs the status only for answers that did not count either way, such as a refusal.
    if (out.kind == ProbeOutcome::Kind::no_answer && reply->dial_response &&
        reply->dial_response->status) {
        log_->debug("autonat probe of {}: {} {}", probe.server.to_base58(),
                    to_string(*reply->dial_response->status),
                    reply->dial_response->status_text.value_or(""));
    }
    co_return out;
}

Task<void> AutoNat::serve_inbound(InboundStream in) {
    auto self = shared_from_this();
    auto stream = in.stream;
    // fetch_add returns the previous count: with max_inbound 32, the 33rd concurrent request sees
    // 32, undoes its increment and is reset.
    if (active_inbound_.fetch_add(1) >= config_.max_inbound) {
        active_inbound_.fetch_sub(1);
        stream->abort();
        co_return;
    }
    // Decrements on every exit from the coroutine after this point, early returns included.
    struct Release {
        std::atomic<std::size_t>& n;
        ~Release() { n.fetch_sub(1); }
    } release{active_inbound_};

    // Bounds the request read and the whole answer by serve_timeout, measured from now.
    yamux::StreamDeadline limit(*stream, Clock::now() + config_.serve_timeout);
    BufferedReader reader(*stream, in.buffered);
    auto bytes = co_await reader.read_length_prefixed(kMaxMessage);
    if (!bytes) {
        stream->abort();
        co_return;
    }
    auto request = decode_message(*bytes);
    Message reply;
    if (!request) {
        reply = make_response(ResponseStatus::e_bad_request, "malformed message");
    } else if (request->type != MessageType::dial || !request->dial) {
        reply = make_response(ResponseStatus::e_bad_request, "expected a dial request");
    } else {
        // Policy, limits and dialling live on the swarm's strand.
        auto work = [self, dial = std::move(*request->dial), peer = in.peer,
                     observed = in.remote_addr]() -> Task<Message> {
            co_return co_await self->dial_back(peer, observed, dial);
        };
        // Waits for dial_back on the strand, then resumes here to write the answer.
        reply = co_await asio::co_spawn(swarm_->strand(), std::move(work), asio::use_awaitable);
    }
    const Bytes out = framed(reply);
    // The write side is closed only after a successful write.
    if (co_await stream->write(out)) (void)co_await stream->close_write();
}

Task<Message> AutoNat::dial_back(PeerId peer, Multiaddr observed, Dial dial) {
    auto self = shared_from_this();
    // Checked again here because set_serve(false) or shutdown() may have run after the handler was
    // registered.
    if (!serve_ || stopped_) co_return make_response(ResponseStatus::e_dial_refused, "not serving");
    const auto start = Clock::now();
    auto decision = policy_.decide(peer, observed, dial, swarm_->listen_addrs(), start);
    if (!decision.accepted()) {
        log_->debug("refused a dial-back for {} from {}: {}", peer.to_base58(),
                    observed.to_string(), decision.reason);
        co_return make_response(decision.status, decision.reason);
    }
    for (const auto& addr : decision.addrs) {
        // The budget is checked only before each dial starts: with 15 s, if two dials took 16 s
        // the third is never started, but a dial begun at 14 s may run past it.
        if (Clock::now() - start > config_.dial_budget) break;
        if (!swarm_->can_dial(addr)) continue;
        // Connection ids from before the dial, used to pick out the connection this dial created.
        std::set<ConnectionId> before;
        for (const auto& c : swarm_->connections_of(peer)) before.insert(c->id);
        const Multiaddr target = addr.with_peer_id(peer);
        auto dialled = co_await swarm_->dial(target);
        if (!dialled) {
            log_->debug("dial-back to {} failed: {}", addr.to_string(), dialled.error().message());
            continue;
        }
        // Only a connection this dial made proves the address; an older one
        // to the same peer says nothing about it.
        std::shared_ptr<Connection> fresh;
        for (const auto& c : swarm_->connections_of(peer)) {
            if (!before.contains(c->id) && c->outbound && c->remote_addr == addr) fresh = c;
        }
        if (!fresh) continue;
        auto session = fresh->session;
        // The session is closed on its connection's own strand.
        asio::post(fresh->strand, [session] { session->close(); });
        // Stops at the first address proven reachable and returns it.
        co_return make_response(ResponseStatus::ok, {}, addr.bytes());
    }
    // Reached when every address was skipped, failed, produced no fresh connection, or ran out of
    // budget.
    co_return make_response(ResponseStatus::e_dial_error, "no address could be dialled");
}

}  // namespace p2p::autonat
