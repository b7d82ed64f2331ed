// Caps on the open connections of the node's local servers (the web
// interface and the proxy) and the polite refusal of a connection past a
// cap: "503 Service Unavailable" with a short text, then close.
//
// A ConnectionLimit is shared by the accept loop and every connection's
// strand; its count is atomic. A Slot holds one place until it is destroyed,
// so a connection's coroutine keeps its slot by owning it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "p2p/core/asio.hpp"

namespace orvi {

class ConnectionLimit {
public:
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept {
            release();
            count_ = std::move(other.count_);
            return *this;
        }
        ~Slot() { release(); }

    private:
        friend class ConnectionLimit;
        explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
        void release() {
            if (count_) count_->fetch_sub(1);
            count_.reset();
        }
        std::shared_ptr<std::atomic<std::size_t>> count_;
    };

    explicit ConnectionLimit(std::size_t max) : max_(max) {}

    // One place, or nothing when all `max` are taken.
    std::optional<Slot> try_take() {
        std::size_t n = count_->load();
        do {
            if (n >= max_) return std::nullopt;
        } while (!count_->compare_exchange_weak(n, n + 1));
        return Slot(count_);
    }

    std::size_t open() const { return count_->load(); }
    std::size_t max() const { return max_; }

private:
    std::size_t max_;
    std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Refusals under way at once per server; past this a connection is closed
// without an answer, so a flood cannot hold more descriptors than this.
inline constexpr std::size_t kMaxRefusals = 64;
// Time for one refusal: TLS handshake (web interface over HTTPS), writing
// the answer and reading what the client still sends.
inline constexpr auto kRefusalTimeout = std::chrono::seconds(5);

// The whole answer to a connection past a cap.
inline constexpr std::string_view kServiceUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 39\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Too many connections. Try again later.\n";
static_assert(kServiceUnavailable.size() - kServiceUnavailable.find("\r\n\r\n") - 4 == 39);

// Writes kServiceUnavailable to `stream`, ends the sending side of `socket`
// (the stream's lowest layer) and reads what the client still sends until
// it closes: closing a socket with unread input would reset the connection,
// and the client could lose the answer. The caller's timer closes `socket`
// at its time limit.
template <class Stream>
p2p::Task<void> write_refusal(Stream& stream, boost::asio::ip::tcp::socket& socket) {
    auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(kServiceUnavailable),
                                                     p2p::use_tuple);
    (void)n;
    if (ec) co_return;
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    for (;;) {
        auto [rec, got] = co_await socket.async_read_some(boost::asio::buffer(sink), p2p::use_tuple);
        (void)got;
        if (rec) break;
    }
}

// Refuses a plain TCP connection: the answer above within kRefusalTimeout,
// then close. `refusal` is the connection's place among kMaxRefusals.
p2p::Task<void> refuse_connection(boost::asio::ip::tcp::socket socket, ConnectionLimit::Slot refusal);

// The accept loop of a local server: each accepted socket gets a strand of
// its own and one of `max` places, and `serve(socket, slot)` runs there.
// Past the cap, `refuse(socket, refusal)` answers it while one of
// kMaxRefusals places is free, else it is closed at once. An accept error
// (out of descriptors, say) pauses the loop briefly rather than spinning;
// the loop ends when the acceptor is closed.
template <class Serve, class Refuse>
p2p::Task<void> accept_capped(boost::asio::ip::tcp::acceptor& acceptor, std::size_t max, Serve serve,
                              Refuse refuse) {
    namespace asio = boost::asio;
    const p2p::Executor io = co_await asio::this_coro::executor;
    ConnectionLimit open(max);
    ConnectionLimit refusing(kMaxRefusals);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), p2p::use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            asio::steady_timer pause(io, std::chrono::milliseconds(50));
            (void)co_await pause.async_wait(p2p::use_tuple);
            continue;
        }
        const p2p::Executor strand = socket.get_executor();
        // Answers and WebSocket frames are written whole, often as a head
        // and a body: with Nagle's algorithm the last short segment waits
        // for the browser's delayed acknowledgement (tens of milliseconds
        // per notice, which let a stream of notices fall behind).
        boost::system::error_code ignored_option;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored_option);
        if (auto slot = open.try_take()) {
            asio::co_spawn(strand, serve(std::move(socket), std::move(*slot)), asio::detached);
        } else if (auto refusal = refusing.try_take()) {
            asio::co_spawn(strand, refuse(std::move(socket), std::move(*refusal)), asio::detached);
        } else {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    }
}

}  // namespace orvi
