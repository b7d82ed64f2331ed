/*
 * Implements an in-process network keyed by port number. listen enters a shared Backlog in the
 * transport's table. dial makes a fresh pipe, queues one end in that backlog and returns the
 * other. A listener's accept takes queued ends in order and waits on the backlog's signal while
 * the queue is empty. Closing a listener only marks the shared backlog closed; listener_at erases
 * such entries when it meets them, which frees the port for listen and fresh_port.
 */
#include "p2p/transport/memory_transport.hpp"

#include <deque>

#include "p2p/transport/memory_stream.hpp"

namespace p2p {

// What a listener and the transport share: the dialled connections waiting
// for accept(). A listener that closes marks it closed; the transport drops
// it from its table the next time it looks there.
struct MemoryTransport::Backlog {
    explicit Backlog(const Executor& ex) : arrived(ex) {}
    std::deque<RawConnection> pending;
    bool open = true;
    Signal arrived;
};

namespace {

class MemoryListener final : public Listener {
public:
    MemoryListener(std::shared_ptr<MemoryTransport::Backlog> backlog, Multiaddr addr)
        : backlog_(std::move(backlog)), addr_(std::move(addr)) {}
    ~MemoryListener() override { close(); }

    std::vector<Multiaddr> addresses() const override { return {addr_}; }

    Task<base::Result<RawConnection>> accept(const Executor&) override {
        // The pipe was made by the dial; its ends may be used from any
        // strand of the one thread.
        auto backlog = backlog_;
        // Queued connections are handed out before closure is checked. close empties the queue,
        // and dial cannot reach a closed backlog, so after close this loop can only return the
        // error.
        while (backlog->pending.empty()) {
            if (!backlog->open) co_return base::Error("listener at " + addr_.to_string() + " closed");
            co_await backlog->arrived.wait();
        }
        RawConnection raw = std::move(backlog->pending.front());
        backlog->pending.pop_front();
        co_return raw;
    }

    bool is_open() const override { return backlog_->open; }

    void close() override {
        backlog_->open = false;
        // Dials not yet accepted are reset, as a closed TCP listener resets
        // the connections in its backlog.
        backlog_->pending.clear();
        backlog_->arrived.notify();
    }

private:
    std::shared_ptr<MemoryTransport::Backlog> backlog_;
    Multiaddr addr_;
};

}  // namespace

bool MemoryTransport::can_dial(const Multiaddr& addr) const { return addr.memory_port().has_value(); }

bool MemoryTransport::can_listen(const Multiaddr& addr) const {
    return addr.memory_port().has_value() && !addr.peer_id();
}

std::shared_ptr<MemoryTransport::Backlog> MemoryTransport::listener_at(std::uint64_t port) {
    auto it = listeners_.find(port);
    if (it == listeners_.end()) return nullptr;
    if (!it->second->open) {
        listeners_.erase(it);
        return nullptr;
    }
    return it->second;
}

std::uint64_t MemoryTransport::fresh_port() {
    while (next_port_ == 0 || listener_at(next_port_)) ++next_port_;
    return next_port_++;
}

Task<base::Result<std::unique_ptr<Listener>>> MemoryTransport::listen(const Executor& ex,
                                                                      const Multiaddr& addr) {
    const auto wanted = addr.memory_port();
    if (!wanted || addr.peer_id()) co_return base::Error("cannot listen on " + addr.to_string());
    const std::uint64_t port = *wanted == 0 ? fresh_port() : *wanted;
    // listener_at also erases a closed listener here, so a port freed by close can be listened on
    // again.
    if (listener_at(port)) {
        co_return base::Error("cannot listen on " + addr.to_string() + ": address in use");
    }
    auto backlog = std::make_shared<Backlog>(ex);
    listeners_[port] = backlog;
    co_return std::make_unique<MemoryListener>(std::move(backlog), Multiaddr::from_memory(port));
}

Task<base::Result<RawConnection>> MemoryTransport::dial(const Executor& conn_strand,
                                                        const Multiaddr& addr,
                                                        std::chrono::steady_clock::duration) {
    const auto port = addr.memory_port();
    if (!port) co_return base::Error("unsupported address " + addr.to_string());
    auto backlog = listener_at(*port);
    const Multiaddr remote = Multiaddr::from_memory(*port);
    if (!backlog) co_return base::Error("nothing listens at " + remote.to_string());
    // Only dials not yet accepted count toward the bound; once accept pops one, a further dial
    // succeeds.
    if (backlog->pending.size() >= config_.max_pending) {
        co_return base::Error("connection refused by " + remote.to_string() + ": backlog full");
    }
    // The dialler's local port is entered under no listener, so dialling it back fails with
    // "nothing listens".
    const Multiaddr local = Multiaddr::from_memory(fresh_port());
    auto [mine, theirs] = make_pipe(conn_strand, config_.pipe_capacity);
    // The listener's end records the two addresses swapped, so its remote is the dialler's local
    // port.
    backlog->pending.push_back(RawConnection{std::move(theirs), remote, local});
    backlog->arrived.notify();
    co_return RawConnection{std::move(mine), local, remote};
}

}  // namespace p2p
