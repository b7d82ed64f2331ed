// The time limits of the web interface and the proxy, with short values, on
// loopback against raw clients: a client past a limit is dropped while the
// others are served. (The sizes and the connection caps are shown against
// a real node in tests/integration.) Then what the proxy and the web
// interface pass on from elsewhere: a peer's content type, a plain HTTP
// request to its server, and the site's files behind symbolic links.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

// Answers a ping as a browser does: a pong with the same payload (short),
// masked as every frame from a client must be.
Task<void> send_pong(tcp::socket& s, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x8A);
    frame += static_cast<char>(0x80 | payload.size());
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    (void)co_await asio::async_write(s, asio::buffer(frame), p2p::use_tuple);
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
                    // A browser that keeps up also answers the pings, so the
                    // idle limit never closes it however long this takes.
                    if (f.opcode == 9) co_await send_pong(good, f.payload);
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

// ------------------------------------------- what comes back from elsewhere

// The head of an HTTP answer, up to and with the CRLF of its last header.
std::string head_of(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end + 2);
}
std::string body_of(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The other side of a connection made to `acceptor` within `limit`.
Task<std::optional<tcp::socket>> accept_within(tcp::acceptor& acceptor, Clock::duration limit) {
    asio::steady_timer deadline(acceptor.get_executor(), limit);
    deadline.async_wait([&](boost::system::error_code ec) {
        if (!ec) acceptor.cancel(ec);
    });
    auto [ec, s] = co_await acceptor.async_accept(p2p::use_tuple);
    deadline.cancel();
    if (ec) co_return std::nullopt;
    co_return std::move(s);
}

// Reads from `s` onto `got` until it holds `size` bytes, the peer ends, or
// `limit` passes (then the socket is closed here).
Task<void> read_to_size(tcp::socket& s, std::string& got, std::size_t size, Clock::duration limit = 20s) {
    asio::steady_timer deadline(s.get_executor(), limit);
    deadline.async_wait([&](boost::system::error_code ec) {
        if (!ec) s.close(ec);
    });
    char buf[65536];
    while (got.size() < size) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), p2p::use_tuple);
        got.append(buf, n);
        if (ec) break;
    }
    deadline.cancel();
}

