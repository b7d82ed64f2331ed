#include "p2p/protocols/request_response/request_response.hpp"

#include <deque>

#include "p2p/muxer/yamux/stream_deadline.hpp"

namespace p2p {

// Concurrency slots of one connection; used on that connection's strand.
//
// Exchanges past the limit wait in arrival order, each on a timer of its
// own, and a freed slot is handed to the oldest one still waiting. Waking
// every waiter on each release would cost the square of the queue's length
// when a burst queues thousands of exchanges on one connection.
struct RequestResponse::ConnSlots {
    struct Waiter {
        Waiter(const Executor& ex, std::chrono::steady_clock::time_point deadline) : timer(ex, deadline) {}
        asio::steady_timer timer;  // fires at the deadline; cancelled when granted
        bool granted = false;
        bool gone = false;  // gave up at its deadline
    };

    explicit ConnSlots(const Executor& strand) : executor(strand) {}

    // A slot, waiting in turn until `deadline`; false when none came in time.
    Task<bool> acquire(std::size_t max, std::chrono::steady_clock::time_point deadline) {
        if (active < max && waiters.empty()) {
            ++active;
            co_return true;
        }
        auto w = std::make_shared<Waiter>(executor, deadline);
        waiters.push_back(w);
        (void)co_await w->timer.async_wait(use_tuple);
        if (w->granted) co_return true;
        w->gone = true;
        co_return false;
    }

    // Hands the slot to the oldest waiter, or frees it.
    void release() {
        while (!waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            if (w->gone) continue;
            w->granted = true;
            w->timer.cancel();
            return;
        }
        --active;
    }

