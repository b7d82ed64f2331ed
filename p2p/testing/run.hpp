// Runs coroutines to completion on a private io_context in tests.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include "p2p/core/asio.hpp"

namespace p2p::testing {

// Runs `body` on a fresh single-threaded io_context until it finishes and
// no other work is left, or until `limit` passes. Returns false when the
// body did not finish; rethrows its exception.
inline bool run_task(std::function<Task<void>(Executor)> body,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(50));
        if (io.stopped()) io.restart();
    }
    // Let loops that were closed by the body wind down.
    io.run_for(std::chrono::milliseconds(50));
    if (error) std::rethrow_exception(error);
    return done;
}

// Waits on the current executor for `d`.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_tuple);
}

// Checks `done` every `poll` until it holds or `limit` has passed; returns
// its last answer.
inline Task<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds limit,
                             std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await sleep_for(poll);
    }
    co_return true;
}

}  // namespace p2p::testing
