// The in-memory transport on its own: listening, dialing, the backlog, a
// listener that closes, and the pipe's bound on bytes under way.
#include "p2p/transport/memory_transport.hpp"

#include <gtest/gtest.h>

#include "p2p/testing/co_assert.hpp"
#include "p2p/testing/run.hpp"
#include "p2p/transport/memory_stream.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

const Multiaddr kAnyPort = Multiaddr::from_memory(0);

// Records a failed listen as a test failure rather than throwing, and returns null so callers can
// stop with CO_ASSERT_TRUE.
Task<std::unique_ptr<Listener>> must_listen(MemoryTransport& t, const Executor& ex,
                                            const Multiaddr& addr = kAnyPort) {
    auto l = co_await t.listen(ex, addr);
    EXPECT_TRUE(l) << l.error().chain();
    co_return l ? std::move(*l) : nullptr;
}

// Empty on success, so tests can compare error text exactly or print it beside a failed
// expectation.
std::string error_of(const base::Result<RawConnection>& r) { return r ? "" : r.error().chain(); }

// An operation left running in the background while the test goes on.
template <class R>
class Pending {
public:
    // The result slot is shared with the detached coroutine, which fills it when op completes.
    Pending(const Executor& ex, std::function<Task<R>()> op) {
        asio::co_spawn(
            ex, [op = std::move(op), out = out_]() -> Task<void> { *out = co_await op(); },
            asio::detached);
    }
    // Whether it still waits once everything else ready has run.
    Task<bool> still_waiting() {
        co_await testing::sleep_for(10ms);
        // If the slot is still empty after the sleep, the op is suspended until some other event
        // ends it.
        co_return !out_->has_value();
    }
    // Its result, if it ends within a second.
    Task<std::optional<R>> result() {
        const auto ended = [out = out_] { return out->has_value(); };
        co_await testing::wait_until(ended, 1000ms);
        // When the op has not ended within the second, the slot is still empty and an empty
        // optional is returned.
        co_return std::move(*out_);
    }

private:
    std::shared_ptr<std::optional<R>> out_ = std::make_shared<std::optional<R>>();
};

TEST(MemoryTransport, TakesOnlyMemoryAddresses) {
    MemoryTransport t;
    const PeerId peer = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
    struct Case {
        Multiaddr addr;
        bool dial;
        bool listen;
    };
    // The cases expect a peer id to block only listening, while a TCP address or a trailing /ws
    // blocks both.
    const Case cases[] = {
        {Multiaddr::from_memory(5), true, true},
        {kAnyPort, true, true},
        {Multiaddr::from_memory(5).with_peer_id(peer), true, false},
        {*Multiaddr::parse("/ip4/127.0.0.1/tcp/5"), false, false},
        {*Multiaddr::parse("/memory/5/ws"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr.to_string());
        EXPECT_EQ(t.can_dial(c.addr), c.dial);
        EXPECT_EQ(t.can_listen(c.addr), c.listen);
    }
}

TEST(MemoryTransport, DialReachesTheListenerAndBytesFlowBothWays) {
    ASSERT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        MemoryTransport t;
        auto listener = co_await must_listen(t, ex);
        CO_ASSERT_TRUE(listener);
        CO_ASSERT_TRUE(listener->addresses().size() == 1);
        const Multiaddr addr = listener->addresses().front();
        // Listening on port 0 must report the port actually chosen, not /memory/0.
        EXPECT_NE(addr, kAnyPort);

        auto dialled = co_await t.dial(ex, addr, 1s);
        EXPECT_TRUE(dialled) << error_of(dialled);
        if (!dialled) co_return;
        auto accepted = co_await listener->accept(ex);
        EXPECT_TRUE(accepted) << error_of(accepted);
        if (!accepted) co_return;
        EXPECT_EQ(dialled->remote_addr, addr);
        EXPECT_EQ(accepted->local_addr, addr);
        EXPECT_EQ(accepted->remote_addr, dialled->local_addr);
        // The dialler's own address is not one anybody listens on.
        EXPECT_NE(dialled->local_addr, addr);
        // This dial fails because fresh_port gave the dialler a port that has no listener.
        EXPECT_FALSE(co_await t.dial(ex, dialled->local_addr, 1s));

        EXPECT_TRUE(co_await dialled->stream->write(as_bytes("hello")));
        EXPECT_TRUE(co_await accepted->stream->write(as_bytes("world")));
        // close_write lets the dialler's read_to_end finish after "world" instead of waiting for
        // more.
        EXPECT_TRUE(co_await accepted->stream->close_write());
        BufferedReader at_listener(*accepted->stream);
        BufferedReader at_dialler(*dialled->stream);
        auto got = co_await at_listener.read_exact(5);
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(as_chars(*got), "hello");
        auto rest = co_await at_dialler.read_to_end(100);
        CO_ASSERT_TRUE(rest);
        EXPECT_EQ(as_chars(*rest), "world");
    }));
}

