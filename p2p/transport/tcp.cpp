#include "p2p/transport/tcp.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace p2p {

namespace {

// IPv4 addresses of the machine's interfaces, for a 0.0.0.0 listener.
std::vector<asio::ip::address> interface_addresses_v4() {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    // When getifaddrs fails the list is empty, so a wildcard listener then advertises no addresses
    // at all.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Some entries carry no address, and only AF_INET entries are collected; IPv6 interface
        // addresses are never gathered here.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4::bytes_type b;
        // sin_addr and address_v4::bytes_type are both in network byte order, so the four bytes
        // are copied without any swap.
        std::memcpy(b.data(), &sin->sin_addr, 4);
        asio::ip::address a = asio::ip::address_v4(b);
        // An address that appears on several interface entries is listed once, in the order first
        // seen.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
}

// The endpoints of a connected socket as multiaddrs; empty where the socket
// cannot tell (a remote that reset the connection at once).
RawConnection raw_connection(Tcp::socket socket) {
    RawConnection raw;
    boost::system::error_code ec;
    // The error_code overloads leave a multiaddr empty on failure instead of throwing.
    const auto local = socket.local_endpoint(ec);
    if (!ec) raw.local_addr = tcp_multiaddr(local);
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) raw.remote_addr = tcp_multiaddr(remote);
    // The endpoints are read first; from here the TcpStream owns the socket.
    raw.stream = std::make_unique<TcpStream>(std::move(socket));
    return raw;
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// An acceptor on the owner's strand.
class TcpListener final : public Listener {
public:
    TcpListener(Tcp::acceptor acceptor, std::vector<Multiaddr> addrs)
        : acceptor_(std::move(acceptor)), addrs_(std::move(addrs)) {}

    std::vector<Multiaddr> addresses() const override { return addrs_; }

    Task<base::Result<RawConnection>> accept(const Executor& conn_strand) override {
        // Passing conn_strand binds the new socket to the connection's strand rather than the
        // listener's executor. use_tuple yields the error instead of throwing it.
        auto [ec, socket] = co_await acceptor_.async_accept(conn_strand, use_tuple);
        if (ec) co_return io_error(ec);
        boost::system::error_code ignored;
        // Turns off Nagle's algorithm; a failure here is ignored and the connection is still
        // returned.
        socket.set_option(Tcp::no_delay(true), ignored);
        co_return raw_connection(std::move(socket));
    }

    bool is_open() const override { return acceptor_.is_open(); }

    // Closing the acceptor makes a pending async_accept complete with an error, which accept()
    // returns as io_error.
    void close() override {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }

private:
    Tcp::acceptor acceptor_;
    std::vector<Multiaddr> addrs_;
};

}  // namespace

Task<base::Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> out) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), use_tuple);
    // End of stream is reported as a read of zero bytes rather than as an error; callers stop
    // reading on 0.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return io_error(ec);
    co_return n;
}

Task<base::Result<void>> TcpStream::write(BytesView data) {
    // async_write completes only when every byte has been written or an error occurs, so the byte
    // count is not needed.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                              use_tuple);
    if (ec) co_return io_error(ec);
    co_return base::Result<void>{};
}

Task<base::Result<void>> TcpStream::close_write() {
    boost::system::error_code ec;
    // Sends a FIN while leaving the receiving side open, so the peer's answer can still be read.
    socket_.shutdown(Tcp::socket::shutdown_send, ec);
    if (ec) co_return io_error(ec);
    co_return base::Result<void>{};
}

void TcpStream::abort() {
    boost::system::error_code ec;
    // Pending reads and writes complete with an error once the socket is closed; the close error
    // itself is ignored.
    socket_.close(ec);
}

Multiaddr tcp_multiaddr(const Tcp::endpoint& ep) {
    return Multiaddr::from_tcp(ep.address(), ep.port());
}

std::optional<Tcp::endpoint> tcp_endpoint(const Multiaddr& addr) {
    auto target = addr.tcp_target();
    if (!target) return std::nullopt;
    if (target->kind != TcpTarget::Kind::ip4 && target->kind != TcpTarget::Kind::ip6) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(target->host, ec);
    if (ec) return std::nullopt;
    return Tcp::endpoint(ip, target->port);
}

