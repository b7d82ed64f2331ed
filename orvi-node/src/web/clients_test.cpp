#include "orvi-node/src/web/state.hpp"

#include <gtest/gtest.h>

#include "orvi-node/src/web/notices.hpp"
#include "p2p/testing/run.hpp"

namespace orvi::web {
namespace {

using namespace std::chrono_literals;
using p2p::Executor;
using p2p::Task;

TEST(WebState, NoticesAreCompactWithSortedKeys) {
    EXPECT_EQ(peer_discovered_notice("P", "alice.orvi (P)"),
              R"j({"display":"alice.orvi (P)","peer_id":"P","type":"peer_discovered"})j");
    EXPECT_EQ(peer_disconnected_notice("P"), R"({"peer_id":"P","type":"peer_disconnected"})");
    EXPECT_EQ(room_message_notice("global", "P", "bob", "a \"q\"\n"),
              R"({"room":"global","sender":"P","sender_name":"bob","text":"a \"q\"\n","type":"room_message"})");
    // Text that is not UTF-8 cannot break the writer.
    EXPECT_EQ(dm_received_notice("P", "x", "\xff" "é"),
              "{\"from\":\"P\",\"from_name\":\"x\",\"text\":\"\xEF\xBF\xBD" "é\",\"type\":\"dm_received\"}");
}

TEST(WebState, BroadcastSkipsClosedConnections) {
    EXPECT_TRUE(p2p::testing::run_task([](Executor) -> Task<void> {
        const std::vector<ClientSender> none;
        co_await broadcast_to_clients(none, "nobody");  // returns at once
        std::vector<ClientSender> clients;
        auto a = make_queue<std::string>(kClientQueueCapacity);
        auto gone = make_queue<std::string>(kClientQueueCapacity);
        auto b = make_queue<std::string>(kClientQueueCapacity);
        clients.push_back(a.first);
        clients.push_back(gone.first);
        clients.push_back(b.first);
        { auto closed = std::move(gone.second); }
        co_await broadcast_to_clients(clients, "hello");
        bool ended = false;
        EXPECT_EQ(a.second.try_receive(ended), "hello");
        EXPECT_EQ(b.second.try_receive(ended), "hello");
        EXPECT_EQ(clients.size(), 3u);  // closed senders are removed by their connection
    }));
}

TEST(WebState, PendingContentIsMatchedByTag) {
    EXPECT_TRUE(p2p::testing::run_task([](Executor) -> Task<void> {
        auto shared = make_web_state("me", "Alice", core::CommandSender());
        auto one = make_oneshot<ContentResult>();
        auto two = make_oneshot<ContentResult>();
        const std::string key = WebState::content_key("bob", "index.html");
        EXPECT_EQ(key, "bob:index.html");
        core::RequestTag t1 = 0;
        core::RequestTag t2 = 0;
        {
            auto w = co_await shared->write();
            EXPECT_EQ(w->my_name, "Alice");
            t1 = w->add_pending_content(key, std::move(one.first));
            t2 = w->add_pending_content(key, std::move(two.first));
            EXPECT_NE(t1, t2);
            EXPECT_FALSE(w->complete_pending_content(t2 + 7, ContentResult{}));
            ContentResult page{"text/html", {'h', 'i'}, 200};
            EXPECT_TRUE(w->complete_pending_content(t2, page));
            EXPECT_FALSE(w->complete_pending_content(t2, page));  // already done
            w->remove_pending_content(key, t1);                   // the first timed out
            EXPECT_TRUE(w->pending_content.empty());
        }
        auto got = co_await two.second.receive(5s);
        EXPECT_EQ(got, (ContentResult{"text/html", {'h', 'i'}, 200}));
        // The removed fetch's sender is gone: its waiter ends without waiting out the limit.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(co_await one.second.receive(10s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }));
}

TEST(OneShot, ValueTimeoutAndGoneReceiver) {
    EXPECT_TRUE(p2p::testing::run_task([](Executor ex) -> Task<void> {
        auto early = make_oneshot<int>();
        EXPECT_TRUE(early.first.send(1));
        EXPECT_FALSE(early.first.send(2));
        EXPECT_EQ(co_await early.second.receive(1s), 1);

        auto late = make_oneshot<int>();
        auto sender = [tx = std::move(late.first)]() mutable -> Task<void> {
            co_await p2p::testing::sleep_for(20ms);
            tx.send(3);
        };
        p2p::asio::co_spawn(ex, std::move(sender), p2p::asio::detached);
        EXPECT_EQ(co_await late.second.receive(10s), 3);

        auto silent = make_oneshot<int>();
        EXPECT_FALSE(co_await silent.second.receive(20ms));

        auto orphan = make_oneshot<int>();
        { auto gone = std::move(orphan.second); }
        EXPECT_FALSE(orphan.first.send(4));
    }));
}

}  // namespace
}  // namespace orvi::web
