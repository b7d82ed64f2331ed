#include "orvi-node/src/proxy/proxy.hpp"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/src/log.hpp"
#include "base/src/utf8.hpp"
#include "orvi-core/src/content.hpp"
#include "orvi-node/src/async/queue.hpp"
#include "orvi-node/src/connection_limit.hpp"
#include "orvi-node/src/output.hpp"
#include "orvi-node/src/web/pages.hpp"
#include "p2p/core/deadline.hpp"

namespace orvi {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// The most of a request the proxy reads: all of the first read, and the
// head of each further request on a kept-alive connection.
constexpr std::size_t kRequestSize = 8192;
constexpr std::size_t kRelayBufferSize = 65536;

constexpr std::string_view kConnectOrvi =
    "HTTP/1.1 501 Not Implemented\r\n\r\nORVI proxy does not support HTTPS for .orvi domains. Use "
    "http:// instead.\r\n";
constexpr std::string_view kConnectFailed = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

auto logger() { return base::log::get("orvi_node::proxy"); }

// A response with a body: status line, the three headers, the body.
std::string full_response(std::string_view status, std::string_view content_type, std::string_view body,
                          bool keep_alive = false) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: {}\r\n\r\n{}",
                       status, content_type, body.size(), keep_alive ? "keep-alive" : "close", body);
}

// Closes `sock` when the time limit passes; moving or dropping the
// deadline leaves the socket alone.
void arm(p2p::Deadline& deadline, tcp::socket& sock, std::chrono::steady_clock::duration limit) {
    deadline.arm(limit, [&sock] {
        error_code ignored;
        sock.close(ignored);
    });
}

p2p::Task<error_code> write_all(tcp::socket& sock, std::string_view data, const ProxyLimits& limits) {
    p2p::Deadline deadline(sock.get_executor());
    arm(deadline, sock, limits.write_timeout);
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data), p2p::use_tuple);
    (void)n;
    co_return ec;
}

// Connects to `host`:`port` within the connect time limit.
p2p::Task<error_code> connect_upstream(tcp::socket& upstream, std::string host, std::string port,
                                       std::chrono::steady_clock::duration limit) {
    const p2p::Executor ex = upstream.get_executor();
    tcp::resolver resolver(ex);
    p2p::Deadline deadline(ex);
    deadline.arm(limit, [&resolver, &upstream] {
        resolver.cancel();
        error_code ignored;
        upstream.close(ignored);
    });
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, p2p::use_tuple);
    if (rec) co_return rec;
    auto [cec, endpoint] = co_await asio::async_connect(upstream, endpoints, p2p::use_tuple);
    (void)endpoint;
    co_return cec;
}

// Copies `from` to `to` until either ends or stays silent too long.
p2p::Task<void> copy_stream(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                            ProxyLimits limits) {
    std::vector<char> buffer(kRelayBufferSize);
    p2p::Deadline deadline(from->get_executor());
    for (;;) {
        arm(deadline, *from, limits.relay_idle_timeout);
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), p2p::use_tuple);
        if (ec) break;
        arm(deadline, *to, limits.write_timeout);
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), p2p::use_tuple);
        (void)wn;
        if (wec) break;
    }
    error_code ignored;
    from->close(ignored);
    to->close(ignored);
}

p2p::Task<void> copy_then_signal(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                 Sender<int> done, ProxyLimits limits) {
    co_await copy_stream(std::move(from), std::move(to), limits);
    (void)done;
}

p2p::Task<error_code> forward_connect(std::shared_ptr<tcp::socket> client, std::string target,
                                      ProxyLimits limits) {
    auto upstream = std::make_shared<tcp::socket>(client->get_executor());
    auto [host, port] = split_target(target);
    const error_code cec = co_await connect_upstream(*upstream, std::move(host), std::move(port),
                                                     limits.connect_timeout);
    if (cec) co_return co_await write_all(*client, kConnectFailed, limits);
    if (auto ec = co_await write_all(*client, kConnectEstablished, limits)) co_return ec;
    auto [done_tx, done_rx] = make_queue<int>(1);
    auto back = copy_then_signal(upstream, client, std::move(done_tx), limits);
    asio::co_spawn(client->get_executor(), std::move(back), asio::detached);
    co_await copy_stream(client, upstream, limits);
    (void)co_await done_rx.receive();
    co_return error_code{};
}