TEST(MemoryTransport, PortsAreTakenOnceAndFreedByClose) {
    ASSERT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        MemoryTransport t;
        auto a = co_await must_listen(t, ex);
        auto b = co_await must_listen(t, ex);
        CO_ASSERT_TRUE(a && b);
        // Each port-0 listen takes a different port from fresh_port.
        EXPECT_NE(a->addresses(), b->addresses());

        const Multiaddr fixed = Multiaddr::from_memory(4001);
        auto first = co_await must_listen(t, ex, fixed);
        CO_ASSERT_TRUE(first);
        EXPECT_EQ(first->addresses(), std::vector<Multiaddr>{fixed});
        auto again = co_await t.listen(ex, fixed);
        CO_ASSERT_TRUE(!again);
        EXPECT_NE(again.error().chain().find("address in use"), std::string::npos);

        // close only marks the backlog closed; the next listen on the port erases the entry in
        // listener_at, so the reuse succeeds.
        first->close();
        EXPECT_FALSE(first->is_open());
        auto reused = co_await t.listen(ex, fixed);
        EXPECT_TRUE(reused);
    }));
}

TEST(MemoryTransport, DialToAnAddressNobodyListensOnFailsAtOnce) {
    ASSERT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        MemoryTransport t;
        auto unknown = co_await t.dial(ex, Multiaddr::from_memory(77), 1h);
        EXPECT_EQ(error_of(unknown), "nothing listens at /memory/77");

        auto listener = co_await must_listen(t, ex);
        CO_ASSERT_TRUE(listener);
        const Multiaddr addr = listener->addresses().front();
        // The dial then finds the closed entry, drops it and reports that nothing listens.
        listener.reset();  // dropping a listener closes it
        auto gone = co_await t.dial(ex, addr, 1h);
        EXPECT_EQ(error_of(gone), "nothing listens at " + addr.to_string());
    }));
}

TEST(MemoryTransport, BacklogBoundsDialsNotYetAccepted) {
    ASSERT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        // With max_pending 2, the third dial is refused until accept takes one of the first two.
        MemoryTransport t(MemoryTransportConfig{.max_pending = 2});
        auto listener = co_await must_listen(t, ex);
        CO_ASSERT_TRUE(listener);
        const Multiaddr addr = listener->addresses().front();
        auto one = co_await t.dial(ex, addr, 1s);
        auto two = co_await t.dial(ex, addr, 1s);
        EXPECT_TRUE(one && two);
        auto three = co_await t.dial(ex, addr, 1s);
        EXPECT_NE(error_of(three).find("backlog full"), std::string::npos) << error_of(three);
        EXPECT_TRUE(co_await listener->accept(ex));
        EXPECT_TRUE(co_await t.dial(ex, addr, 1s));
    }));
}

// Closing a listener ends a waiting accept() and resets the dials it had
// not accepted.
TEST(MemoryTransport, CloseEndsAcceptAndResetsWaitingDials) {
    ASSERT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        MemoryTransport t;
        auto listener = co_await must_listen(t, ex);
        CO_ASSERT_TRUE(listener);
        auto waiting = co_await t.dial(ex, listener->addresses().front(), 1s);
        CO_ASSERT_TRUE(waiting);
        listener->close();
        std::array<std::uint8_t, 8> buf;
        // close cleared the backlog and destroyed the listener's end, whose destructor aborts it,
        // so this read returns "connection reset" instead of waiting.
        auto read = co_await waiting->stream->read_some(buf);
        EXPECT_FALSE(read);

        auto other = co_await must_listen(t, ex);
        CO_ASSERT_TRUE(other);
        // accept runs detached so the test can close the listener while accept is suspended on the
        // backlog signal.
        Pending<base::Result<RawConnection>> accept(ex, [&] { return other->accept(ex); });
        EXPECT_TRUE(co_await accept.still_waiting());
        other->close();
        // The optional tells whether accept ended within the second; the result inside must be the
        // closed-listener error.
        auto accepted = co_await accept.result();
        CO_ASSERT_TRUE(accepted);
        EXPECT_FALSE(*accepted);
    }));
}

// A writer waits while the reader is a full pipe behind, and goes on once
// it reads; an abort wakes a waiting writer.
TEST(MemoryStream, WriterWaitsForRoomInTheBoundedPipe) {
    ASSERT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        auto [a, b] = make_pipe(ex, 4);
        // The direction is empty, so all 5 bytes go in at once; that leaves 5 queued against a
        // bound of 4 and makes the next write wait.
        EXPECT_TRUE(co_await a->write(as_bytes("12345")));  // one write may pass the bound
        Pending<base::Result<void>> write(ex, [&a = a] { return a->write(as_bytes("67")); });
        EXPECT_TRUE(co_await write.still_waiting());
        std::array<std::uint8_t, 3> buf;
        // Taking 3 bytes leaves "45", 2 bytes below the bound, and wakes the writer, which appends
        // "67" to give "4567".
        auto n = co_await b->read_some(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(*n, 3u);
        auto second = co_await write.result();
        CO_ASSERT_TRUE(second);
        EXPECT_TRUE(*second);
        BufferedReader reader(*b);
        auto rest = co_await reader.read_exact(4);
        CO_ASSERT_TRUE(rest);
        EXPECT_EQ(as_chars(*rest), "4567");

        // Full again; the reader's abort ends the waiting write.
        EXPECT_TRUE(co_await a->write(as_bytes("abcd")));
        Pending<base::Result<void>> blocked(ex, [&a = a] { return a->write(as_bytes("e")); });
        EXPECT_TRUE(co_await blocked.still_waiting());
        // b's abort notifies a's writable signal; the write loop then sees the other direction
        // aborted and returns "connection reset".
        b->abort();
        auto stuck = co_await blocked.result();
        CO_ASSERT_TRUE(stuck);
        EXPECT_FALSE(*stuck);
    }));
}

}  // namespace
}  // namespace p2p
