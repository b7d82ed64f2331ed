// What a node reports and does when real peers connect and send: its
// events, the lines its console prints and the notices its browsers get.
// Bare peers (the p2p parts without a node) send what a node never would
// and show what a node puts on the wire.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvi-node/src/node/node.hpp"
#include "orvi-node/src/test_support.hpp"
#include "orvi-node/src/web/clients.hpp"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using testing::BarePeer;
using testing::bytes_of;
using testing::Network;
using testing::take_all;
using testing::TestNode;
using testing::text_of;

// A browser attached to a node.
struct Browser {
    std::shared_ptr<web::ClientHub> hub;
    web::ClientHub::Client client;
    explicit Browser(const TestNode& n) : hub(std::make_shared<web::ClientHub>(n.node)), client(hub->add()) {}
    // The notices as a node that keeps no history writes them: the reports
    // on this node's own messages (the tests' markers) are left out, and so
    // are the keys that carry a message's id and time.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (const std::string& text : take_all(client.outgoing)) {
            auto j = nlohmann::json::parse(text, nullptr, false);
            if (j.is_object()) {
                const std::string type = j.value("type", "");
                if (type.starts_with("dm_") && type != "dm_received") continue;
                j.erase("id");
                j.erase("time_ms");
                out.push_back(j.dump());
            } else {
                out.push_back(text);
            }
        }
        return out;
    }
};

std::string short_id(const std::string& id) { return id.substr(0, 12); }

std::string discovered_notice(const std::string& peer, const std::string& display) {
    return R"({"display":")" + display + R"(","peer_id":")" + peer + R"(","type":"peer_discovered"})";
}

TEST(NodeEvents, ConnectionsAreReportedPrintedAndNotified) {
    Network net;
    TestNode& a = net.add();
    TestNode& b = net.add();
    Browser browser(a);
    const std::string pb = b.id();
    // Every listener sees the peer set as the event tells it: a client
    // acting on what it shows reaches the peer.
    std::vector<bool> listed;
    auto check = a.node->subscribe([&](const NodeEvent& e) {
        if (const auto* c = std::get_if<node_event::PeerConnected>(&e)) listed.push_back(a.node->is_connected(c->peer));
        if (const auto* d = std::get_if<node_event::PeerDisconnected>(&e)) listed.push_back(a.node->is_connected(d->peer));
    });

    net.connect(a, b);
    EXPECT_EQ(a.count<node_event::PeerConnected>(), 1u);
    EXPECT_EQ(a.take_output(), "  [+] Peer connected: " + short_id(pb) + "\n");
    EXPECT_EQ(browser.take(), std::vector<std::string>{discovered_notice(pb, short_id(pb))});
    EXPECT_EQ(a.node->peers(), std::vector<std::string>{pb});
    EXPECT_TRUE(a.node->is_connected(pb));

    // Once b's name is known, the lines and notices show it.
    b.node->register_name("bob");
    ASSERT_EQ(net.resolve(a, "bob"), b.peer());
    a.take_output();
    browser.take();
    net.disconnect(a, b);
    EXPECT_EQ(a.take_output(), "  [-] Peer disconnected: bob.orvi\n");
    EXPECT_EQ(browser.take(), std::vector<std::string>{R"({"peer_id":")" + pb + R"(","type":"peer_disconnected"})"});
    EXPECT_TRUE(a.node->peers().empty());
    EXPECT_FALSE(a.node->is_connected(pb));

    // Back again: reported again.
    net.connect(a, b);
    EXPECT_EQ(a.count<node_event::PeerConnected>(), 2u);
    EXPECT_EQ(a.take_output(), "  [+] Peer connected: bob.orvi (" + short_id(pb) + ")\n");
    EXPECT_EQ(browser.take(), std::vector<std::string>{discovered_notice(pb, "bob.orvi (" + short_id(pb) + ")")});
    EXPECT_EQ(listed, (std::vector<bool>{true, false, true}));
}

