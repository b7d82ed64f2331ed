/*
 * Runs select_outbound and select_inbound against each other over an in-memory pipe, with each
 * side as its own coroutine on one executor. The tests cover fallback after "na", where early data
 * lands relative to the accepted proposal, the half-close requested with then_close, and a
 * listener fed malformed or endless input. After negotiation the listener reads through its
 * BufferedReader, checking that the bytes behind the handshake are exactly the early data. Where
 * the dialer runs detached, a flag and a Signal keep the test body alive until the dialer
 * finishes, because its lambda captures locals by reference.
 */
#include "p2p/multistream/multistream.hpp"

#include <gtest/gtest.h>

#include "p2p/testing/memory_stream.hpp"
#include "p2p/testing/run.hpp"

namespace p2p::multistream {
namespace {

using testing::make_pipe;
using testing::run_task;

// The listener supports only "/b/1", so the first proposal gets "na" and the early data is held
// back until "/b/1" is echoed.
TEST(Multistream, DialerFallsBackAfterNaAndKeepsEarlyData) {
    ASSERT_TRUE(run_task([](Executor ex) -> Task<void> {
        auto [a, b] = make_pipe(ex);
        BufferedReader ra(*a), rb(*b);
        std::string listener_got;
        // The listener runs detached, while the dialer below is awaited directly.
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
                auto r = co_await select_inbound(*b, rb,
                                                 [](std::string_view p) { return p == "/b/1"; });
                EXPECT_TRUE(r);
                if (r) listener_got = *r;
            },
            asio::detached);
        const std::vector<std::string> protos{"/a/1", "/b/1"};
        auto r = co_await select_outbound(*a, ra, protos, as_bytes("EARLY"));
        EXPECT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, "/b/1");
        // The early data follows the accepted proposal.
        auto rest = co_await rb.read_exact(5);
        EXPECT_TRUE(rest);
        if (rest) {
            EXPECT_EQ(as_chars(*rest), "EARLY");
        }
        EXPECT_EQ(listener_got, "/b/1");
    }));
}

// With a single proposal, "payload" shares one write with the header and proposal, before any
// answer arrives.
TEST(Multistream, EarlyDataFollowsTheAcceptedProtocol) {
    ASSERT_TRUE(run_task([](Executor ex) -> Task<void> {
        auto [a, b] = make_pipe(ex);
        BufferedReader ra(*a), rb(*b);
        bool dialer_done = false;
        // dialer_done and done let the test wait for the detached dialer before the locals it
        // references go out of scope.
        Signal done(ex);
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
                const std::vector<std::string> protos{"/x"};
                auto r = co_await select_outbound(*a, ra, protos, as_bytes("payload"));
                EXPECT_TRUE(r);
                dialer_done = true;
                done.notify();
            },
            asio::detached);
        // Accepts any proposal; the seven-byte read afterwards checks that "payload" stayed
        // buffered in rb right behind the proposal.
        auto r = co_await select_inbound(*b, rb, [](std::string_view) { return true; });
        EXPECT_TRUE(r);
        auto rest = co_await rb.read_exact(7);
        EXPECT_TRUE(rest);
        if (rest) {
            EXPECT_EQ(as_chars(*rest), "payload");
        }
        while (!dialer_done) co_await done.wait();
    }));
}

// Both the pipelined path and the fallback path must deliver the request followed directly by end
// of stream.
TEST(Multistream, ThenCloseEndsTheStreamRightBehindTheEarlyData) {
    struct Case {
        const char* what;
        std::vector<std::string> proposals;  // the listener takes "/b/1" only
    };
    const Case cases[] = {
        {"a single proposal: the end goes out before any answer", {"/b/1"}},
        {"after an na: the end follows the accepted proposal", {"/a/1", "/b/1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(run_task([&](Executor ex) -> Task<void> {
            auto [a, b] = make_pipe(ex);
            BufferedReader ra(*a), rb(*b);
            bool dialer_done = false;
            Signal done(ex);
            asio::co_spawn(
                ex,
                [&, dialer = a.get()]() -> Task<void> {
                    // then_close is true: with one proposal the half-close precedes any answer,
                    // and with two it follows the accepted one.
                    auto r = co_await select_outbound(*dialer, ra, c.proposals, as_bytes("REQ"), true);
                    EXPECT_TRUE(r);
                    dialer_done = true;
                    done.notify();
                },
                asio::detached);
            auto r = co_await select_inbound(*b, rb, [](std::string_view p) { return p == "/b/1"; });
            EXPECT_TRUE(r);
            auto req = co_await rb.read_exact(3);
            EXPECT_TRUE(req);
            if (req) {
                EXPECT_EQ(as_chars(*req), "REQ");
            }
            // A one-byte read after "REQ" must fail because the stream has ended, showing the
            // half-close came right behind the request.
            auto end = co_await rb.read_exact(1);
            EXPECT_FALSE(end) << "the dialer's end of stream should follow the request";
            while (!dialer_done) co_await done.wait();
        }));
    }
}

// Each case writes raw bytes and half-closes, so the listener meets bad input or an early end and
// must return an error.
TEST(Multistream, RejectsMalformedPeers) {
    struct Case {
        const char* what;
        Bytes wire;
    };
    Bytes overlong;
    append_message(overlong, kHeader);
    // 2000 bytes is above kMaxMessage (1024).
    append_message(overlong, std::string(2000, 'a'));
    // A well-formed length of 3 with payload "abc", but no final line feed.
    Bytes no_newline{3, 'a', 'b', 'c'};
    Bytes wrong_header;
    append_message(wrong_header, "/multistream/2.0.0");
    // Not length-prefixed at all, so its first byte is taken as a varint length.
    Bytes garbage{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
    Bytes endless;
    append_message(endless, kHeader);
    // 40 unsupported proposals exceed kMaxProposals (32).
    for (int i = 0; i < 40; ++i) append_message(endless, "/nope");
    const Case cases[] = {{"overlong", overlong},       {"no newline", no_newline},
                          {"wrong header", wrong_header}, {"garbage", garbage},
                          {"endless proposals", endless}};
    for (const auto& c : cases) {
        ASSERT_TRUE(run_task([&](Executor ex) -> Task<void> {
            auto [a, b] = make_pipe(ex);
            // The input is fully written and half-closed up front, so the listener runs against
            // fixed bytes and then sees end of stream.
            co_await a->write(c.wire);
            co_await a->close_write();
            BufferedReader rb(*b);
            auto r = co_await select_inbound(*b, rb, [](std::string_view p) { return p == "/a"; });
            EXPECT_FALSE(r) << c.what;
        }));
    }
}

}  // namespace
}  // namespace p2p::multistream
