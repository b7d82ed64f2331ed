// The browsers' hub: the exact notices, the fan-out to every browser, and
// that a browser that takes nothing is dropped while the others go on.
#include "orvi-node/src/web/clients.hpp"

#include <gtest/gtest.h>

#include "orvi-node/src/async/oneshot.hpp"
#include "orvi-node/src/test_support.hpp"
#include "orvi-node/src/web/notices.hpp"
#include "p2p/testing/run.hpp"

namespace orvi::web {
namespace {

using namespace std::chrono_literals;
using p2p::Executor;
using p2p::Task;
using testing::Network;
using testing::take_all;
using testing::TestNode;

TEST(ClientHub, NoticesAreCompactWithSortedKeys) {
    EXPECT_EQ(peer_discovered_notice("P", "alice.orvi (P)"),
              R"j({"display":"alice.orvi (P)","peer_id":"P","type":"peer_discovered"})j");
    EXPECT_EQ(peer_disconnected_notice("P"), R"({"peer_id":"P","type":"peer_disconnected"})");
    EXPECT_EQ(room_message_notice("global", "P", "bob", "a \"q\"\n"),
              R"({"room":"global","sender":"P","sender_name":"bob","text":"a \"q\"\n","type":"room_message"})");
    EXPECT_EQ(dm_sent_event("P", "hi"), R"({"text":"hi","to":"P","type":"dm_sent"})");
    EXPECT_EQ(name_registered_event("alice"), R"({"name":"alice","type":"name_registered"})");
    EXPECT_EQ(identity_event("P", std::nullopt), R"({"name":null,"peer_id":"P","type":"identity"})");
    EXPECT_EQ(identity_event("P", "alice"), R"({"name":"alice","peer_id":"P","type":"identity"})");
    EXPECT_EQ(peer_greeting_event("12D3KooWABCDEFGHIJ"),
              R"({"display":"12D3KooWABCD","peer_id":"12D3KooWABCDEFGHIJ","type":"peer_discovered"})");
    // Text that is not UTF-8 cannot break the writer.
    EXPECT_EQ(dm_received_notice("P", "x", "\xff" "é"),
              "{\"from\":\"P\",\"from_name\":\"x\",\"text\":\"\xEF\xBF\xBD" "é\",\"type\":\"dm_received\"}");
}

TEST(ClientHub, BroadcastReachesEveryBrowserAndDropsClosedOnes) {
    Network net;
    TestNode& a = net.add();
    ClientHub hub(a.node);
    hub.broadcast("nobody");  // no browser: nothing happens
    auto one = hub.add();
    auto gone = hub.add();
    auto two = hub.add();
    EXPECT_NE(one.id, two.id);
    EXPECT_EQ(hub.size(), 3u);
    { auto closed = std::move(gone.outgoing); }
    hub.broadcast("hello");
    EXPECT_EQ(take_all(one.outgoing), std::vector<std::string>{"hello"});
    EXPECT_EQ(take_all(two.outgoing), std::vector<std::string>{"hello"});
    EXPECT_EQ(hub.size(), 2u);

    // A connection that ended is removed; its queue ends.
    hub.remove(one.id);
    hub.broadcast("later");
    bool ended = false;
    EXPECT_FALSE(one.outgoing.try_receive(ended));
    EXPECT_TRUE(ended);
    EXPECT_EQ(take_all(two.outgoing), std::vector<std::string>{"later"});
    hub.remove(one.id);  // twice: nothing
    EXPECT_EQ(hub.size(), 1u);
}

// A browser that takes nothing fills its queue and is dropped: it gets what
// was queued and then the end. The others get every notice, before and
// after.
TEST(ClientHub, FullQueueIsDroppedWhileOthersKeepReceiving) {
    Network net;
    TestNode& a = net.add();
    ClientHub hub(a.node, 2);
    auto stuck = hub.add();
    auto reader = hub.add();
    std::vector<std::string> read;
    for (const char* text : {"1", "2", "3", "4"}) {
        hub.broadcast(text);
        for (auto& t : take_all(reader.outgoing)) read.push_back(t);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(hub.size(), 1u);
    EXPECT_EQ(take_all(stuck.outgoing), (std::vector<std::string>{"1", "2"}));
    bool ended = false;
    EXPECT_FALSE(stuck.outgoing.try_receive(ended));
    EXPECT_TRUE(ended);

    // Several stuck at once are dropped in one pass.
    auto x = hub.add();
    auto y = hub.add();
    for (const char* text : {"5", "6", "7"}) {
        hub.broadcast(text);
        take_all(reader.outgoing);
    }
    EXPECT_EQ(hub.size(), 1u);
}

// The node's events reach the browsers through the hub while it lives; a
// hub gone first leaves the node alone.
TEST(ClientHub, FollowsTheNodeWhileItLives) {
    Network net;
    TestNode& a = net.add();
    auto hub = std::make_unique<ClientHub>(a.node);
    auto browser = hub->add();
    a.node->register_name("alice");
    EXPECT_EQ(take_all(browser.outgoing), std::vector<std::string>{R"({"name":"alice","type":"name_registered"})"});
    EXPECT_EQ(hub->node(), a.node);
    hub.reset();
    a.node->register_name("alice-again");
    EXPECT_EQ(a.count<node_event::NameRegistered>(), 2u);
}

TEST(OneShot, ValueTimeoutAndGoneEnds) {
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
    // A receiver whose sender goes away without sending ends then, not at
    // its limit (the run's limit is far below it).
    EXPECT_TRUE(p2p::testing::run_task(
        [](Executor ex) -> Task<void> {
            auto abandoned = make_oneshot<int>();
            auto drop = [tx = std::move(abandoned.first)]() mutable -> Task<void> {
                co_await p2p::testing::sleep_for(20ms);
                auto gone = std::move(tx);
            };
            p2p::asio::co_spawn(ex, std::move(drop), p2p::asio::detached);
            EXPECT_FALSE(co_await abandoned.second.receive(600s));
        },
        10s));
}

}  // namespace
}  // namespace orvi::web