    Executor executor;
    std::size_t active = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

namespace {

// Gives a connection's exchange slot back when the exchange ends.
struct SlotRelease {
    std::shared_ptr<RequestResponse::ConnSlots> slots;
    ~SlotRelease() { slots->release(); }
};

}  // namespace

void ResponseSlot::respond(Bytes response) {
    // The slot may be dropped by its holder right after this call.
    asio::post(strand_, [this_ = shared_from_this(), r = std::move(response)]() mutable {
        if (this_->answered_) return;
        this_->answered_ = true;
        this_->response_ = std::move(r);
        this_->ready_.notify();
    });
}

void ResponseSlot::refuse() {
    asio::post(strand_, [this_ = shared_from_this()] {
        if (this_->answered_) return;
        this_->answered_ = true;
        this_->ready_.notify();
    });
}

RequestResponse::RequestResponse(std::shared_ptr<Swarm> swarm, RequestResponseConfig config)
    : swarm_(std::move(swarm)),
      config_(std::move(config)),
      log_(base::log::get("p2p::request_response")) {}

std::shared_ptr<RequestResponse::ConnSlots> RequestResponse::slots_for(Direction direction, ConnectionId id,
                                                                       const Executor& strand) {
    std::lock_guard lock(slots_mutex_);
    auto& s = (direction == Direction::inbound ? inbound_slots_ : outbound_slots_)[id];
    if (!s) s = std::make_shared<ConnSlots>(strand);
    return s;
}

void RequestResponse::install() {
    std::weak_ptr<RequestResponse> weak = weak_from_this();
    swarm_->set_handler(config_.protocol, [weak](InboundStream in) {
        auto self = weak.lock();
        if (!self) return;
        const Executor ex = in.stream->session().executor();
        asio::co_spawn(ex, self->run_inbound(std::move(in)), asio::detached);
    });
    swarm_->add_observer([weak](const SwarmEvent& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* e = std::get_if<swarm_event::ConnectionClosed>(&ev)) {
            std::lock_guard lock(self->slots_mutex_);
            self->inbound_slots_.erase(e->connection);
            self->outbound_slots_.erase(e->connection);
        }
    });
}

// Counted from the moment a request is asked for, so a burst of requests
// made before any of them runs is seen at once.
struct RequestResponse::Outstanding {
    Outstanding(std::shared_ptr<RequestResponse> rr, const PeerId& p) : owner(std::move(rr)), peer(p) {
        ++owner->outstanding_[peer];
    }
    Outstanding(const Outstanding&) = delete;
    Outstanding& operator=(const Outstanding&) = delete;
    ~Outstanding() {
        auto it = owner->outstanding_.find(peer);
        if (it != owner->outstanding_.end() && --it->second == 0) owner->outstanding_.erase(it);
    }
    std::shared_ptr<RequestResponse> owner;
    PeerId peer;
};

std::size_t RequestResponse::outstanding(const PeerId& peer) const {
    auto it = outstanding_.find(peer);
    return it == outstanding_.end() ? 0 : it->second;
}

RequestId RequestResponse::send_request(const PeerId& peer, Bytes request) {
    const RequestId id = next_id_++;
    auto counted = std::make_shared<Outstanding>(shared_from_this(), peer);
    asio::co_spawn(swarm_->strand(), run_outbound(peer, id, std::move(request), std::move(counted)),
                   asio::detached);
    return id;
}

Task<base::Result<Bytes>> RequestResponse::request(PeerId peer, Bytes request) {
    Outstanding counted(shared_from_this(), peer);
    auto result = co_await asio::co_spawn(swarm_->strand(), exchange(std::move(peer), std::move(request)),
                                          asio::use_awaitable);
    co_return result;
}

Task<void> RequestResponse::run_outbound(PeerId peer, RequestId id, Bytes request,
                                         std::shared_ptr<Outstanding> counted) {
    auto self = shared_from_this();
    (void)counted;  // counts this request until it ends
    auto result = co_await exchange(peer, std::move(request));
    if (!result) {
        if (on_failure) on_failure(Failure{peer, id, std::move(result).error()});
        co_return;
    }
    if (on_response) on_response(Response{peer, id, std::move(*result)});
}

Task<base::Result<Bytes>> RequestResponse::exchange(PeerId peer, Bytes request) {
    auto self = shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + config_.timeout;
    auto conn = co_await swarm_->connect(peer);
    if (!conn) co_return std::move(conn).error();
    auto c = *conn;
    auto slots = slots_for(Direction::outbound, c->id, c->strand);
    auto session = c->session;
    const auto cfg = config_;
    // A named closure: GCC 12 destroys closure temporaries of a co_await
    // expression twice.
    auto work = [session, slots, cfg, deadline, req = std::move(request)]() -> Task<base::Result<Bytes>> {
            if (!co_await slots->acquire(cfg.max_concurrent_streams, deadline)) {
                co_return base::Error("request timed out waiting for a stream slot");
            }
            SlotRelease release{slots};

            auto stream = co_await session->open_stream();
            if (!stream) co_return std::move(stream).error();
            auto& s = **stream;
            yamux::StreamDeadline guard(s, deadline);
            BufferedReader reader(s);
            // Proposal, request and end of request go out together; the
            // answer to the proposal is checked when the response arrives.
            Bytes out;
            multistream::append_message(out, multistream::kHeader);
            multistream::append_message(out, cfg.protocol);
            out.insert(out.end(), req.begin(), req.end());
            if (auto w = co_await s.write(out); !w) co_return std::move(w).error();
            if (auto w = co_await s.close_write(); !w) co_return std::move(w).error();
            auto header = co_await multistream::read_message(reader);
            base::Result<std::string> echo = base::Error("no protocol answer");
            if (header) {
                echo = co_await multistream::read_message(reader);
            } else {
                echo = header.error();
            }
            if (!echo || *header != multistream::kHeader || *echo != cfg.protocol) {
                s.abort();
                if (guard.expired()) co_return base::Error("request timed out");
                co_return echo ? base::Error("protocol not supported by the remote")
                               : std::move(echo).error();
            }
            auto body = co_await reader.read_to_end(cfg.max_response_size);
            s.abort();
            if (!body) {
                co_return guard.expired() ? base::Error("request timed out") : std::move(body).error();
            }
            co_return std::move(*body);
    };
    auto result = co_await asio::co_spawn(c->strand, std::move(work), asio::use_awaitable);
    co_return result;
}

Task<void> RequestResponse::run_inbound(InboundStream in) {
    auto self = shared_from_this();
    auto stream = in.stream;
    const Executor ex = stream->session().executor();
    const auto deadline = std::chrono::steady_clock::now() + config_.timeout;
    auto slots = slots_for(Direction::inbound, in.connection, ex);
    if (!co_await slots->acquire(config_.max_concurrent_streams, deadline)) {
        stream->abort();
        co_return;
    }
    SlotRelease release{slots};

    yamux::StreamDeadline guard(*stream, deadline);
    BufferedReader reader(*stream, std::move(in.buffered));
    auto request = co_await reader.read_to_end(config_.max_request_size);
    if (!request) {
        log_->debug("inbound request from {} failed: {}", in.peer.to_base58(),
                    request.error().message());
        stream->abort();
        co_return;
    }
    auto slot = std::make_shared<ResponseSlot>(ex);
    // The application sees the request on the swarm's strand.
    asio::post(swarm_->strand(), [self, peer = in.peer, conn = in.connection, slot,
                                  req = std::move(*request)]() mutable {
        const RequestId id = self->next_id_++;
        if (self->on_request) {
            self->on_request(InboundRequest{peer, conn, id, std::move(req), slot});
        }
    });
    while (!slot->answered_ && !guard.expired() && std::chrono::steady_clock::now() < deadline) {
        asio::steady_timer t(ex, deadline);
        t.async_wait([slot](boost::system::error_code ec) {
            if (!ec) slot->ready_.notify();
        });
        co_await slot->ready_.wait();
    }
    if (!slot->response_ || guard.expired()) {
        // No answer in time: the requester sees the stream end without one.
        slot->answered_ = true;
        stream->abort();
        co_return;
    }
    if (co_await stream->write(*slot->response_)) (void)co_await stream->close_write();
}

}  // namespace p2p