// The peer set follows the swarm's connection counts: a peer stays while
// any of its connections is open, and is reached over the one left.
TEST(NodeEvents, PeerWithTwoConnectionsStaysUntilTheLastCloses) {
    Network net;
    TestNode& a = net.add();
    TestNode& b = net.add();
    a.node->dial(b.addr);
    a.node->dial(b.addr);
    auto conns = [&](TestNode& x, const TestNode& y) { return x.node->swarm().connections_of(y.peer()).size(); };
    ASSERT_TRUE(net.run_until([&] { return conns(a, b) == 2 && conns(b, a) == 2; }));
    EXPECT_EQ(a.count<node_event::PeerConnected>(), 1u);
    EXPECT_EQ(b.count<node_event::PeerConnected>(), 1u);

    // The first connection, the one requests go out on, closes.
    Network::close(a.node->swarm().connections_of(b.peer()).front());
    ASSERT_TRUE(net.run_until([&] { return conns(a, b) == 1 && conns(b, a) == 1; }));
    EXPECT_EQ(a.node->peers(), std::vector<std::string>{b.id()});
    EXPECT_EQ(b.node->peers(), std::vector<std::string>{a.id()});
    EXPECT_EQ(a.count<node_event::PeerDisconnected>(), 0u);
    EXPECT_EQ(b.count<node_event::PeerDisconnected>(), 0u);

    // Still reached: a room message to every peer and a personal one.
    a.node->send_room_message("global", "still here", std::string("alice"));
    a.node->send_text(b.peer(), "and you");
    ASSERT_TRUE(net.run_until([&] {
        return b.count<node_event::RoomMessage>() == 1 && b.direct_messages_from(a, "and you") == 1;
    }));
    const auto room = b.events_of<node_event::RoomMessage>().at(0);
    EXPECT_EQ(room.text, "still here");
    EXPECT_EQ(room.sender_name, "alice");
    EXPECT_EQ(room.relayed_by, a.peer());

    // The last one closes: gone on both sides, once.
    Network::close(a.node->swarm().connections_of(b.peer()).front());
    ASSERT_TRUE(net.run_until([&] { return !a.reports_connected(b.id()) && !b.reports_connected(a.id()); }));
    EXPECT_EQ(a.count<node_event::PeerDisconnected>(), 1u);
    EXPECT_EQ(b.count<node_event::PeerDisconnected>(), 1u);
    EXPECT_TRUE(a.node->peers().empty());
}

// A personal message is shown in a box under the sender's label, notified
// to the browsers and acknowledged; one that is not a direct message at
// all is refused and shows nothing.
TEST(NodeEvents, PersonalMessagesAreShownNotifiedAndAcknowledged) {
    Network net;
    TestNode& a = net.add();
    BarePeer& m = net.add_bare();
    Browser browser(a);
    net.connect(a, m);
    a.take_output();
    browser.take();

    auto refused = net.run(m.dm->request(a.peer(), bytes_of("not cbor")));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_EQ(a.take_output(), "");
    EXPECT_TRUE(browser.take().empty());

    struct Case {
        std::string payload;
        std::string shown;
    };
    const Case cases[] = {
        {"hello there", "hello there"},
        {"", ""},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {R"({"type":"other","text":"x"})", R"({"type":"other","text":"x"})"},
        {R"({"id":"1","sender":"s","content":{"Text":"from chat"},"timestamp":"2024-01-01T00:00:00Z","signature":[]})",
         "from chat"},
        {R"({"id":"1","sender":"s","content":{"File":{"name":"a","size":1,"hash":"h"}},"timestamp":"2024-01-01T00:00:00Z","signature":[]})",
         "<file>"},
    };
    const std::string label = short_id(m.id());
    for (const auto& c : cases) {
        a.events.clear();
        net.send_and_wait_for_ack(m, a, c.payload);
        // Reported before the acknowledgement went out.
        const auto dms = a.events_of<node_event::DirectMessage>();
        ASSERT_EQ(dms.size(), 1u) << c.payload;
        EXPECT_EQ(dms[0].peer, m.peer());
        EXPECT_EQ(dms[0].label, label);
        EXPECT_EQ(dms[0].text, c.shown);
        EXPECT_EQ(a.take_output(), "\n  ┌── Message from " + label + " ──\n  │ " + c.shown +
                                       "\n  └────────────────────────────────\n\n");
        nlohmann::json expected;
        expected["type"] = "dm_received";
        expected["from"] = m.id();
        expected["from_name"] = label;
        expected["text"] = c.shown;
        EXPECT_EQ(browser.take(), std::vector<std::string>{expected.dump()});
    }
}

