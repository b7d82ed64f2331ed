/*
 * Checks three behaviours of AsyncRwLock: readers share the lock, a queued writer holds off later
 * readers, and releasing a writer admits all its queued readers at once. A further test keeps
 * RwLocked's pair consistent under coroutines running on four threads. The single-executor tests
 * use short sleeps so that spawned coroutines reach their wait before the next step.
 */
#include "orvi-node/src/web/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p/testing/run.hpp"

namespace orvi::web {
namespace {

using namespace std::chrono_literals;
using p2p::Executor;
using p2p::Task;
namespace asio = p2p::asio;

TEST(AsyncRwLock, ReadersShareWritersWaitInTurn) {
    EXPECT_TRUE(p2p::testing::run_task([](Executor ex) -> Task<void> {
        AsyncRwLock lock;
        std::vector<std::string> order;
        auto r1 = co_await lock.read();
        auto r2 = co_await lock.read();  // readers share
        // Two read holders block a writer, so try_write gives an empty guard.
        EXPECT_FALSE(lock.try_write().owns_lock());

        auto writer = [&]() -> Task<void> {
            auto w = co_await lock.write();
            order.push_back("writer");
            co_await p2p::testing::sleep_for(10ms);
            order.push_back("writer done");
        };
        auto late_reader = [&]() -> Task<void> {
            auto r = co_await lock.read();
            order.push_back("late reader");
        };
        asio::co_spawn(ex, writer, asio::detached);
        // The pause lets the writer join the queue, and a non-empty queue makes try_read fail even
        // though only readers hold the lock.
        co_await p2p::testing::sleep_for(5ms);
        // A reader that comes while a writer waits queues behind it.
        EXPECT_FALSE(lock.try_read().owns_lock());
        asio::co_spawn(ex, late_reader, asio::detached);
        co_await p2p::testing::sleep_for(5ms);
        EXPECT_TRUE(order.empty());

        r1.release();
        co_await p2p::testing::sleep_for(5ms);
        EXPECT_TRUE(order.empty());  // one reader still holds it
        // Move-assigning an empty guard releases the last reader, which grants the queued writer.
        r2 = AsyncRwLock::ReadGuard();
        // Polls instead of sleeping a fixed time, because grants are posted to the executor.
        for (int i = 0; i < 100 && order.size() < 3; ++i) co_await p2p::testing::sleep_for(5ms);
        EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer done", "late reader"}));
        EXPECT_TRUE(lock.try_write().owns_lock());
    }));
}

TEST(AsyncRwLock, ReleasingAWriterAdmitsAllQueuedReadersTogether) {
    EXPECT_TRUE(p2p::testing::run_task([](Executor ex) -> Task<void> {
        AsyncRwLock lock;
        int inside = 0;
        int most_inside = 0;
        int finished = 0;
        auto w = co_await lock.write();
        auto reader = [&]() -> Task<void> {
            auto r = co_await lock.read();
            most_inside = std::max(most_inside, ++inside);
            co_await p2p::testing::sleep_for(10ms);
            --inside;
            ++finished;
        };
        for (int i = 0; i < 3; ++i) asio::co_spawn(ex, reader, asio::detached);
        co_await p2p::testing::sleep_for(5ms);
        EXPECT_EQ(inside, 0);
        w.release();
        for (int i = 0; i < 100 && finished < 3; ++i) co_await p2p::testing::sleep_for(5ms);
        // A peak of 3 shows that all three readers were inside together during their 10 ms holds.
        EXPECT_EQ(most_inside, 3);
    }));
}

// Many coroutines on several threads, each on its own strand or none: the
// writers' increments of a plain counter never overlap and readers never see
// a half-done update.
TEST(AsyncRwLock, ExcludesAcrossThreads) {
    asio::io_context io(4);
    // Each write bumps both halves with a yield in between, so unequal halves seen by a reader
    // would mean it overlapped a writer.
    RwLocked<std::pair<long, long>> value;  // both halves always equal outside a write
    std::atomic<int> done{0};
    std::atomic<int> torn{0};
    constexpr int kTasks = 16;
    constexpr int kRounds = 300;
    for (int t = 0; t < kTasks; ++t) {
        auto body = [&, t]() -> Task<void> {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 3 == 0) {
                    auto r = co_await value.read();
                    if (r->first != r->second) ++torn;
                } else {
                    auto w = co_await value.write();
                    ++w->first;
                    std::this_thread::yield();
                    ++w->second;
                }
            }
            ++done;
        };
        // Mixing strands with the bare io_context makes grants resume on both kinds of executor.
        if (t % 2 == 0) {
            asio::co_spawn(asio::make_strand(io), body, asio::detached);
        } else {
            asio::co_spawn(io, body, asio::detached);
        }
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(torn.load(), 0);
    // Recounts writes with the same rule the loop used.
    long writes = 0;
    for (int t = 0; t < kTasks; ++t) {
        for (int i = 0; i < kRounds; ++i) writes += (i + t) % 3 != 0;
    }
    std::pair<long, long> final_value;
    auto peek = [&]() -> Task<void> { final_value = *co_await value.read(); };
    // run returned once its work ran out, so restart is needed before running peek.
    io.restart();
    asio::co_spawn(io, peek, asio::detached);
    io.run();
    EXPECT_EQ(final_value.first, writes);
    EXPECT_EQ(final_value.second, writes);
}

}  // namespace
}  // namespace orvi::web
