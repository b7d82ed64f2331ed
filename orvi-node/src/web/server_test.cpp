// The time limits of the web interface and the proxy, with short values, on
// loopback against raw clients: a client past a limit is dropped while the
// others are served. (The sizes and the connection caps are shown against
// a real node in tests/integration.)
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <vector>

#include "orvi-node/src/proxy/proxy.hpp"
#include "orvi-node/src/test_support.hpp"
#include "orvi-node/src/web/server.hpp"
#include "p2p/testing/run.hpp"

namespace orvi::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::Executor;
using p2p::Task;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using testing::Network;
using testing::TestNode;

constexpr std::string_view kPacRequest =
    "GET /proxy.pac HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr std::string_view kConnectOrvi = "CONNECT alice.orvi:443 HTTP/1.1\r\n\r\n";

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

Task<std::uint16_t> start_web(std::shared_ptr<ClientHub> hub, WebLimits limits) {
    WebSettings settings;
    settings.port = free_port();
    const std::uint16_t port = settings.port;
    auto [started, ready] = make_oneshot<bool>();
    auto server = start_web_server(std::move(hub), settings, std::move(started), limits);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(server), asio::detached);
    EXPECT_EQ(co_await ready.receive(5s), std::optional<bool>(true));
    co_return port;
}

Task<std::uint16_t> start_proxy_on(std::shared_ptr<Node> node, ProxyLimits limits) {
    const std::uint16_t port = free_port();
    auto [started, ready] = make_oneshot<bool>();
    auto proxy = start_proxy(std::move(node), port, std::move(started), limits);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(proxy), asio::detached);
    EXPECT_EQ(co_await ready.receive(5s), std::optional<bool>(true));
    co_return port;
}

// A client socket; `receive_buffer` shrinks its receive buffer (before
// connecting, so the window is small from the start).
Task<tcp::socket> connect_to(std::uint16_t port, int receive_buffer = 0) {
    tcp::socket s(co_await asio::this_coro::executor);
    s.open(tcp::v4());
    if (receive_buffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         p2p::use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    co_return s;
}

// Reads until the other side closes, or `limit` passes (then the socket is
// closed here). Returns what was read and how long until the close.
struct UntilClose {
    std::string data;
    bool closed_by_peer = false;
    Clock::duration after{};
};
Task<UntilClose> read_until_close(tcp::socket& s, Clock::duration limit) {
    UntilClose out;
    const auto start = Clock::now();
    asio::steady_timer deadline(s.get_executor(), limit);
    bool expired = false;
    deadline.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        expired = true;
        s.close(ec);
    });
    char buf[65536];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), p2p::use_tuple);
        out.data.append(buf, n);
        if (ec) break;
    }
    deadline.cancel();
    out.closed_by_peer = !expired;
    out.after = Clock::now() - start;
    co_return out;
}

// One exchange on a fresh connection: what came back before the close.
Task<std::string> one_exchange(std::uint16_t port, std::string_view request) {
    auto s = co_await connect_to(port);
    (void)co_await asio::async_write(s, asio::buffer(request), p2p::use_tuple);
    auto r = co_await read_until_close(s, 5s);
    co_return r.data;
}

// Opens /ws by hand; leaves what followed the handshake in `rest`.
Task<bool> open_ws(tcp::socket& s, std::uint16_t port, std::string& rest) {
    const std::string req = "GET /ws HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    (void)co_await asio::async_write(s, asio::buffer(req), p2p::use_tuple);
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(rest), "\r\n\r\n", p2p::use_tuple);
    if (ec) co_return false;
    const bool ok = rest.starts_with("HTTP/1.1 101");
    rest.erase(0, n);
    co_return ok;
}

// One frame from the server (never masked): opcode and payload.
struct Frame {
    int opcode = -1;
    std::string payload;
};
Task<Frame> read_frame(tcp::socket& s, std::string& buf) {
    auto need = [&](std::size_t n) -> Task<bool> {
        while (buf.size() < n) {
            char chunk[65536];
            auto [ec, got] = co_await s.async_read_some(asio::buffer(chunk), p2p::use_tuple);
            if (ec) co_return false;
            buf.append(chunk, got);
        }
        co_return true;
    };
    Frame f;
    if (!co_await need(2)) co_return f;
    std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126 || len == 127) {
        const std::size_t bytes = len == 126 ? 2 : 8;
        if (!co_await need(2 + bytes)) co_return f;
        len = 0;
        for (std::size_t i = 0; i < bytes; ++i) len = len << 8 | static_cast<unsigned char>(buf[2 + i]);
        head += bytes;
    }
    if (!co_await need(head + len)) co_return f;
    f.opcode = static_cast<unsigned char>(buf[0]) & 0x0f;
    f.payload = buf.substr(head, len);
    buf.erase(0, head + len);
    co_return f;
}

