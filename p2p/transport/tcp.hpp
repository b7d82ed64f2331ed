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
// `limit`; the socket is bound to `ex`.
Task<base::Result<Tcp::socket>> tcp_connect(const Executor& ex, const Multiaddr& addr,
                                            std::chrono::steady_clock::duration limit);

struct TcpTransportConfig {
    int listen_backlog = 1024;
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

private:
    TcpTransportConfig config_;
};

}  // namespace p2p