// Room messages that come as direct messages: shown and notified once,
// relayed to every other peer under the name shown, never back to where
// they came from; copies arriving over another path are dropped, and so
// are copies of the node's own messages.
TEST(NodeEvents, RoomMessagesAreShownRelayedOnceAndCopiesDropped) {
    Network net;
    TestNode& a = net.add();
    TestNode& b = net.add();
    BarePeer& m = net.add_bare();
    BarePeer& r = net.add_bare();
    Browser browser(a);
    net.connect(a, m);
    net.connect(a, r);
    net.connect(a, b);
    a.take_output();
    browser.take();
    const std::string pm = m.id();
    const std::string label = short_id(pm);

    net.send_and_wait_for_ack(m, a, R"({"type":"room_msg"})");
    EXPECT_EQ(a.take_output(), "  [#global] " + label + ": \n");
    EXPECT_EQ(browser.take(), std::vector<std::string>{R"({"room":"global","sender":")" + pm +
                                                       R"(","sender_name":")" + label +
                                                       R"(","text":"","type":"room_message"})"});
    const std::string relay = R"({"room":"global","sender":")" + pm + R"(","sender_name":")" + label +
                              R"(","text":"","type":"room_msg"})";
    EXPECT_EQ(net.drain(a, r), std::vector<std::string>{relay});
    EXPECT_TRUE(net.drain(a, m).empty());  // not back to where it came from
    // A node it is relayed to shows it as from the relaying peer.
    ASSERT_TRUE(net.run_until([&] { return b.count<node_event::RoomMessage>() == 1; }));
    const auto at_b = b.events_of<node_event::RoomMessage>().at(0);
    EXPECT_EQ(at_b.room, "global");
    EXPECT_EQ(at_b.sender, a.id());
    EXPECT_EQ(at_b.sender_name, label);
    EXPECT_EQ(at_b.relayed_by, a.peer());

    // The same message over another path, under another "sender": dropped.
    net.send_and_wait_for_ack(r, a,
                          R"({"type":"room_msg","room":"global","sender":"x","sender_name":")" + label +
                              R"(","text":""})");
    EXPECT_EQ(a.take_output(), "");
    EXPECT_TRUE(browser.take().empty());
    EXPECT_TRUE(net.drain(a, m).empty());

    // A named sender in another room is another message.
    net.send_and_wait_for_ack(r, a, R"({"type":"room_msg","room":"dev","sender_name":"bob","text":"hi \u00e9"})");
    EXPECT_EQ(a.take_output(), "  [#dev] bob: hi é\n");
    EXPECT_EQ(net.drain(a, m), std::vector<std::string>{R"({"room":"dev","sender":")" + r.id() +
                                                         R"(","sender_name":"bob","text":"hi é","type":"room_msg"})"});
    EXPECT_TRUE(net.drain(a, r).empty());
    // An empty name falls back to the sender's label.
    net.send_and_wait_for_ack(m, a, R"({"type":"room_msg","sender_name":"","text":"yo"})");
    EXPECT_EQ(a.take_output(), "  [#global] " + label + ": yo\n");

    // The node's own message goes to every peer; its copy coming back is
    // not shown again, named or not.
    browser.take();
    net.drain(a, m);
    net.drain(a, r);
    a.node->send_room_message("global", "my own words", std::string("me"));
    a.node->send_room_message("global", "unnamed words", std::nullopt);
    const std::vector<std::string> own = {
        R"({"room":"global","sender":")" + a.id() + R"(","sender_name":"me","text":"my own words","type":"room_msg"})",
        R"({"room":"global","sender":")" + a.id() + R"(","sender_name":null,"text":"unnamed words","type":"room_msg"})",
    };
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(net.drain(a, m)), sorted(own));
    EXPECT_EQ(sorted(net.drain(a, r)), sorted(own));
    net.send_and_wait_for_ack(r, a, R"({"type":"room_msg","sender_name":"me","text":"my own words"})");
    net.send_and_wait_for_ack(r, a,
                          R"({"type":"room_msg","sender_name":")" + short_id(a.id()) + R"(","text":"unnamed words"})");
    EXPECT_EQ(a.take_output(), "");
    EXPECT_TRUE(browser.take().empty());
    EXPECT_TRUE(net.drain(a, m).empty());

    // Sent to one peer only.
    a.node->send_room_message("dev", "just you", std::string("me"), r.peer());
    EXPECT_EQ(net.drain(a, r).size(), 1u);
    EXPECT_TRUE(net.drain(a, m).empty());
}

