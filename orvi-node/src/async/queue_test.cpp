/*
 * Tests a bounded queue made by make_queue, used from coroutines through its Sender and Receiver
 * ends. Most tests run inside one task through run_task and spawn helpers onto separate strands;
 * the last runs a bare io_context on two threads. The tests check four things. A full queue makes
 * send wait until receive frees a place, and dropping every sender ends the receiver once it is
 * drained. A dropped receiver makes sends fail. wait_any wakes for an item or an end on either
 * queue. Concurrent producers lose and duplicate nothing.
 */
#include "orvi-node/src/async/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "p2p/testing/run.hpp"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using p2p::Executor;
using p2p::Task;
namespace asio = p2p::asio;

TEST(Queue, SenderWaitsWhileFullAndReceiverSeesTheEnd) {
    EXPECT_TRUE(p2p::testing::run_task([](Executor ex) -> Task<void> {
        // Capacity 2, so the first two try_send calls fit and the third returns false without
        // waiting.
        auto [tx, rx] = make_queue<int>(2);
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_TRUE(tx.try_send(2));
        EXPECT_FALSE(tx.try_send(3));  // full
        // A sender on another strand waits until the receiver makes room.
        bool third_sent = false;
        // The lambda holds its own copy of tx, so the queue keeps a live sender until this
        // coroutine finishes, not just until the test resets its own tx.
        auto producer = [&third_sent, tx = tx]() mutable -> Task<void> {
            third_sent = co_await tx.send(3);
        };
        asio::co_spawn(asio::make_strand(ex), std::move(producer), asio::detached);
        // The pause gives the producer's strand time to start and suspend inside send on the full
        // queue.
        co_await p2p::testing::sleep_for(20ms);
        EXPECT_FALSE(third_sent);
        // Taking item 1 frees a place; after the next pause the producer's waiting send has
        // completed with true.
        EXPECT_EQ(*co_await rx.receive(), 1);
        co_await p2p::testing::sleep_for(20ms);
        EXPECT_TRUE(third_sent);
        EXPECT_EQ(*co_await rx.receive(), 2);
        EXPECT_EQ(*co_await rx.receive(), 3);
        // Dropping the last sender ends the queue once it is drained.
        tx = Sender<int>();
        // An empty optional here means ended: the producer's copy went away when its coroutine
        // finished, and the reset removes the last sender.
        EXPECT_FALSE(co_await rx.receive());
    }));
}

TEST(Queue, SendFailsOnceTheReceiverIsGone) {
    EXPECT_TRUE(p2p::testing::run_task([](Executor) -> Task<void> {
        // Capacity 1: "a" fills the queue. Without a receiver, the later send of "b" returns false
        // instead of waiting forever for room.
        auto [tx, rx] = make_queue<std::string>(1);
        EXPECT_TRUE(co_await tx.send("a"));
        { auto gone = std::move(rx); }
        EXPECT_FALSE(co_await tx.send("b"));
        EXPECT_FALSE(tx.try_send("c"));
    }));
}

TEST(Queue, WaitAnyWakesForEitherQueueAndForgetsTheOther) {
    EXPECT_TRUE(p2p::testing::run_task([](Executor ex) -> Task<void> {
        auto [tx1, rx1] = make_queue<int>(4);
        auto [tx2, rx2] = make_queue<int>(4);
        // A hundred rounds repeat the race between the wake-up and the arrival of the item.
        for (int round = 0; round < 100; ++round) {
            // Each push owns a copy of tx2, so queue 2 never ends during the loop.
            auto push = [t = tx2, round]() mutable -> Task<void> { co_await t.send(round); };
            asio::co_spawn(asio::make_strand(ex), std::move(push), asio::detached);
            co_await wait_any(rx1, rx2);
            bool ended = false;
            // Queue 1 gets no items while tx1 lives, so this yields nothing and leaves ended
            // false.
            EXPECT_FALSE(rx1.try_receive(ended));
            auto got = rx2.try_receive(ended);
            if (!got) {  // woken before the item landed: wait again
                co_await wait_any(rx1, rx2);
                got = rx2.try_receive(ended);
            }
            EXPECT_EQ(got, round);
        }
        // Ending a queue wakes a waiter too.
        auto end = [t = std::move(tx1)]() mutable -> Task<void> {
            t = Sender<int>();
            co_return;
        };
        asio::co_spawn(asio::make_strand(ex), std::move(end), asio::detached);
        co_await wait_any(rx1, rx2);
        bool ended = false;
        // After the end there is no item, and try_receive reports the end through its out
        // parameter.
        EXPECT_FALSE(rx1.try_receive(ended));
        EXPECT_TRUE(ended);
    }));
}

// Many producers on a thread pool, one consumer: nothing lost or duplicated.
TEST(Queue, ManyProducersOnThreadsDeliverEverythingOnce) {
    // Concurrency hint 2; the same context is run by the main thread and by `other`.
    asio::io_context io(2);
    // Eight places for 16000 items, so producers often wait on a full queue.
    auto [tx, rx] = make_queue<int>(8);
    constexpr int kProducers = 8, kEach = 2000;
    for (int p = 0; p < kProducers; ++p) {
        auto produce = [t = tx, p]() mutable -> Task<void> {
            // Values p*kEach+i are distinct and cover 0..15999; for example p=3, i=5 gives 6005.
            for (int i = 0; i < kEach; ++i) co_await t.send(p * kEach + i);
        };
        asio::co_spawn(asio::make_strand(io), std::move(produce), asio::detached);
    }
    // Drops the test's copy, so the queue ends once every producer's copy is destroyed.
    tx = Sender<int>();
    std::vector<int> seen;
    // The receiver is moved in; the loop stops when receive returns an empty optional after the
    // end.
    auto consume = [&seen, r = std::move(rx)]() mutable -> Task<void> {
        while (auto v = co_await r.receive()) seen.push_back(*v);
    };
    asio::co_spawn(asio::make_strand(io), std::move(consume), asio::detached);
    // io.run returns on both threads once no coroutine is left.
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
    // After sorting, seen[i]==i for all 16000 entries proves each value arrived exactly once.
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace orvi