Task<base::Result<Tcp::socket>> tcp_connect(const Executor& ex, const Multiaddr& addr,
                                            std::chrono::steady_clock::duration limit,
                                            std::optional<std::uint16_t> local_port) {
    auto target = addr.tcp_target();
    // Rejects addresses that are not TCP at all before any socket is opened.
    if (!target) co_return base::Error("unsupported address " + addr.to_string());
    Tcp::socket socket(ex);
    if (local_port) {
        const auto ep = tcp_endpoint(addr);
        // A fixed port needs the target's IP family before the bind, and a name is only resolved
        // later, so a DNS target fails here.
        if (!ep) co_return base::Error("cannot dial a name from a fixed port: " + addr.to_string());
        // The socket binds to the wildcard address of the target's family, leaving the choice of
        // outgoing interface to the OS, while the port is fixed.
        const Tcp::endpoint local(ep->protocol() == Tcp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                              : asio::ip::address(asio::ip::address_v6::any()),
                                  *local_port);
        boost::system::error_code ec;
        socket.open(ep->protocol(), ec);
        // Both reuse options have to be set before bind() for the port to be shared with a
        // listener that set them too. The chain stops at the first error.
        if (!ec) socket.set_option(Tcp::socket::reuse_address(true), ec);
        if (!ec) socket.set_option(ReusePort(true), ec);
        if (!ec) socket.bind(local, ec);
        if (ec) co_return io_error(ec).context("cannot bind to port " + std::to_string(*local_port));
    }
    Tcp::resolver resolver(ex);
    // Past the limit, cancel the look-up and the connect.
    auto done = std::make_shared<bool>(false);
    asio::steady_timer timer(ex, limit);
    // On expiry, cancelling the resolver and closing the socket makes the pending async_resolve or
    // async_connect complete with an error, so the coroutine ends with io_error.
    timer.async_wait([&socket, &resolver, done](boost::system::error_code e) {
        if (e || *done) return;
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    // The guard is declared after the timer and is therefore destroyed first. On every return it
    // marks the dial finished and cancels the timer.
    struct Finish {
        std::shared_ptr<bool> done;
        asio::steady_timer& timer;
        ~Finish() {
            *done = true;
            timer.cancel();
        }
    } finish{done, timer};
    // A literal IP address is connected to directly; anything else goes through the resolver.
    if (auto ep = tcp_endpoint(addr)) {
        auto [ec] = co_await socket.async_connect(*ep, use_tuple);
        if (ec) co_return io_error(ec);
    } else {
        auto [rec, results] =
            co_await resolver.async_resolve(target->host, std::to_string(target->port), use_tuple);
        if (rec) co_return io_error(rec);
        std::vector<Tcp::endpoint> eps;
        for (const auto& r : results) {
            const auto a = r.endpoint().address();
            // dns4 keeps only IPv4 results and dns6 only IPv6 ones, while plain dns keeps all of
            // them.
            if (target->kind == TcpTarget::Kind::dns4 && !a.is_v4()) continue;
            if (target->kind == TcpTarget::Kind::dns6 && !a.is_v6()) continue;
            eps.push_back(r.endpoint());
        }
        if (eps.empty()) co_return base::Error("no address found for " + target->host);
        // The range overload tries each endpoint in turn until one connects.
        auto [ec, connected] = co_await asio::async_connect(socket, eps, use_tuple);
        if (ec) co_return io_error(ec);
    }
    boost::system::error_code ignored;
    socket.set_option(Tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

Task<base::Result<Tcp::socket>> tcp_connect(const Executor& ex, const Multiaddr& addr,
                                            std::chrono::steady_clock::duration limit) {
    // The empty port means no bind, so the OS picks the local port.
    const std::optional<std::uint16_t> any_port;
    auto socket = co_await tcp_connect(ex, addr, limit, any_port);
    co_return socket;
}

// Dialling accepts DNS forms, but listening needs a literal IP (see tcp_endpoint).
bool TcpTransport::can_dial(const Multiaddr& addr) const { return addr.tcp_target().has_value(); }

bool TcpTransport::can_listen(const Multiaddr& addr) const { return tcp_endpoint(addr).has_value(); }

Task<base::Result<std::unique_ptr<Listener>>> TcpTransport::listen(const Executor& ex,
                                                                   const Multiaddr& addr) {
    auto ep = tcp_endpoint(addr);
    if (!ep) co_return base::Error("cannot listen on " + addr.to_string());
    Tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(ep->protocol(), ec);
    if (!ec) acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
    // SO_REUSEPORT is set only when the configuration asks for it; SO_REUSEADDR is always set.
    if (!ec && config_.reuse_port) acceptor.set_option(ReusePort(true), ec);
    if (!ec) acceptor.bind(*ep, ec);
    if (!ec) acceptor.listen(config_.listen_backlog, ec);
    if (ec) co_return io_error(ec).context("cannot listen on " + addr.to_string());
    const auto bound = acceptor.local_endpoint(ec);
    if (ec) co_return io_error(ec);

    std::vector<Multiaddr> addrs;
    // Only an IPv4 wildcard is expanded; a bind to :: is advertised as it stands.
    if (bound.address().is_unspecified() && bound.address().is_v4()) {
        for (const auto& ip : interface_addresses_v4()) addrs.push_back(Multiaddr::from_tcp(ip, bound.port()));
    } else {
        addrs.push_back(tcp_multiaddr(bound));
    }
    co_return std::make_unique<TcpListener>(std::move(acceptor), std::move(addrs));
}

Task<base::Result<RawConnection>> TcpTransport::dial(const Executor& conn_strand, const Multiaddr& addr,
                                                     std::chrono::steady_clock::duration limit) {
    auto socket = co_await tcp_connect(conn_strand, addr, limit);
    // The dial error is passed on unchanged.
    if (!socket) co_return std::move(socket).error();
    co_return raw_connection(std::move(*socket));
}

Task<base::Result<RawConnection>> TcpTransport::dial_from_listen_port(
    const Executor& conn_strand, const Multiaddr& addr, const std::vector<Multiaddr>& listen_addrs,
    std::chrono::steady_clock::duration limit) {
    std::optional<std::uint16_t> port;
    const auto target = tcp_endpoint(addr);
    // A fixed port is used only when listeners share ports (reuse_port) and the target is a
    // literal IP, because tcp_connect refuses a fixed port for a name.
    if (config_.reuse_port && target) {
        for (const auto& l : listen_addrs) {
            const auto ep = tcp_endpoint(l);
            // The first listen address of the target's family wins, and DNS listen addresses are
            // skipped. For example, an ip4 target with only /ip6/::1/tcp/1 in the list leaves the
            // port empty, which gives a plain dial.
            if (ep && ep->protocol() == target->protocol()) {
                port = ep->port();
                break;
            }
        }
    }
    auto socket = co_await tcp_connect(conn_strand, addr, limit, port);
    if (!socket) co_return std::move(socket).error();
    co_return raw_connection(std::move(*socket));
}

}  // namespace p2p
