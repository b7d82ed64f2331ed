// The in-memory transport: one MemoryTransport object is a whole in-memory
// network. Every swarm given the same object reaches the listeners of every
// other at /memory/<port>; a dial hands one end of a fresh pipe to the
// listener's accept and keeps the other, so tests and the simulator run many
// nodes in one process with the real Noise and Yamux on top.
//
// Threading: the transport, its listeners and every pipe they make belong to
// one io_context served by one thread (any of its strands may call in): the
// table of listeners and the pipes are shared without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "p2p/transport/transport.hpp"

namespace p2p {

struct MemoryTransportConfig {
    // Dialled connections a listener holds before it accepts them; past
    // this a dial is refused at once, as a full TCP backlog would.
    std::size_t max_pending = 1024;
    // Bytes under way in one direction of a connection before the writer
    // waits for the reader.
    std::size_t pipe_capacity = 1024 * 1024;
};

class MemoryTransport final : public Transport {
public:
    explicit MemoryTransport(MemoryTransportConfig config = {}) : config_(config) {}

    // /memory/<port>; listening on port 0 picks a free port.
    bool can_dial(const Multiaddr& addr) const override;
    bool can_listen(const Multiaddr& addr) const override;
    Task<base::Result<std::unique_ptr<Listener>>> listen(const Executor& ex,
                                                         const Multiaddr& addr) override;
    // Completes at once, well within any limit: connected, or failed because
    // nothing listens there or its backlog is full.
    Task<base::Result<RawConnection>> dial(const Executor& conn_strand, const Multiaddr& addr,
                                           std::chrono::steady_clock::duration limit) override;

    struct Backlog;

private:
    // The open listener at `port`, forgetting a closed one found there.
    std::shared_ptr<Backlog> listener_at(std::uint64_t port);
    // A port nothing listens on, for a listener on port 0 or the local end
    // of a dial.
    std::uint64_t fresh_port();

    MemoryTransportConfig config_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Backlog>> listeners_;
    std::uint64_t next_port_ = 1;
};

}  // namespace p2p
