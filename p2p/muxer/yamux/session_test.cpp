/*
 * Tests that run two in-memory Yamux sessions against each other, or a raw pipe end against one
 * server session, all driven by run_task on one executor. make_sessions builds a client and a
 * server over a memory pipe, and echo_server turns the server into an echo that the data tests
 * check byte for byte. Each test starts both sessions before opening streams, and most end by
 * closing the client. The cases cover echo sizes across frame and window limits, concurrency, the
 * stream limit, dropped streams, malformed frames, deadlines that expire as their owner goes away,
 * and idle shutdown.
 */
#include "p2p/muxer/yamux/session.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/muxer/yamux/stream_deadline.hpp"

#include "p2p/testing/memory_stream.hpp"
#include "p2p/testing/run.hpp"

namespace p2p::yamux {
namespace {

using testing::make_pipe;
using testing::run_task;
using testing::sleep_for;

// Reads a stream to its end.
Task<base::Result<Bytes>> read_all(ByteStream& s) {
    // The 64 MiB cap bounds what read_to_end collects; the largest payload here is 3 MiB.
    BufferedReader r(s);
    co_return co_await r.read_to_end(64 * 1024 * 1024);
}

// Server that echoes every inbound stream back and closes it.
void echo_server(std::shared_ptr<Session> server) {
    // The inbound handler is a plain function, so each stream gets its own detached coroutine.
    // Capturing `s` by value keeps the stream alive until its echo finishes. A failed read, such
    // as a reset, ends the coroutine without writing anything back.
    server->start(
        [](std::shared_ptr<Stream> s) {
            asio::co_spawn(
                s->session().executor(),
                [s]() -> Task<void> {
                    auto data = co_await read_all(*s);
                    if (!data) co_return;
                    co_await s->write(*data);
                    co_await s->close_write();
                },
                asio::detached);
        },
        [](const base::Error&) {});
}

struct Pair {
    std::shared_ptr<Session> client, server;
};

// The first pipe end becomes the client. Note the parameter order: server_cfg comes before
// client_cfg, while Pair lists the client first. The initial bytes are empty because no
// negotiation ran.
Pair make_sessions(const Executor& ex, Config server_cfg = {}, Config client_cfg = {}) {
    auto [a, b] = make_pipe(ex);
    return {std::make_shared<Session>(ex, std::move(a), Bytes{}, true, client_cfg),
            std::make_shared<Session>(ex, std::move(b), Bytes{}, false, server_cfg)};
}

// Without the `i >> 13` term the bytes would repeat every 256. With it, bytes 8192 apart differ: i
// = 8192 gives 8192 * 31 + 1 = 253953, which is 1 modulo 256, where i = 0 gives 0.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
    return b;
}

TEST(Yamux, EchoSmallAndLargeStreams) {
    ASSERT_TRUE(run_task([](Executor ex) -> Task<void> {
        auto p = make_sessions(ex);
        echo_server(p.server);
        p.client->start(nullptr, [](const base::Error&) {});
        // 0 sends only a FIN. 5 fits in one frame. 16 KiB + 1 is one byte over max_frame_data, so
        // it takes two frames. 3 MiB is far beyond the 256 KiB initial window, so it needs window
        // updates in both directions.
        for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{16 * 1024 + 1},
                                 std::size_t{3 * 1024 * 1024}}) {
            auto s = co_await p.client->open_stream();
            EXPECT_TRUE(s);
            const Bytes data = pattern(size);
            // Write and read concurrently: the echo exceeds one window.
            asio::co_spawn(
                ex,
                [s = *s, &data]() -> Task<void> {
                    co_await s->write(data);
                    co_await s->close_write();
                },
                asio::detached);
            // `data` is captured by reference in the writer, and the echo can only complete once
            // the whole of it has been written and closed.
            auto back = co_await read_all(**s);
            EXPECT_TRUE(back);
            EXPECT_EQ(back->size(), size);
            EXPECT_TRUE(*back == data);
        }
        p.client->close();
    }));
}

