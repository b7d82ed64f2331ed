// Transports: how raw connections are made for one family of addresses
// (TCP, in-memory). A transport dials and listens; what runs over the raw
// byte stream (Noise, Yamux) is the upgrader's business, and the limits on
// connections are the swarm's.
//
// Threading: a Listener lives on the executor it was created for (the
// swarm's strand) and is used only there. A dial runs on, and binds its
// stream to, the connection strand it is given; so does the stream an
// accept() yields. One transport object may serve several swarms on one
// io_context (the in-memory one must: it is the network they share).
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/stream.hpp"

namespace p2p {

// A connection before security and multiplexing.
struct RawConnection {
    std::unique_ptr<ByteStream> stream;
    // Either may be empty when the transport cannot tell.
    Multiaddr local_addr;
    Multiaddr remote_addr;
};

class Listener {
public:
    virtual ~Listener() = default;
    // Where remotes reach this listener (a wildcard address expanded).
    virtual std::vector<Multiaddr> addresses() const = 0;
    // The next inbound connection, its stream bound to `conn_strand`. An
    // error while is_open() still holds is passing (the process may be out
    // of descriptors); the caller backs off and accepts again.
    virtual Task<base::Result<RawConnection>> accept(const Executor& conn_strand) = 0;
    virtual bool is_open() const = 0;
    // Stops listening; a pending accept() ends with an error.
    virtual void close() = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Whether the address is of this transport's shape (no /p2p/ suffix).
    virtual bool can_dial(const Multiaddr& addr) const = 0;
    virtual bool can_listen(const Multiaddr& addr) const = 0;
    // Starts listening; the listener lives on `ex`.
    virtual Task<base::Result<std::unique_ptr<Listener>>> listen(const Executor& ex,
                                                                 const Multiaddr& addr) = 0;
    // Opens a raw connection within `limit`, run on and bound to `conn_strand`.
    virtual Task<base::Result<RawConnection>> dial(const Executor& conn_strand, const Multiaddr& addr,
                                                   std::chrono::steady_clock::duration limit) = 0;
    // Like dial(), but from the local port of one of `listen_addrs` (the
    // node's own listeners) where the transport can share a port between a
    // listener and a dial: a NAT then maps the dial to the external port
    // peers already know, which is what a hole punch needs. A transport
    // that cannot dials as usual.
    virtual Task<base::Result<RawConnection>> dial_from_listen_port(
        const Executor& conn_strand, const Multiaddr& addr, const std::vector<Multiaddr>& listen_addrs,
        std::chrono::steady_clock::duration limit) {
        (void)listen_addrs;
        co_return co_await dial(conn_strand, addr, limit);
    }
};

}  // namespace p2p