// Reads once more onto `pending`, which holds at most kRequestSize bytes.
p2p::Task<error_code> read_more(tcp::socket& sock, std::string& pending) {
    const std::size_t had = pending.size();
    pending.resize(kRequestSize);
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(pending.data() + had, kRequestSize - had),
                                                 p2p::use_tuple);
    pending.resize(ec ? had : had + n);
    co_return ec;
}

// Reads until `pending` holds the head of a request whole, within the first
// read's time and size limits. Returns with the head still not whole when
// it is over the size limit, and with an error (none at the end of the
// client's bytes) when the client went away or was too slow.
p2p::Task<error_code> read_head(tcp::socket& sock, std::string& pending, const ProxyLimits& limits) {
    p2p::Deadline deadline(sock.get_executor());
    arm(deadline, sock, limits.first_read_timeout);
    while (request_head_end(pending) == std::string::npos) {
        if (pending.size() == kRequestSize) co_return error_code{};
        if (auto ec = co_await read_more(sock, pending)) co_return ec == asio::error::eof ? error_code{} : ec;
    }
    co_return error_code{};
}

// Sends the `left` bytes of a request's body still to come from the client
// upstream as they arrive; a client that ends them early ends the exchange.
// Its reads have no time limit of their own: the answer's relay has one,
// and its end closes both sockets.
p2p::Task<void> forward_body(std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> upstream,
                             std::uint64_t left, ProxyLimits limits) {
    std::vector<char> buffer(kRelayBufferSize);
    p2p::Deadline deadline(client->get_executor());
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        auto [ec, n] = co_await client->async_read_some(asio::buffer(buffer.data(), want), p2p::use_tuple);
        if (ec) break;
        arm(deadline, *upstream, limits.write_timeout);
        auto [wec, wn] = co_await asio::async_write(*upstream, asio::buffer(buffer.data(), n), p2p::use_tuple);
        (void)wn;
        deadline.cancel();
        if (wec) break;
        left -= n;
    }
    if (left > 0) {
        error_code ignored;
        client->close(ignored);
        upstream->close(ignored);
    }
}

// Relays one plain HTTP request: `pending` is what the client sent so far
// (raw bytes: a body need not be text), from the start of the request. The
// head is read whole and rewritten (see UpstreamRequest); the body, as long
// as the head says, follows it upstream whether it came with the head or
// after; the answer is relayed back until the server ends it. Bytes after
// the body (a further request) are not sent on: that request may be meant
// for another server.
p2p::Task<error_code> forward_http(std::shared_ptr<tcp::socket> client, std::string pending, ProxyLimits limits) {
    if (auto ec = co_await read_head(*client, pending, limits)) co_return ec;
    const std::size_t head_end = request_head_end(pending);
    if (head_end == std::string::npos) co_return error_code{};  // a head too large: closed
    UpstreamRequest up = upstream_request(std::string_view(pending).substr(0, head_end));
    if (!up.refusal.empty()) {
        const std::string response = full_response(up.refusal, "text/plain", up.refusal);
        co_return co_await write_all(*client, response, limits);
    }
    auto upstream = std::make_shared<tcp::socket>(client->get_executor());
    const error_code cec = co_await connect_upstream(*upstream, up.host, up.port, limits.connect_timeout);
    if (cec) {
        const std::string body =
            fmt::format("<h1>502 Bad Gateway</h1><p>Could not connect to {}</p>", web::html_escape(up.host));
        const std::string response = full_response("502 Bad Gateway", "text/html", body);
        co_return co_await write_all(*client, response, limits);
    }
    const std::size_t body_now =
        static_cast<std::size_t>(std::min<std::uint64_t>(up.body_length, pending.size() - head_end));
    std::string first = std::move(up.head);
    first.append(pending, head_end, body_now);
    if (co_await write_all(*upstream, first, limits)) co_return error_code{};
    const std::uint64_t body_left = up.body_length - body_now;
    if (body_left == 0) {
        co_await copy_stream(upstream, client, limits);
        co_return error_code{};
    }
    auto [done_tx, done_rx] = make_queue<int>(1);
    auto answer = copy_then_signal(upstream, client, std::move(done_tx), limits);
    asio::co_spawn(client->get_executor(), std::move(answer), asio::detached);
    co_await forward_body(client, upstream, body_left, limits);
    (void)co_await done_rx.receive();
    co_return error_code{};
}