TEST(WebTimeLimits, SilentAndStuckClientsAreDroppedWhileOthersAreServed) {
    Network net;
    TestNode& node = net.add();
    auto hub = std::make_shared<ClientHub>(node.node);
    WebLimits limits;
    limits.request_timeout = 300ms;
    limits.write_timeout = 1s;  // a reader that keeps up is never this slow, also under sanitizers
    limits.ws_idle_timeout = 800ms;
    auto body = [&](Executor ex) -> Task<void> {
            const std::uint16_t port = co_await start_web(hub, limits);

            // A client that sends nothing: closed at the request time limit.
            auto silent = co_await connect_to(port);
            EXPECT_TRUE((co_await one_exchange(port, kPacRequest)).starts_with("HTTP/1.1 200 OK\r\n"));
            auto r = co_await read_until_close(silent, 5s);
            EXPECT_TRUE(r.closed_by_peer);
            EXPECT_GE(r.after, 200ms);

            // A browser that takes nothing: its writes stall, its queue
            // fills and the hub drops it (or the write time limit closes
            // it, whichever comes first); another browser gets every
            // notice meanwhile.
            auto stuck = co_await connect_to(port, 4096);
            auto good = co_await connect_to(port);
            std::string stuck_rest;
            std::string good_rest;
            EXPECT_TRUE(co_await open_ws(stuck, port, stuck_rest));
            EXPECT_TRUE(co_await open_ws(good, port, good_rest));
            EXPECT_EQ((co_await read_frame(good, good_rest)).opcode, 1);  // the identity
            constexpr int kNotices = 200;
            int received = 0;
            auto reader = [&]() -> Task<void> {
                while (received < kNotices) {
                    Frame f = co_await read_frame(good, good_rest);
                    if (f.opcode < 0) break;
                    if (f.opcode == 1) ++received;
                }
            };
            asio::co_spawn(ex, reader(), asio::detached);
            const std::string notice(16 * 1024, 'n');
            const auto start = Clock::now();
            for (int i = 0; i < kNotices && Clock::now() - start < 10s; ++i) {
                // Notices come at the pace of the network: a browser that
                // keeps up never has more than a few waiting.
                while (i - received > 16 && Clock::now() - start < 10s) co_await p2p::testing::sleep_for(1ms);
                hub->broadcast(notice);
            }
            while (received < kNotices && Clock::now() - start < 10s) co_await p2p::testing::sleep_for(10ms);
            EXPECT_EQ(received, kNotices);
            auto s = co_await read_until_close(stuck, 5s);
            EXPECT_TRUE(s.closed_by_peer);

            // A WebSocket that answers no ping is closed at the idle limit.
            auto quiet = co_await connect_to(port);
            std::string quiet_rest;
            EXPECT_TRUE(co_await open_ws(quiet, port, quiet_rest));
            const auto opened = Clock::now();
            bool pinged = false;
            for (;;) {
                Frame f = co_await read_frame(quiet, quiet_rest);
                if (f.opcode < 0) break;
                if (f.opcode == 9) pinged = true;
            }
            EXPECT_TRUE(pinged);
            EXPECT_GE(Clock::now() - opened, 600ms);
            EXPECT_LT(Clock::now() - opened, 5s);
            // Served all along.
            EXPECT_TRUE((co_await one_exchange(port, kPacRequest)).starts_with("HTTP/1.1 200 OK\r\n"));
    };
    EXPECT_TRUE(net.run(body(net.io.get_executor()), 30s));
}

