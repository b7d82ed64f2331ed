// TCP: a socket as a ByteStream, listening and dialing, and the transport
// made of them.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/stream.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p {

using Tcp = asio::ip::tcp;

// A connected TCP socket as a ByteStream. Its executor is the connection's
// strand; use it only there.
class TcpStream final : public ByteStream {
public:
    explicit TcpStream(Tcp::socket socket) : socket_(std::move(socket)) {}
    Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
    Task<base::Result<void>> write(BytesView data) override;
    Task<base::Result<void>> close_write() override;
    void abort() override;

    Tcp::socket& socket() { return socket_; }

private:
    Tcp::socket socket_;
};

// The multiaddr of a TCP endpoint, for example /ip4/127.0.0.1/tcp/4001.
Multiaddr tcp_multiaddr(const Tcp::endpoint& ep);

// A TCP endpoint from an /ip4 or /ip6 multiaddr with /tcp (no DNS).
std::optional<Tcp::endpoint> tcp_endpoint(const Multiaddr& addr);

// Resolves and connects to an ip4/ip6/dns/dns4/dns6 + tcp multiaddr within
// `limit`; the socket is bound to `ex`. With `local_port`, the socket is
// bound to that port (any address of the target's family) with
// SO_REUSEADDR and SO_REUSEPORT before connecting, so that it can share the
// port with a listener; only IP targets are dialled that way.
Task<base::Result<Tcp::socket>> tcp_connect(const Executor& ex, const Multiaddr& addr,
                                            std::chrono::steady_clock::duration limit,
                                            std::optional<std::uint16_t> local_port);
// (An overload, not a default argument: GCC 12 mishandles the temporary a
// default argument makes inside a co_await.)
Task<base::Result<Tcp::socket>> tcp_connect(const Executor& ex, const Multiaddr& addr,
                                            std::chrono::steady_clock::duration limit);

struct TcpTransportConfig {
    int listen_backlog = 1024;
    // Listeners set SO_REUSEADDR and SO_REUSEPORT so that a hole-punching
    // dial may leave from the listening port. Ordinary dials never do: a
    // fixed local port allows one connection per remote endpoint, and a
    // closed one in TIME_WAIT would block the next dial to that endpoint.
    // With SO_REUSEPORT two listeners of one user may share a port, so a
    // second node started on a taken port does not fail; turn it off where
    // that matters more than hole punching.
    bool reuse_port = true;
};

// Dials ip4/ip6/dns/dns4/dns6 + tcp addresses and listens on ip4/ip6 + tcp
// ones. A listener on 0.0.0.0 is reached at every IPv4 address of the
// machine's interfaces. Holds only its configuration: share it freely.
class TcpTransport final : public Transport {
public:
    explicit TcpTransport(TcpTransportConfig config = {}) : config_(config) {}
    bool can_dial(const Multiaddr& addr) const override;
    bool can_listen(const Multiaddr& addr) const override;
    Task<base::Result<std::unique_ptr<Listener>>> listen(const Executor& ex,
                                                         const Multiaddr& addr) override;
    Task<base::Result<RawConnection>> dial(const Executor& conn_strand, const Multiaddr& addr,
                                           std::chrono::steady_clock::duration limit) override;
    // Binds the dial to the port of the first listen address of the
    // target's IP family (a plain dial when there is none, or when port
    // reuse is off).
    Task<base::Result<RawConnection>> dial_from_listen_port(
        const Executor& conn_strand, const Multiaddr& addr, const std::vector<Multiaddr>& listen_addrs,
        std::chrono::steady_clock::duration limit) override;

private:
    TcpTransportConfig config_;
};

}  // namespace p2p