// A peer that answers every file of its site with the content type it is
// set to is reached by the name "evil". Whatever that type holds, the
// proxy's answer and the browse route's carry only their own headers: a
// type that is no media type is served as bytes.
TEST(PeerContent, APeersContentTypeAddsNoHeader) {
    Network net;
    TestNode& a = net.add();
    testing::BarePeer& m = net.add_bare();
    net.connect(a, m);
    std::string type;
    m.dm->on_request = [&type](p2p::RequestResponse::InboundRequest r) {
        r.slot->respond(core::encode(core::DirectMessageResponse{true, testing::bytes_of("<p>x</p>"), type, 200}));
    };
    auto record = core::NameRecord::to_bytes(core::NameRecord::create("evil", m.id()));
    ASSERT_TRUE(record);
    net.put_record(m, a, "evil", *record);
    ASSERT_EQ(net.resolve(a, "evil"), m.peer());
    struct Case {
        std::string supplied;
        std::string served;  // by the proxy
    };
    const Case cases[] = {
        {"text/html\r\nSet-Cookie: x=1", "application/octet-stream"},
        {"text/html\nSet-Cookie: x=1", "application/octet-stream"},
        {"text/html\r\nAccess-Control-Allow-Origin: *", "application/octet-stream"},
        {"text/html\r\n\r\nHTTP/1.1 200 OK\r\nSet-Cookie: x=1\r\nContent-Length: 0\r\n\r\n",
         "application/octet-stream"},
        {"text/html; charset=\"utf-8\r\nSet-Cookie: x=1\"", "application/octet-stream"},
        {"text/html; charset=utf-8", "text/html; charset=utf-8"},
    };
    auto hub = std::make_shared<ClientHub>(a.node);
    auto body = [&](Executor) -> Task<void> {
        const std::uint16_t proxy = co_await start_proxy_on(a.node, ProxyLimits{});
        const std::uint16_t web = co_await start_web(hub, WebLimits{});
        for (const Case& c : cases) {
            type = c.supplied;
            const std::string p =
                co_await one_exchange(proxy, "GET http://evil.orvi/ HTTP/1.1\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(p, "HTTP/1.1 200 OK\r\nContent-Type: " + c.served +
                             "\r\nContent-Length: 8\r\nConnection: close\r\n\r\n<p>x</p>")
                << c.supplied;
            const std::string b = co_await one_exchange(
                web, "GET /browse/evil.orvi/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
            EXPECT_TRUE(b.starts_with("HTTP/1.1 200 OK\r\n")) << b;
            EXPECT_EQ(body_of(b), "<p>x</p>") << c.supplied;
            const std::string head = head_of(b);
            EXPECT_NE(head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
            for (const char* added : {"Set-Cookie", "Access-Control", "HTTP/1.1 200 OK\r\nSet"}) {
                EXPECT_EQ(head.find(added), std::string::npos) << head;
            }
        }
    };
    EXPECT_TRUE(net.run(body(net.io.get_executor()), 60s));
}

// A plain HTTP request through the proxy reaches the server on the port its
// target names, with a Host header naming that server whatever the client's
// said, and with its whole body, binary and larger than one read, also
// when the body comes after the head has gone on. A request sent after it
// on the same connection goes to no server: it may be meant for another.
TEST(ProxyRelay, BodyPortAndHostReachTheServer) {
    Network net;
    TestNode& node = net.add();
    auto body = [&](Executor ex) -> Task<void> {
        const std::uint16_t proxy = co_await start_proxy_on(node.node, ProxyLimits{});
        tcp::acceptor upstream(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::string port = std::to_string(upstream.local_endpoint().port());
        std::string payload("a\0b\xff\xfe\r\n\r\n", 9);
        for (int i = 0; payload.size() < 40000; ++i) payload.push_back(static_cast<char>(i * 7));
        const std::string head = "POST http://127.0.0.1:" + port +
                                 "/form?q=1 HTTP/1.1\r\nHost: elsewhere.example\r\nContent-Length: " +
                                 std::to_string(payload.size()) +
                                 "\r\nConnection: keep-alive\r\nX-Kept: yes\r\n\r\n";
        const std::string sent_on = "POST /form?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: " +
                                    std::to_string(payload.size()) + "\r\nX-Kept: yes\r\nConnection: close\r\n\r\n";
        auto client = co_await connect_to(proxy);
        const std::string first = head + payload.substr(0, 10);
        (void)co_await asio::async_write(client, asio::buffer(first), p2p::use_tuple);
        std::optional<tcp::socket> far = co_await accept_within(upstream, 20s);
        EXPECT_TRUE(far) << "the proxy did not connect to port " << port;
        if (!far) co_return;
        std::string got;
        co_await read_to_size(*far, got, sent_on.size());
        EXPECT_EQ(got.substr(0, sent_on.size()), sent_on);
        // The rest of the body, and a second request right behind it.
        const std::string rest = payload.substr(10) + "GET http://127.0.0.1:" + port + "/second HTTP/1.1\r\n\r\n";
        (void)co_await asio::async_write(client, asio::buffer(rest), p2p::use_tuple);
        co_await read_to_size(*far, got, sent_on.size() + payload.size());
        EXPECT_TRUE(got.substr(sent_on.size()) == payload) << "the body did not arrive whole";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)co_await asio::async_write(*far, asio::buffer(answer), p2p::use_tuple);
        boost::system::error_code ignored;
        far->shutdown(tcp::socket::shutdown_send, ignored);
        const UntilClose after = co_await read_until_close(*far, 20s);
        EXPECT_EQ(after.data, "");
        EXPECT_TRUE(after.closed_by_peer);
        EXPECT_EQ((co_await read_until_close(client, 20s)).data, answer);

        // Origin form: the port of the Host header.
        auto origin = co_await connect_to(proxy);
        const std::string get = "GET /p HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
        (void)co_await asio::async_write(origin, asio::buffer(get), p2p::use_tuple);
        far = co_await accept_within(upstream, 20s);
        EXPECT_TRUE(far);
        if (!far) co_return;
        const std::string expected = "GET /p HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
        std::string got_get;
        co_await read_to_size(*far, got_get, expected.size());
        EXPECT_EQ(got_get, expected);
    };
    EXPECT_TRUE(net.run(body(net.io.get_executor()), 60s));
}

// Requests the relay cannot pass on as they are get a clear answer of their
// own, and no part of the request's Host header is echoed into a page.
TEST(ProxyRelay, UnreadableRequestsAreAnsweredWithoutEcho) {
    Network net;
    TestNode& node = net.add();
    auto body = [&](Executor ex) -> Task<void> {
        const std::uint16_t proxy = co_await start_proxy_on(node.node, ProxyLimits{});
        std::uint16_t closed = 0;
        {
            tcp::acceptor gone(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            closed = gone.local_endpoint().port();
        }
        const std::string to_closed = "http://127.0.0.1:" + std::to_string(closed) + "/";
        struct Case {
            std::string request;
            std::string status_line;
        };
        const Case cases[] = {
            {"GET / HTTP/1.1\r\nHost: <script>alert(1)</script>\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
            {"GET http://127.0.0.1:99999/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
            {"GET http://user@127.0.0.1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
            {"POST " + to_closed + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             "HTTP/1.1 411 Length Required\r\n"},
            {"GET " + to_closed + " HTTP/1.1\r\nHost: <script>alert(1)</script>\r\n\r\n",
             "HTTP/1.1 502 Bad Gateway\r\n"},
        };
        for (const Case& c : cases) {
            const std::string answer = co_await one_exchange(proxy, c.request);
            EXPECT_TRUE(answer.starts_with(c.status_line)) << c.request << "\n" << answer;
            EXPECT_EQ(answer.find("<script>"), std::string::npos) << answer;
        }
        EXPECT_NE((co_await one_exchange(proxy, "GET " + to_closed + " HTTP/1.1\r\n\r\n"))
                      .find("<p>Could not connect to 127.0.0.1</p>"),
                  std::string::npos);
    };
    EXPECT_TRUE(net.run(body(net.io.get_executor()), 60s));
}

// The site's files through the web interface: a symbolic link that leads
// out of the site directory is served by no route, one that stays inside
// is, whole, in a range, or read from disk as it is sent.
TEST(WebSiteFiles, LinksOutOfTheSiteAreNotServed) {
    namespace fs = std::filesystem;
    Network net;
    TestNode& node = net.add();
    TestNode& linked = net.add();  // its index.html leads out
    const fs::path site = node.node->site_dir();
    const fs::path outside = site.parent_path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.html") << "secret";
    std::ofstream(site / "index.html") << "home";
    const std::string big(100000, 'b');
    std::ofstream(site / "big.bin") << big;
    fs::create_symlink("index.html", site / "in");
    fs::create_symlink("big.bin", site / "big_in");
    fs::create_symlink("../outside/secret.html", site / "out");
    fs::create_symlink("../outside", site / "outdir");
    fs::create_symlink(outside / "secret.html", site / "abs");
    fs::create_symlink(outside / "secret.html", linked.node->site_dir() / "index.html");
    auto body = [&](Executor) -> Task<void> {
        const std::uint16_t port = co_await start_web(std::make_shared<ClientHub>(node.node), WebLimits{});
        const std::uint16_t linked_port = co_await start_web(std::make_shared<ClientHub>(linked.node), WebLimits{});
        auto get = [](std::uint16_t to, std::string path, std::string extra = "") -> Task<std::string> {
            co_return co_await one_exchange(
                to, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "Connection: close\r\n\r\n");
        };
        for (const char* path : {"/site/out", "/site/outdir/secret.html", "/site/abs", "/out",
                                 "/outdir/secret.html", "/static/outdir/secret.html", "/abs"}) {
            const std::string answer = co_await get(port, path);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << path << "\n" << answer;
            EXPECT_EQ(answer.find("secret"), std::string::npos) << path;
        }
        EXPECT_EQ(body_of(co_await get(port, "/site/in")), "home");
        EXPECT_EQ(body_of(co_await get(port, "/in")), "home");
        EXPECT_EQ(body_of(co_await get(port, "/")), "home");
        const std::string part = co_await get(port, "/site/in", "Range: bytes=1-2\r\n");
        EXPECT_TRUE(part.starts_with("HTTP/1.1 206")) << part;
        EXPECT_EQ(body_of(part), "om");
        EXPECT_TRUE(body_of(co_await get(port, "/site/big_in")) == big);
        // The index route of a site whose index.html leads out shows the
        // chat page instead.
        const std::string index = co_await get(linked_port, "/");
        EXPECT_TRUE(index.starts_with("HTTP/1.1 200")) << index;
        EXPECT_EQ(body_of(index).find("secret"), std::string::npos);
    };
    EXPECT_TRUE(net.run(body(net.io.get_executor()), 60s));
}

}  // namespace
}  // namespace orvi::web