TEST(Yamux, ManyConcurrentStreams) {
    ASSERT_TRUE(run_task([](Executor ex) -> Task<void> {
        auto p = make_sessions(ex);
        echo_server(p.server);
        p.client->start(nullptr, [](const base::Error&) {});
        // `finished` counts every coroutine, whether or not its stream opened. `ok` counts only
        // those whose echo matched their own message.
        int ok = 0, finished = 0;
        // 300 is above the default max_ack_backlog of 256 unacknowledged outbound streams.
        constexpr int kStreams = 300;
        Signal all_done(ex);
        for (int i = 0; i < kStreams; ++i) {
            asio::co_spawn(
                ex,
                [&, i]() -> Task<void> {
                    auto s = co_await p.client->open_stream();
                    if (s) {
                        const std::string msg = "message " + std::to_string(i);
                        co_await (*s)->write(as_bytes(msg));
                        co_await (*s)->close_write();
                        auto back = co_await read_all(**s);
                        if (back && as_chars(*back) == msg) ++ok;
                    }
                    if (++finished == kStreams) all_done.notify();
                },
                asio::detached);
        }
        while (finished < kStreams) co_await all_done.wait();
        EXPECT_EQ(ok, kStreams);
        p.client->close();
    }));
}

TEST(Yamux, StreamLimitResetsTheExtraStream) {
    ASSERT_TRUE(run_task([](Executor ex) -> Task<void> {
        Config small;
        // This is the first config, so only the server is limited to two streams.
        small.max_streams = 2;
        auto p = make_sessions(ex, small);
        std::vector<std::shared_ptr<Stream>> held;
        p.server->start([&](std::shared_ptr<Stream> s) { held.push_back(s); },
                        [](const base::Error&) {});
        p.client->start(nullptr, [](const base::Error&) {});
        std::vector<std::shared_ptr<Stream>> mine;
        for (int i = 0; i < 3; ++i) {
            auto s = co_await p.client->open_stream();
            // Writing on each stream sends it to the server; the third is over the limit there.
            co_await (*s)->write(as_bytes("x"));
            mine.push_back(*s);
        }
        // The third stream fails, but only that stream: the session stays open and the server
        // handed out exactly two.
        auto r = co_await read_all(*mine[2]);
        EXPECT_FALSE(r);
        EXPECT_EQ(held.size(), 2u);
        EXPECT_FALSE(p.client->closed());
        // The streams within the limit still carry data.
        EXPECT_TRUE(co_await mine[0]->close_write());
        auto got = co_await read_all(*held[0]);
        EXPECT_TRUE(got);
        EXPECT_EQ(got ? as_chars(*got) : "", "x");
        p.client->close();
    }));
}

TEST(Yamux, DroppedStreamIsResetForThePeer) {
    ASSERT_TRUE(run_task([](Executor ex) -> Task<void> {
        auto p = make_sessions(ex);
        // The handler releases the only shared_ptr at once, so the stream goes away on the server
        // and the client's read ends with "stream reset".
        p.server->start([](std::shared_ptr<Stream>) { /* dropped at once */ },
                        [](const base::Error&) {});
        p.client->start(nullptr, [](const base::Error&) {});
        auto s = co_await p.client->open_stream();
        co_await (*s)->write(as_bytes("hello"));
        auto r = co_await read_all(**s);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().message(), "stream reset");
        }
        p.client->close();
    }));
}