TEST(ProxyTimeLimits, SilentClientsAndIdleTunnelsAreClosedWhileOthersAreServed) {
    Network net;
    TestNode& node = net.add();
    ProxyLimits limits;
    limits.first_read_timeout = 300ms;
    limits.relay_idle_timeout = 300ms;
    auto body = [&](Executor ex) -> Task<void> {
            const std::uint16_t port = co_await start_proxy_on(node.node, limits);
            auto silent = co_await connect_to(port);
            EXPECT_TRUE((co_await one_exchange(port, kConnectOrvi)).starts_with("HTTP/1.1 501"));
            auto r = co_await read_until_close(silent, 5s);
            EXPECT_TRUE(r.closed_by_peer);
            EXPECT_GE(r.after, 200ms);

            // A tunnel silent both ways: both ends closed at the relay limit.
            tcp::acceptor upstream(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            auto client = co_await connect_to(port);
            const std::string connect =
                "CONNECT 127.0.0.1:" + std::to_string(upstream.local_endpoint().port()) + " HTTP/1.1\r\n\r\n";
            (void)co_await asio::async_write(client, asio::buffer(connect), p2p::use_tuple);
            auto [aec, far] = co_await upstream.async_accept(p2p::use_tuple);
            EXPECT_FALSE(aec);
            auto c = co_await read_until_close(client, 5s);
            EXPECT_EQ(c.data, "HTTP/1.1 200 Connection Established\r\n\r\n");
            EXPECT_TRUE(c.closed_by_peer);
            EXPECT_TRUE((co_await read_until_close(far, 5s)).closed_by_peer);
            EXPECT_TRUE((co_await one_exchange(port, kConnectOrvi)).starts_with("HTTP/1.1 501"));
    };
    EXPECT_TRUE(net.run(body(net.io.get_executor()), 30s));
}

TEST(ProxyTimeLimits, UpstreamThatDoesNotAnswerGets502AtTheConnectLimit) {
    Network net;
    TestNode& node = net.add();
    ProxyLimits limits;
    limits.connect_timeout = 300ms;
    auto body = [&](Executor ex) -> Task<void> {
            const std::uint16_t port = co_await start_proxy_on(node.node, limits);
            // An upstream whose accept queue is full drops further
            // connection attempts, so connecting to it hangs.
            tcp::acceptor full(ex);
            const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
            full.open(where.protocol());
            full.bind(where);
            full.listen(0);
            const std::uint16_t upstream = full.local_endpoint().port();
            std::vector<std::unique_ptr<tcp::socket>> fillers;
            for (int i = 0; i < 4; ++i) {
                fillers.push_back(std::make_unique<tcp::socket>(ex));
                fillers.back()->async_connect(full.local_endpoint(), [](boost::system::error_code) {});
            }
            co_await p2p::testing::sleep_for(200ms);
            const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(upstream) + " HTTP/1.1\r\n\r\n";
            const auto start = Clock::now();
            const std::string answer = co_await one_exchange(port, connect);
            EXPECT_EQ(answer, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
            EXPECT_GE(Clock::now() - start, 250ms);
            EXPECT_LT(Clock::now() - start, 3s);
            EXPECT_TRUE((co_await one_exchange(port, kConnectOrvi)).starts_with("HTTP/1.1 501"));
            for (auto& f : fillers) f->close();
    };
    EXPECT_TRUE(net.run(body(net.io.get_executor()), 30s));
}

TEST(ProxyTimeLimits, BrowserThatTakesNothingIsClosedAtTheWriteLimit) {
    Network net;
    TestNode& node = net.add();
    ProxyLimits limits;
    limits.write_timeout = 300ms;
    auto body = [&](Executor ex) -> Task<void> {
            const std::uint16_t port = co_await start_proxy_on(node.node, limits);
            tcp::acceptor upstream(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            auto client = co_await connect_to(port, 4096);
            const std::string connect =
                "CONNECT 127.0.0.1:" + std::to_string(upstream.local_endpoint().port()) + " HTTP/1.1\r\n\r\n";
            (void)co_await asio::async_write(client, asio::buffer(connect), p2p::use_tuple);
            auto [aec, far] = co_await upstream.async_accept(p2p::use_tuple);
            EXPECT_FALSE(aec);
            // Upstream sends far more than the sockets hold; the browser
            // reads nothing, so the proxy's write stalls and is cut off.
            const std::string lots(32 * 1024 * 1024, 'x');
            const auto start = Clock::now();
            auto [wec, written] = co_await asio::async_write(far, asio::buffer(lots), p2p::use_tuple);
            EXPECT_TRUE(wec);
            EXPECT_LT(written, lots.size());
            EXPECT_LT(Clock::now() - start, 10s);
            EXPECT_TRUE((co_await one_exchange(port, kConnectOrvi)).starts_with("HTTP/1.1 501"));
    };
    EXPECT_TRUE(net.run(body(net.io.get_executor()), 30s));
}

}  // namespace
}  // namespace orvi::web
