#include "p2p/transport/tcp.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace p2p {

Task<base::Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> out) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), use_tuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return io_error(ec);
    co_return n;
}

Task<base::Result<void>> TcpStream::write(BytesView data) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                              use_tuple);
    if (ec) co_return io_error(ec);
    co_return base::Result<void>{};
}

Task<base::Result<void>> TcpStream::close_write() {
    boost::system::error_code ec;
    socket_.shutdown(Tcp::socket::shutdown_send, ec);
    if (ec) co_return io_error(ec);
    co_return base::Result<void>{};
}

void TcpStream::abort() {
    boost::system::error_code ec;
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
                                            std::chrono::steady_clock::duration limit) {
    auto target = addr.tcp_target();
    if (!target) co_return base::Error("unsupported address " + addr.to_string());
    Tcp::socket socket(ex);
    Tcp::resolver resolver(ex);
    // Past the limit, cancel the look-up and the connect.
    auto done = std::make_shared<bool>(false);
    asio::steady_timer timer(ex, limit);
    timer.async_wait([&socket, &resolver, done](boost::system::error_code e) {
        if (e || *done) return;
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    struct Finish {
        std::shared_ptr<bool> done;
        asio::steady_timer& timer;
        ~Finish() {
            *done = true;
            timer.cancel();
        }
    } finish{done, timer};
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
            if (target->kind == TcpTarget::Kind::dns4 && !a.is_v4()) continue;
            if (target->kind == TcpTarget::Kind::dns6 && !a.is_v6()) continue;
            eps.push_back(r.endpoint());
        }
        if (eps.empty()) co_return base::Error("no address found for " + target->host);
        auto [ec, connected] = co_await asio::async_connect(socket, eps, use_tuple);
        if (ec) co_return io_error(ec);
    }
    boost::system::error_code ignored;
    socket.set_option(Tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

}  // namespace p2p