// The first request is taken from the connection's first read as it comes.
// A ".orvi" request whose client keeps the connection (see
// ProxyRequest::keep_alive) is answered with "Connection: keep-alive", and
// the connection waits for the next request: its head whole within the
// first read's time and size limits, bytes that came after the last head
// (pipelined) counted in. Any other request is the connection's last.
p2p::Task<error_code> handle_connection(std::shared_ptr<tcp::socket> sock, std::shared_ptr<Node> node,
                                        ProxyLimits limits) {
    std::string pending;  // read and not yet answered
    p2p::Deadline deadline(sock->get_executor());
    arm(deadline, *sock, limits.first_read_timeout);
    if (auto ec = co_await read_more(*sock, pending)) co_return ec;
    deadline.cancel();
    for (;;) {
        const std::string request = base::utf8_lossy(pending);
        ProxyRequest r = classify_proxy_request(request);
        switch (r.kind) {
            case ProxyRequest::Kind::none:
                co_return error_code{};
            case ProxyRequest::Kind::connect_orvi:
                co_return co_await write_all(*sock, kConnectOrvi, limits);
            case ProxyRequest::Kind::connect:
                co_return co_await forward_connect(sock, std::move(r.target), limits);
            case ProxyRequest::Kind::http:
                co_return co_await forward_http(sock, std::move(pending), limits);
            case ProxyRequest::Kind::orvi:
                break;
        }
        const std::string response =
            co_await fetch_orvi_content(node, std::move(r.name), std::move(r.file), r.keep_alive);
        if (auto ec = co_await write_all(*sock, response, limits)) co_return ec;
        if (!r.keep_alive) co_return error_code{};
        // keep_alive says the head arrived whole.
        pending.erase(0, request_head_end(pending));
        if (auto ec = co_await read_head(*sock, pending, limits)) co_return ec;
        if (request_head_end(pending) == std::string::npos) co_return error_code{};  // a head too large: closed
    }
}

p2p::Task<void> serve_connection(std::shared_ptr<tcp::socket> sock, std::shared_ptr<Node> node,
                                 ConnectionLimit::Slot slot, ProxyLimits limits) {
    (void)slot;  // held until the connection ends (accepted with TCP_NODELAY)
    error_code ignored;
    const error_code ec = co_await handle_connection(sock, std::move(node), limits);
    if (ec) logger()->debug("Proxy connection error: {}", ec.message());
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
}

}  // namespace


p2p::Task<std::string> fetch_orvi_content(std::shared_ptr<Node> node, std::string name, std::string path,
                                          bool keep_alive) {
    const std::string shown = name;
    FetchResult fetched = co_await node->fetch(std::move(name), std::move(path));
    switch (fetched.outcome) {
        case FetchResult::Outcome::not_resolved:
            co_return full_response("404 Not Found", "text/html", web::proxy_not_resolved_page(shown), keep_alive);
        case FetchResult::Outcome::invalid_peer_id:
            co_return full_response("500 Error", "text/html", web::kInvalidPeerIdBody, keep_alive);
        case FetchResult::Outcome::timed_out:
            co_return full_response("504 Gateway Timeout", "text/html", web::proxy_timed_out_page(shown), keep_alive);
        case FetchResult::Outcome::answered:
            break;
    }
    const auto& data = fetched.content.data;
    // The serving peer chose the type: checked before it becomes a header.
    co_return full_response(fetched.content.status == 200 ? "200 OK" : "404 Not Found",
                            core::safe_media_type(fetched.content.content_type),
                            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), keep_alive);
}

p2p::Task<void> start_proxy(std::shared_ptr<Node> node, std::uint16_t port, OneShotSender<bool> started,
                            ProxyLimits limits) {
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        logger()->error("Failed to start proxy on port {}: {}", port, ec.message());
        co_return;
    }
    print(fmt::format("  ORVI Proxy:    localhost:{}\n", port));
    (void)started.send(true);
    auto serve = [node, limits](tcp::socket socket, ConnectionLimit::Slot slot) {
        return serve_connection(std::make_shared<tcp::socket>(std::move(socket)), node, std::move(slot), limits);
    };
    co_await accept_capped(acceptor, limits.max_connections, std::move(serve), refuse_connection);
}

}  // namespace orvi
