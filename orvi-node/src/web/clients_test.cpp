// The browsers' hub: the exact notices, the fan-out to every browser, and
// that a browser that takes nothing is dropped while the others go on.
#include "orvi-node/src/web/clients.hpp"

#include <gtest/gtest.h>

#include "orvi-node/src/async/oneshot.hpp"
#include "orvi-node/src/test_support.hpp"
#include "base/src/json.hpp"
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
    EXPECT_EQ(room_message_notice("global", "P", "bob", "a \"q\"\n", 1700000000123),
              R"({"room":"global","sender":"P","sender_name":"bob","text":"a \"q\"\n","time_ms":1700000000123,)"
              R"("type":"room_message"})");
    EXPECT_EQ(name_registered_event("alice"), R"({"name":"alice","type":"name_registered"})");
    EXPECT_EQ(identity_event("P", std::nullopt), R"({"name":null,"peer_id":"P","type":"identity"})");
    EXPECT_EQ(identity_event("P", "alice"), R"({"name":"alice","peer_id":"P","type":"identity"})");
    EXPECT_EQ(peer_greeting_event("12D3KooWABCDEFGHIJ"),
              R"({"display":"12D3KooWABCD","peer_id":"12D3KooWABCDEFGHIJ","type":"peer_discovered"})");
    // Text that is not UTF-8 cannot break the writer.
    EXPECT_EQ(dm_received_notice("P", "x", "\xff" "é", "m1", 5),
              "{\"from\":\"P\",\"from_name\":\"x\",\"id\":\"m1\",\"text\":\"\xEF\xBF\xBD" "é\",\"time_ms\":5,"
              "\"type\":\"dm_received\"}");
    EXPECT_EQ(dm_accepted_reply("m2", "P", "hi"), R"({"id":"m2","text":"hi","to":"P","type":"dm_accepted"})");
    EXPECT_EQ(dm_outgoing_notice({.type = "dm_sent", .id = "m2", .to = "P", .text = "hi", .time_ms = 7,
                                  .state = store::Delivery::delivered, .stored = true}),
              R"({"id":"m2","state":"delivered","stored":true,"text":"hi","time_ms":7,"to":"P","type":"dm_sent"})");
    EXPECT_EQ(dm_outgoing_notice({.type = "dm_queued", .id = "m3", .to = "P", .text = "", .time_ms = 8,
                                  .state = store::Delivery::pending, .stored = false}),
              R"({"id":"m3","state":"pending","stored":false,"text":"","time_ms":8,"to":"P","type":"dm_queued"})");
    EXPECT_EQ(store_failed_notice("disk full"), R"({"type":"store_failed","what":"disk full"})");
    EXPECT_EQ(error_reply("conversations", "no store"),
              R"({"action":"conversations","error":"no store","type":"error"})");
    EXPECT_EQ(error_reply("history", "bad", "#g"),
              R"({"action":"history","conversation":"#g","error":"bad","type":"error"})");
}