TEST(Yamux, ProtocolViolationsCloseTheSession) {
    struct Case {
        const char* what;
        Bytes wire;
    };
    // The header is encoded normally, then bytes 0 and 1 are overwritten with the raw version and
    // type, so values that FrameType does not name can still be sent.
    auto frame = [](std::uint8_t version, std::uint8_t type, std::uint16_t fl, std::uint32_t id,
                    std::uint32_t len) {
        Bytes b(kHeaderSize);
        encode_header({static_cast<FrameType>(type), fl, id, len}, b.data());
        b[0] = version;
        b[1] = type;
        return b;
    };
    // A data frame opening stream 1 whose length is one byte more than the default initial window
    // of 256 KiB. It is followed by that many payload bytes.
    Bytes overrun = frame(0, 0, flags::syn, 1, 256 * 1024 + 1);
    overrun.resize(overrun.size() + 256 * 1024 + 1, 0xab);
    const Case cases[] = {
        {"unknown type", frame(0, 7, 0, 0, 0)},
        {"unknown version", frame(1, 0, flags::syn, 1, 0)},
        {"window overrun", overrun},
        {"SYN with the server's parity", frame(0, 1, flags::syn, 2, 0)},
        {"stream frame on id 0", frame(0, 0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(run_task([&](Executor ex) -> Task<void> {
            auto [raw, b] = make_pipe(ex);
            auto server = std::make_shared<Session>(ex, std::move(b), Bytes{}, false);
            std::optional<std::string> closed;
            server->start([](std::shared_ptr<Stream>) {},
                          [&](const base::Error& e) { closed = e.message(); });
            co_await raw->write(c.wire);
            // The server answers with a go-away carrying "protocol error".
            BufferedReader r(*raw);
            bool saw_go_away = false;
            // Other frames may come before the go-away. A data frame's payload is read off so the
            // next header lines up. The go-away carries its code in the length field.
            for (int i = 0; i < 4 && !saw_go_away; ++i) {
                auto h = co_await r.read_exact(kHeaderSize);
                if (!h) break;
                auto hdr = decode_header(h->data());
                if (hdr && hdr->type == FrameType::go_away) {
                    saw_go_away = hdr->length == go_away::protocol_error;
                } else if (hdr && hdr->type == FrameType::data) {
                    co_await r.read_exact(hdr->length);
                }
            }
            EXPECT_TRUE(saw_go_away) << c.what;
            // The short sleep lets the server's closed handler run before it is checked.
            co_await sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(closed.has_value()) << c.what;
        }));
    }
}

// A deadline whose expiry was already queued when its owner dropped it and
// the stream (a request finishing just as its time ran out): the queued
// expiry must touch neither. Also when the deadline was moved just before.
TEST(Yamux, ExpiryQueuedBehindTheOwnerLeavesADroppedStreamAlone) {
    ASSERT_TRUE(run_task([](Executor ex) -> Task<void> {
        auto p = make_sessions(ex);
        echo_server(p.server);
        p.client->start(nullptr, [](const base::Error&) {});
        int dropped_before_expiry = 0;
        for (int i = 0; i < 40; ++i) {
            auto s = co_await p.client->open_stream();
            EXPECT_TRUE(s);
            if (!s) co_return;
            std::shared_ptr<Stream> stream = std::move(*s);
            const auto now = std::chrono::steady_clock::now();
            // The deadline is due 1 ms from now. On odd rounds it is moved to now, which tests the
            // case of a deadline moved just before it fires.
            auto deadline = std::make_unique<StreamDeadline>(*stream, now + std::chrono::milliseconds(1));
            if (i % 2 == 1) deadline->reset(now);
            // Blocking the thread, rather than awaiting, lets the timer become due without the
            // loop getting a chance to run its handler.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // The timer is due: one turn of the loop queues its expiry,
            // before or behind this coroutine.
            co_await asio::post(ex, asio::use_awaitable);
            // This counts the rounds where the owner dropped everything before the expiry ran. The
            // order depends on the loop, so the count is only recorded, never asserted.
            if (!deadline->expired()) ++dropped_before_expiry;
            // The deadline holds a plain reference to the stream, so it is destroyed before the
            // stream.
            deadline.reset();
            stream.reset();
            // Any expiry still queued runs during this wait, after both objects are gone.
            co_await sleep_for(std::chrono::milliseconds(2));
        }
        // The session still works.
        auto s = co_await p.client->open_stream();
        EXPECT_TRUE(s);
        if (!s) co_return;
        EXPECT_TRUE(co_await (*s)->write(pattern(100)));
        EXPECT_TRUE(co_await (*s)->close_write());
        auto back = co_await read_all(**s);
        EXPECT_TRUE(back && *back == pattern(100));
        RecordProperty("dropped_before_expiry", dropped_before_expiry);
    }));
}

TEST(Yamux, IdleSessionClosesItself) {
    ASSERT_TRUE(run_task([](Executor ex) -> Task<void> {
        Config cfg;
        // A zero timeout makes both sessions idle at once. The server must close itself within 20
        // ms without anyone calling close().
        cfg.idle_timeout = std::chrono::seconds(0);
        auto p = make_sessions(ex, cfg, cfg);
        bool closed = false;
        p.server->start([](std::shared_ptr<Stream>) {}, [&](const base::Error&) { closed = true; });
        p.client->start(nullptr, [](const base::Error&) {});
        co_await sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(closed);
        EXPECT_TRUE(p.server->closed());
    }));
}

}  // namespace
}  // namespace p2p::yamux