// Three nodes in a ring: b's message goes to a alone, a relays it to c, c
// relays it on to b, whose own message it is. Each shows it at most once.
TEST(NodeEvents, RoomMessageAroundARingIsShownOnceEach) {
    Network net;
    TestNode& a = net.add();
    TestNode& b = net.add();
    TestNode& c = net.add();
    net.connect(a, b);
    net.connect(b, c);
    net.connect(c, a);
    a.take_output();

    b.node->send_room_message("global", "round we go", std::string("bob"), a.peer());
    ASSERT_TRUE(net.run_until([&] { return c.count<node_event::RoomMessage>() == 1; }));
    // c relayed before it reported; a message c sends after it reaches b
    // after the copy.
    c.node->send_text(b.peer(), "after the copy");
    ASSERT_TRUE(net.run_until([&] { return b.direct_messages_from(c, "after the copy") == 1; }));
    EXPECT_EQ(a.count<node_event::RoomMessage>(), 1u);
    EXPECT_EQ(b.count<node_event::RoomMessage>(), 0u);
    EXPECT_EQ(c.count<node_event::RoomMessage>(), 1u);
    EXPECT_EQ(a.take_output(), "  [#global] bob: round we go\n");
    EXPECT_EQ(c.events_of<node_event::RoomMessage>().at(0).relayed_by, a.peer());
}

// Gossip on a room's topic: the console shows the topic's room, the
// browsers the message's; a claimed sender must match the author.
TEST(NodeEvents, GossipMessages) {
    Network net;
    TestNode& a = net.add();
    BarePeer& signer = net.add_bare(true);
    BarePeer& anonymous = net.add_bare(false);
    Browser browser(a);
    a.node->join_room("Lobby");
    const std::string topic = "orvi/chat/room/Lobby";
    for (BarePeer* p : {&signer, &anonymous}) {
        net.connect(a, *p);
        ASSERT_TRUE(net.run_until([&] {
            for (const auto& s : p->subscriptions) {
                if (s.peer == a.peer() && s.topic == topic) return true;
            }
            return false;
        }));
    }
    a.take_output();
    browser.take();

    const std::string ps = signer.id();
    struct Case {
        std::string data;
        BarePeer* from;
        std::string shown;  // empty: dropped
        std::string notice_sender;
        std::string notice_room;
    };
    const Case cases[] = {
        {R"({"sender_name":"bob","text":"hi","room":"lobby"})", &anonymous, "  [#Lobby] bob: hi\n", "", "lobby"},
        {R"({"sender":")" + ps + R"(","text":"hey"})", &signer, "  [#Lobby] " + short_id(ps) + ": hey\n", ps,
         "Lobby"},
        {R"({"sender":"someone else","text":"hey"})", &signer, "", "", ""},
        {R"({"sender":"someone else","text":"hey"})", &anonymous, "  [#Lobby] someone else: hey\n", "someone else",
         "Lobby"},
        {R"({"sender":"ééééééééééééé","text":"x"})", &anonymous, "  [#Lobby] éééééééééééé: x\n", "ééééééééééééé",
         "Lobby"},
        {R"({"text":""})", &anonymous, "", "", ""},
        {R"({"text":"t"})", &anonymous, "  [#Lobby] unknown: t\n", "", "Lobby"},
        {"not json", &anonymous, "", "", ""},
    };
    int serial = 0;
    for (const auto& c : cases) {
        a.events.clear();
        ASSERT_TRUE(c.from->gossip->publish(topic, bytes_of(c.data))) << c.data;
        // One publisher's messages arrive in order: once a marker sent
        // after the case is shown, the case has been handled.
        const std::string marker = "marker " + std::to_string(++serial);
        ASSERT_TRUE(c.from->gossip->publish(topic, bytes_of(R"({"text":")" + marker + R"("})")));
        ASSERT_TRUE(net.run_until([&] {
            return a.count<node_event::RoomMessage>([&](const auto& m) { return m.text == marker; }) == 1;
        })) << c.data;
        const std::string marker_line = "  [#Lobby] unknown: " + marker + "\n";
        EXPECT_EQ(a.take_output(), c.shown + marker_line) << c.data;
        auto notices = browser.take();
        ASSERT_EQ(notices.size(), c.shown.empty() ? 1u : 2u) << c.data;
        if (!c.shown.empty()) {
            auto j = nlohmann::json::parse(notices[0]);
            EXPECT_EQ(j["sender"], c.notice_sender) << c.data;
            EXPECT_EQ(j["room"], c.notice_room) << c.data;
            EXPECT_EQ(j["type"], "room_message");
            const auto shown = a.events_of<node_event::RoomMessage>().at(0);
            EXPECT_EQ(shown.console_room, "Lobby");
            EXPECT_FALSE(shown.relayed_by);
        }
    }
}

