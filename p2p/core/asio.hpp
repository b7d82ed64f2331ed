// The asynchronous runtime vocabulary of the p2p layer: Boost.Asio with C++20
// coroutines. Operations that can fail in expected ways complete with a
// base::Result rather than throwing.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "base/src/result.hpp"

namespace p2p {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using Strand = asio::strand<asio::any_io_executor>;
template <class T>
using Task = asio::awaitable<T>;

// Completion token that yields (error_code, values...) instead of throwing.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline base::Error io_error(const boost::system::error_code& ec) {
    return base::Error(ec.message());
}

// A one-shot or repeatable wake-up for coroutines on one strand: wait()
// suspends until notify() is called (or the signal is cancelled). Not
// thread-safe: waiters and notifiers share the owner's strand.
class Signal {
public:
    explicit Signal(const Executor& ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
    Task<void> wait() { co_await timer_.async_wait(use_tuple); }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace p2p
