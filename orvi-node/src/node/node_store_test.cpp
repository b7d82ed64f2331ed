// The node with its store: what is acknowledged is kept, what cannot be
// delivered waits, and a restart finds history, outbox, peers and names.
#include <gtest/gtest.h>

#include "base/src/temp_dir.hpp"
#include "chat/src/protocol.hpp"
#include "orvi-node/src/test_support.hpp"

namespace orvi {
namespace {

using testing::BarePeer;
using testing::bytes_of;
using testing::Network;
using testing::TestNode;
namespace fs = std::filesystem;

struct StoreDir {
    base::TempDir dir{"orvi-node-store"};
    const fs::path& path = dir.path();
    std::function<void(NodeSettings&)> settings(std::chrono::milliseconds first_retry = std::chrono::seconds(5)) const {
        return [file = path / "orvi.db", first_retry](NodeSettings& s) {
            s.store_file = file;
            s.outbox.first_retry = first_retry;
        };
    }
};

// A bare peer that answers direct messages only while `accepting`.
void refuse_while(BarePeer& p, const bool& accepting) {
    p.dm->on_request = [&p, &accepting](p2p::RequestResponse::InboundRequest r) {
        auto m = core::decode_direct_message(r.request);
        if (!m || !accepting) {
            r.slot->refuse();
            return;
        }
        p.received.push_back(std::move(*m));
        r.slot->respond(core::encode(core::DirectMessageResponse{true, {}, "", 200}));
    };
}

std::vector<store::Delivery> states_of(const TestNode& n, const std::string& id) {
    std::vector<store::Delivery> out;
    for (const auto& e : n.events_of<node_event::OutgoingState>([&](const auto& e) { return e.id == id; })) {
        out.push_back(e.state);
    }
    return out;
}

std::string chat_payload(const std::string& id, const std::string& text) {
    chat::ChatMessage m;
    m.id = id;
    m.sender = "someone";
    m.content.value = chat::ChatContent::Text{text};
    m.timestamp = base::UtcTime::now();
    return chat::write_chat_message(m);
}

TEST(NodeStore, UndeliveredMessagesWaitAndArriveInOrderOnce) {
    Network net;
    StoreDir dir;
    TestNode& a = net.add(dir.settings(std::chrono::milliseconds(100)));
    BarePeer& b = net.add_bare();
    bool accepting = false;
    refuse_while(b, accepting);
    net.connect(a, b);

    const std::vector<std::string> texts = {"one", "two", "three"};
    std::vector<std::string> ids;
    for (const auto& t : texts) ids.push_back(a.node->send_text(b.peer(), t));
    ASSERT_TRUE(net.run_until([&] {
        for (const auto& id : ids) {
            if (states_of(a, id).empty()) return false;
        }
        return true;
    }));
    for (const auto& id : ids) EXPECT_EQ(states_of(a, id), std::vector<store::Delivery>{store::Delivery::pending});
    EXPECT_EQ(a.node->outbox().size(), 3u);
    // Retried with backoff while refused: only the first is ever tried.
    net.run_until([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_TRUE(b.received.empty());

    accepting = true;
    ASSERT_TRUE(net.run_until([&] { return b.payloads().size() == 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(b.payloads(), texts);
    ASSERT_TRUE(net.run_until([&] { return a.node->outbox().empty(); }));
    for (const auto& id : ids) {
        EXPECT_EQ(states_of(a, id), (std::vector<store::Delivery>{store::Delivery::pending, store::Delivery::delivered}));
    }
    // The wire carries each message's id, and the store its final state.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto chat = chat::parse_chat_message(testing::text_of(b.received[i].payload));
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->id, ids[i]);
    }
    auto history = net.run(a.node->history(b.id(), std::nullopt, 10));
    ASSERT_TRUE(history && *history);
    ASSERT_EQ((*history)->size(), 3u);
    for (const auto& m : **history) EXPECT_EQ(m.state, store::Delivery::delivered) << m.text;
    EXPECT_EQ((*history)->front().text, "three");
}

TEST(NodeStore, APeerSeenAgainGetsItsMessagesAtOnce) {
    Network net;
    StoreDir dir;
    // A retry an hour away: only the sighting can send it now.
    TestNode& a = net.add(dir.settings(std::chrono::hours(1)));
    BarePeer& b = net.add_bare();
    bool accepting = false;
    refuse_while(b, accepting);
    net.connect(a, b);
    const std::string id = a.node->send_text(b.peer(), "when you are back");
    ASSERT_TRUE(net.run_until([&] { return !states_of(a, id).empty(); }));
    for (const auto& c : a.node->swarm().connections_of(b.peer())) Network::close(c);
    ASSERT_TRUE(net.run_until([&] { return !a.reports_connected(b.id()); }));
    accepting = true;
    net.connect(a, b);
    ASSERT_TRUE(net.run_until([&] { return b.payloads() == std::vector<std::string>{"when you are back"}; }));
    ASSERT_TRUE(net.run_until([&] { return states_of(a, id).size() == 2; }));
    const auto last = a.events_of<node_event::OutgoingState>().back();
    EXPECT_EQ(last.state, store::Delivery::delivered);
    EXPECT_TRUE(last.was_pending);
}

// A received message is in the store before its acknowledgement; a copy
// sent again (the sender missed the acknowledgement) is acknowledged and
// not shown or stored a second time. Messages without an id are all kept.
TEST(NodeStore, ReceivedMessagesAreKeptOnceAndAcknowledgedWhenJournaled) {
    Network net;
    StoreDir dir;
    TestNode& a = net.add(dir.settings());
    BarePeer& m = net.add_bare();
    net.connect(a, m);
    struct Case {
        std::string payload;
        std::size_t shown_after;
    };
    const Case cases[] = {
        {chat_payload("m1", "first"), 1},
        {chat_payload("m1", "first"), 1},  // the same id again
        {chat_payload("m2", "second"), 2},
        {"plain text", 3},
        {"plain text", 4},  // no id: another message
    };
    for (const auto& c : cases) {
        net.send_and_wait_for_ack(m, a, c.payload);
        // Acknowledged means journaled. Shown once committed, a copy not at
        // all: the history read below is answered after that commit.
        EXPECT_GT(fs::file_size(dir.path / "orvi.journal"), 0u);
        auto history = net.run(a.node->history(m.id(), std::nullopt, 100));
        EXPECT_EQ(a.count<node_event::DirectMessage>(), c.shown_after) << c.payload;
        ASSERT_TRUE(history && *history);
        EXPECT_EQ((*history)->size(), c.shown_after) << c.payload;
    }
    const auto dms = a.events_of<node_event::DirectMessage>();
    EXPECT_EQ(dms[0].id, "m1");
    EXPECT_EQ(dms[1].id, "m2");
    EXPECT_NE(dms[2].id, dms[3].id);
}

TEST(NodeStore, ARestartFindsHistoryOutboxPeersAndNames) {
    Network net;
    StoreDir dir;
    TestNode& b = net.add();
    b.node->register_name("bob");
    BarePeer& away = net.add_bare();
    bool accepting = false;
    refuse_while(away, accepting);

    std::string pending_id;
    {
        TestNode& a = net.add(dir.settings());
        a.node->register_name("alice");
        net.connect(a, b);
        net.connect(a, away);
        ASSERT_EQ(net.resolve(a, "bob"), b.peer());
        a.node->send_text(b.peer(), "hello bob");
        ASSERT_TRUE(net.run_until([&] { return b.direct_messages_from(a, "hello bob") == 1; }));
        b.node->send_text(a.peer(), "hello back");
        ASSERT_TRUE(net.run_until([&] { return a.count<node_event::DirectMessage>() == 1; }));
        pending_id = a.node->send_text(away.peer(), "later");
        ASSERT_TRUE(net.run_until([&] { return !states_of(a, pending_id).empty(); }));
        // b's addresses are stored once Identify told them.
        net.run_until([] { return false; }, std::chrono::milliseconds(200));
        a.node->stop();
    }

    accepting = true;
    TestNode& again = net.add(dir.settings());
    // Dialled at start: b and the peer that was away.
    ASSERT_TRUE(net.run_until([&] { return again.reports_connected(b.id()); }));
    EXPECT_EQ(again.node->register_stored_names(), std::vector<std::string>{"alice"});
    EXPECT_TRUE(again.node->is_own_name("alice"));
    ASSERT_NE(again.node->names().get("bob"), nullptr);
    EXPECT_EQ(again.node->names().get("bob")->peer_id, b.id());
    EXPECT_EQ(again.node->labels().short_label(b.id()), "bob.orvi");

    auto history = net.run(again.node->history(b.id(), std::nullopt, 10));
    ASSERT_TRUE(history && *history);
    ASSERT_EQ((*history)->size(), 2u);
    EXPECT_EQ((*history)->at(0).text, "hello back");
    EXPECT_EQ((*history)->at(1).text, "hello bob");
    EXPECT_TRUE((*history)->at(1).outgoing);

    // The outbox came back and is delivered.
    ASSERT_TRUE(net.run_until([&] { return away.payloads() == std::vector<std::string>{"later"}; }));
    ASSERT_TRUE(net.run_until([&] { return states_of(again, pending_id) ==
                                           std::vector<store::Delivery>{store::Delivery::delivered}; }));
    auto conversations = net.run(again.node->conversations(10));
    ASSERT_TRUE(conversations && *conversations);
    EXPECT_EQ((*conversations)->size(), 2u);
}

}  // namespace
}  // namespace orvi