// A record found for a name is cached, labels its peer and is reported
// once, however many peers hold a copy.
TEST(NodeEvents, FoundRecordIsCachedAndReportedOnce) {
    Network net;
    TestNode& a = net.add();
    TestNode& b = net.add();
    BarePeer& m1 = net.add_bare();
    BarePeer& m2 = net.add_bare();
    Browser browser(a);
    net.connect(a, b);
    net.connect(a, m1);
    net.connect(a, m2);
    b.node->register_name("bob");
    const std::string pb = b.id();
    auto record = core::NameRecord::to_bytes(core::NameRecord::create("bob", pb));
    ASSERT_TRUE(record);
    // Unsigned copies at m1 and m2; a keeps b's signed one in its own store
    // and refuses them.
    net.put_record(m1, a, "bob", *record, true);
    net.put_record(m2, a, "bob", *record, true);
    a.take_output();
    browser.take();

    a.node->start_lookup("bob");
    ASSERT_TRUE(net.run_until([&] { return a.count<node_event::NameResolved>() == 1; }));
    // A lookup started after it asks the same peers and ends after it.
    auto nobody = net.run(a.node->resolve("nobody", 10s));
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(*nobody);
    const auto resolved = a.events_of<node_event::NameResolved>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].name, "bob");
    EXPECT_EQ(resolved[0].peer_id, pb);
    EXPECT_EQ(a.take_output(),
              "\n"
              "  ╔══════════════════════════════════════╗\n"
              "  ║  Name Resolved                       ║\n"
              "  ║  bob       .orvi  →  " + pb.substr(0, 16) + "...  ║\n"
              "  ╚══════════════════════════════════════╝\n"
              "\n"
              "  Verified: signed by its owner\n");
    ASSERT_NE(a.node->names().get("bob"), nullptr);
    EXPECT_EQ(a.node->names().get("bob")->peer_id, pb);
    EXPECT_EQ(a.node->labels().short_label(pb), "bob.orvi");
    EXPECT_FALSE(a.node->is_own_name("bob"));
}

// Records from the network count only for the name they were looked up by
// and only when they name a peer: the rest is ignored, neither cached nor
// reported, and the lookup ends without an owner.
TEST(NodeEvents, RecordsThatDoNotFitTheirNameAreIgnored) {
    Network net;
    TestNode& a = net.add();
    BarePeer& m = net.add_bare();
    net.connect(a, m);
    const std::string pm = m.id();
    auto record_bytes = [](core::NameRecord r) { return *core::NameRecord::to_bytes(r); };
    core::NameRecord shouting = core::NameRecord::create("erin", pm);
    shouting.name = "ERIN";
    struct Case {
        const char* name;
        p2p::Bytes value;
        bool accepted;
    };
    const Case cases[] = {
        {"alice", record_bytes(core::NameRecord::create("mallory", pm)), false},
        {"carol", record_bytes(core::NameRecord::create("carol", "short")), false},
        {"dave", record_bytes(core::NameRecord::create("dave", "")), false},
        {"frank", bytes_of("{nope"), false},
        {"gina", bytes_of(R"({"name":"gina","peer_id":")" + pm + R"("})"), false},
        {"erin", record_bytes(shouting), true},  // the same name in another case
        {"hugo", record_bytes(core::NameRecord::create("hugo", pm)), true},
    };
    // a refuses to keep what does not fit; m keeps all of it and answers.
    for (const auto& c : cases) net.put_record(m, a, c.name, c.value, !c.accepted);
    a.take_output();

    for (const auto& c : cases) {
        a.events.clear();
        auto owner = net.run(a.node->resolve(c.name, 10s));
        ASSERT_TRUE(owner) << c.name;
        if (!c.accepted) {
            EXPECT_FALSE(*owner) << c.name;
            EXPECT_EQ(a.node->names().get(c.name), nullptr) << c.name;
            EXPECT_EQ(a.count<node_event::NameResolved>(), 0u) << c.name;
            EXPECT_EQ(a.take_output(), "") << c.name;
            continue;
        }
        EXPECT_EQ(*owner, m.peer()) << c.name;
        const core::NameRecord* cached = a.node->names().get(c.name);
        ASSERT_NE(cached, nullptr) << c.name;
        EXPECT_EQ(cached->name, c.name);
        EXPECT_EQ(a.count<node_event::NameResolved>(), 1u) << c.name;
    }
    EXPECT_EQ(a.node->names().get("mallory"), nullptr);
}

}  // namespace
}  // namespace orvi