// One lookup's outcome: the trust in words, and in a conflict the rival and
// the end of the pin, each only when known (and never without a conflict).
TEST(ClientHub, NameResolvedNotices) {
    using core::NameTrust;
    const base::UtcTime until{1797508800, 0};  // 2026-12-17T12:00:00Z
    struct Case {
        NameTrust trust;
        std::optional<std::string> rival;
        std::optional<base::UtcTime> pinned_until;
        const char* expected;
    };
    const Case cases[] = {
        {NameTrust::verified, std::nullopt, std::nullopt,
         R"({"name":"alice","peer_id":"P","trust":"verified","type":"name_resolved"})"},
        {NameTrust::unverified, std::nullopt, std::nullopt,
         R"({"name":"alice","peer_id":"P","trust":"unverified","type":"name_resolved"})"},
        {NameTrust::verified, "R", until,
         R"({"name":"alice","peer_id":"P","trust":"verified","type":"name_resolved"})"},
        {NameTrust::conflict, "R", until,
         R"({"name":"alice","peer_id":"P","pinned_until":"2026-12-17T12:00:00Z","rival":"R","trust":"conflict",)"
         R"("type":"name_resolved"})"},
        {NameTrust::conflict, std::nullopt, std::nullopt,
         R"({"name":"alice","peer_id":"P","trust":"conflict","type":"name_resolved"})"},
        // A time with no RFC 3339 form is left out rather than written wrong.
        {NameTrust::conflict, "R", base::UtcTime{-62167219201, 0},
         R"({"name":"alice","peer_id":"P","rival":"R","trust":"conflict","type":"name_resolved"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name_resolved_notice("alice", "P", c.trust, c.rival, c.pinned_until), c.expected);
    }
    EXPECT_EQ(name_taken_error("alice"),
              R"({"action":"register","error":"Name already taken: alice.orvi","type":"error"})");
}

store::StoredMessage stored(std::int64_t seq, std::string text) {
    store::StoredMessage m;
    m.seq = seq;
    m.id = "id" + std::to_string(seq);
    m.kind = store::Kind::room;
    m.conversation = "#g";
    m.peer = "P";
    m.peer_name = "bob";
    m.room = "g";
    m.text = std::move(text);
    m.time_ms = 1000 + seq;
    m.state = store::Delivery::received;
    return m;
}

// Answers are compact with sorted keys at every level, and hold the
// messages, newest first as given, while they fit in the budget: the rest
// is left for the next page, and the first is sent even when it alone is
// larger.
TEST(ClientHub, AnswersKeepWithinTheirBudget) {
    store::StoredMessage own = stored(9, "hi \"you\"");
    own.outgoing = true;
    own.kind = store::Kind::direct;
    own.room.clear();
    own.state = store::Delivery::pending;
    EXPECT_EQ(history_reply("P", {own, stored(3, "\xff")}, false),
              R"({"conversation":"P","messages":[)"
              R"({"id":"id9","outgoing":true,"peer":"P","peer_name":"bob","room":"","seq":9,"state":"pending",)"
              R"("text":"hi \"you\"","time_ms":1009},)"
              R"({"id":"id3","outgoing":false,"peer":"P","peer_name":"bob","room":"g","seq":3,"state":"received",)"
              "\"text\":\"\xEF\xBF\xBD\",\"time_ms\":1003}],\"more\":false,\"type\":\"history\"}");
    EXPECT_EQ(history_reply("#g", {}, true), R"({"conversation":"#g","messages":[],"more":true,"type":"history"})");
    EXPECT_EQ(conversations_reply({{"#g", "bob", stored(4, "x")}}, false),
              R"({"conversations":[{"conversation":"#g","last":{"id":"id4","outgoing":false,"peer":"P",)"
              R"("peer_name":"bob","room":"g","seq":4,"state":"received","text":"x","time_ms":1004},)"
              R"("peer_name":"bob"}],"more":false,"type":"conversations"})");

    const std::string kib(1024, 'k');
    struct Case {
        std::size_t messages;
        std::size_t budget;
        std::size_t kept;
    };
    for (const Case& c : {Case{3, 10 * 1024, 3}, Case{10, 4 * 1024, 3}, Case{2, 100, 1}, Case{1, 100, 1}}) {
        std::vector<store::StoredMessage> list;
        for (std::size_t i = 0; i < c.messages; ++i) list.push_back(stored(100 - static_cast<int>(i), kib));
        const std::string text = history_reply("#g", list, false, c.budget);
        auto value = base::parse_json_members(text);
        ASSERT_TRUE(value) << c.messages;
        const auto& got = (*value)["messages"];
        ASSERT_EQ(got.size(), c.kept) << c.messages << " in " << c.budget;
        for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(got[i]["seq"], 100 - static_cast<int>(i));
        EXPECT_EQ((*value)["more"], c.kept < c.messages);
        if (c.kept > 1) {
            EXPECT_LE(text.size(), c.budget);
        }

        std::vector<store::ConversationSummary> summaries;
        for (auto& m : list) summaries.push_back({m.conversation, m.peer_name, m});
        auto conv = base::parse_json_members(conversations_reply(summaries, false, c.budget));
        ASSERT_TRUE(conv);
        EXPECT_EQ((*conv)["conversations"].size(), c.kept);
        EXPECT_EQ((*conv)["more"], c.kept < c.messages);
    }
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

// An answer goes to the one browser that asked, in order with the notices
// queued for it, under the same limits; a browser that has gone gets none.
TEST(ClientHub, SendToReachesOneBrowserOnly) {
    Network net;
    TestNode& a = net.add();
    ClientHub hub(a.node, 2);
    auto asking = hub.add();
    auto other = hub.add();
    hub.broadcast("n1");
    hub.send_to(asking.id, "answer");
    hub.send_to(asking.id + 100, "nobody");
    EXPECT_EQ(take_all(asking.outgoing), (std::vector<std::string>{"n1", "answer"}));
    EXPECT_EQ(take_all(other.outgoing), std::vector<std::string>{"n1"});
    hub.remove(asking.id);
    hub.send_to(asking.id, "too late");
    EXPECT_EQ(hub.size(), 1u);
    // Answers fill a queue like notices do: past its capacity the browser is dropped.
    for (const char* text : {"1", "2", "3"}) hub.send_to(other.id, text);
    EXPECT_EQ(hub.size(), 0u);
    EXPECT_EQ(take_all(other.outgoing), (std::vector<std::string>{"1", "2"}));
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
