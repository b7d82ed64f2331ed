#include "orvi-node/src/event_loop.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvi-node/src/test_support.hpp"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::make_peer;
using testing::TestNode;
using testing::text_of;
namespace ev = core::event;

core::DirectMessage dm_with(std::string_view payload) {
    core::DirectMessage m;
    m.from = "ignored";
    m.payload = bytes_of(payload);
    return m;
}

// A browser connection attached to the node's web state.
struct Client {
    Receiver<std::string> rx;
    explicit Client(TestNode& node) {
        auto q = make_queue<std::string>(web::kClientQueueCapacity);
        rx = std::move(q.second);
        EXPECT_TRUE(p2p::testing::run_task([&](p2p::Executor) -> p2p::Task<void> {
            auto w = co_await node.state.web->write();
            w->clients.push_back(std::move(q.first));
        }));
    }
    // A look at the web state (the test runs on one thread; nothing else
    // uses the state meanwhile).
    static const web::WebState* peek(TestNode& node) {
        const web::WebState* out = nullptr;
        EXPECT_TRUE(p2p::testing::run_task([&](p2p::Executor) -> p2p::Task<void> {
            auto r = co_await node.state.web->read();
            out = &*r;
        }));
        return out;
    }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        bool ended = false;
        while (auto t = rx.try_receive(ended)) out.push_back(std::move(*t));
        return out;
    }
};

// Events built outside coroutine bodies (GCC 12 mishandles braced
// temporaries inside them).
core::NetworkEvent connected(const p2p::PeerId& p) { return ev::PeerConnected{p}; }
core::NetworkEvent disconnected(const p2p::PeerId& p) { return ev::PeerDisconnected{p}; }

std::vector<std::pair<p2p::PeerId, std::string>> sent_dms(TestNode& node) {
    std::vector<std::pair<p2p::PeerId, std::string>> out;
    for (auto& c : node.take_commands()) {
        auto& dm = std::get<core::command::SendDirectMessage>(c);
        out.emplace_back(dm.peer, text_of(dm.message.payload));
    }
    return out;
}

TEST(EventLoop, PeerConnectedAndDisconnected) {
    TestNode node;
    Client browser(node);
    const auto a = make_peer();
    const std::string pa = a.to_base58();
    node.event(ev::PeerConnected{a});
    node.event(ev::PeerConnected{a});  // again: printed again, no second entry
    EXPECT_EQ(node.take_output(), "  [+] Peer connected: " + pa.substr(0, 12) + "\n" +
                                      "  [+] Peer connected: " + pa.substr(0, 12) + "\n");
    EXPECT_EQ(node.state.connected_peers, std::vector<std::string>{pa});
    EXPECT_EQ(node.state.trust.peer_connections, 2u);
    EXPECT_EQ(Client::peek(node)->peers, std::vector<std::string>{pa});
    const std::string discovered =
        R"({"display":")" + pa.substr(0, 12) + R"(","peer_id":")" + pa + R"(","type":"peer_discovered"})";
    EXPECT_EQ(browser.take(), (std::vector<std::string>{discovered, discovered}));

    node.state.peer_names.set(pa, "alice.orvi");
    node.event(ev::PeerDisconnected{a});
    EXPECT_EQ(node.take_output(), "  [-] Peer disconnected: alice.orvi\n");
    EXPECT_TRUE(node.state.connected_peers.empty());
    EXPECT_TRUE(Client::peek(node)->peers.empty());
    EXPECT_EQ(browser.take(), std::vector<std::string>{R"({"peer_id":")" + pa +
                                                       R"(","type":"peer_disconnected"})"});
}

TEST(EventLoop, PersonalMessagesAreShownInABox) {
    struct Case {
        std::string payload;
        std::string shown;
    };
    const Case cases[] = {
        {"hello there", "hello there"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {R"({"type":"other","text":"x"})", R"({"type":"other","text":"x"})"},
        {R"({"id":"1","sender":"s","content":{"Text":"from chat"},"timestamp":"2024-01-01T00:00:00Z","signature":[]})",
         "from chat"},
        {R"({"id":"1","sender":"s","content":{"File":{"name":"a","size":1,"hash":"h"}},"timestamp":"2024-01-01T00:00:00Z","signature":[]})",
         "<file>"},
    };
    for (const auto& c : cases) {
        TestNode node;
        Client browser(node);
        const auto a = make_peer();
        const std::string label = a.to_base58().substr(0, 12);
        node.event(ev::DirectMessageReceived{a, dm_with(c.payload)});
        EXPECT_EQ(node.take_output(), "\n  ┌── Message from " + label + " ──\n  │ " + c.shown +
                                          "\n  └────────────────────────────────\n\n");
        nlohmann::json expected;
        expected["type"] = "dm_received";
        expected["from"] = a.to_base58();
        expected["from_name"] = label;
        expected["text"] = c.shown;
        EXPECT_EQ(browser.take(), std::vector<std::string>{expected.dump()});
        EXPECT_TRUE(node.take_commands().empty());  // the network task acknowledges
    }
}

TEST(EventLoop, RoomMessagesAreShownRelayedAndNotifiedOnce) {
    TestNode node;
    Client browser(node);
    const auto a = make_peer();
    const auto b = make_peer();
    const auto c = make_peer();
    for (const auto& p : {a, b, c}) node.event(ev::PeerConnected{p});
    node.state.connected_peers.push_back(node.state.my_peer_id);  // never relayed to ourselves
    node.state.connected_peers.push_back("not a peer id");        // skipped
    node.take_output();
    browser.take();

    const std::string pa = a.to_base58();
    node.event(ev::DirectMessageReceived{a, dm_with(R"({"type":"room_msg"})")});
    const std::string label = pa.substr(0, 12);
    EXPECT_EQ(node.take_output(), "  [#global] " + label + ": \n");
    EXPECT_EQ(browser.take(), std::vector<std::string>{R"({"room":"global","sender":")" + pa +
                                                       R"(","sender_name":")" + label +
                                                       R"(","text":"","type":"room_message"})"});
    const std::string relay = R"({"room":"global","sender":")" + pa + R"(","sender_name":")" +
                              label + R"(","text":"","type":"room_msg"})";
    EXPECT_EQ(sent_dms(node), (std::vector<std::pair<p2p::PeerId, std::string>>{{b, relay},
                                                                                 {c, relay}}));

    // The same message coming back over another path is dropped.
    node.event(ev::DirectMessageReceived{
        b, dm_with(R"({"type":"room_msg","room":"global","sender":"x","sender_name":")" + label +
                   R"(","text":""})")});
    EXPECT_EQ(node.take_output(), "");
    EXPECT_TRUE(browser.take().empty());
    EXPECT_TRUE(node.take_commands().empty());

    // A named sender in another room is a different message.
    node.event(ev::DirectMessageReceived{
        b, dm_with(R"({"type":"room_msg","room":"dev","sender_name":"bob","text":"hi \u00e9"})")});
    EXPECT_EQ(node.take_output(), "  [#dev] bob: hi é\n");
    EXPECT_EQ(sent_dms(node).size(), 2u);  // to a and c
    // A room message this node wrote itself (marked by the web side) is not
    // shown again when a copy comes back.
    Client::peek(node)->seen_rooms->first_sighting("global", "me", "my own words");
    node.event(ev::DirectMessageReceived{
        c, dm_with(R"({"type":"room_msg","sender_name":"me","text":"my own words"})")});
    EXPECT_EQ(node.take_output(), "");
    EXPECT_TRUE(node.take_commands().empty());
    // An empty sender_name falls back to the transport sender's label.
    node.event(ev::DirectMessageReceived{
        c, dm_with(R"({"type":"room_msg","sender_name":"","text":"yo"})")});
    EXPECT_EQ(node.take_output(), "  [#global] " + c.to_base58().substr(0, 12) + ": yo\n");
}

TEST(EventLoop, ResponsesCompleteOnlyTheFetchTheyAnswer) {
    TestNode node;
    auto first = web::make_oneshot<web::ContentResult>();
    auto second = web::make_oneshot<web::ContentResult>();
    core::RequestTag tag1 = 0;
    core::RequestTag tag2 = 0;
    EXPECT_TRUE(p2p::testing::run_task([&](p2p::Executor) -> p2p::Task<void> {
        auto w = co_await node.state.web->write();
        tag1 = w->add_pending_content(web::WebState::content_key("alice", "index.html"),
                                      std::move(first.first));
        tag2 = w->add_pending_content(web::WebState::content_key("alice", "index.html"),
                                      std::move(second.first));
    }));
    EXPECT_NE(tag1, tag2);
    const auto a = make_peer();

    // An acknowledgement (no tag) and an answer with an unknown tag complete nothing.
    node.event(ev::ResponseReceived{a, core::DirectMessageResponse{true, {}, "", 200}, std::nullopt});
    node.event(ev::ResponseReceived{a, core::DirectMessageResponse{true, {}, "", 200}, tag2 + 100});
    EXPECT_EQ(Client::peek(node)->pending_content.size(), 2u);

    node.event(ev::ResponseReceived{
        a, core::DirectMessageResponse{true, bytes_of("<p>2</p>"), "text/html", 200}, tag2});
    EXPECT_EQ(Client::peek(node)->pending_content.size(), 1u);
    EXPECT_EQ(node.take_output(), "");

    EXPECT_TRUE(p2p::testing::run_task([&](p2p::Executor) -> p2p::Task<void> {
        auto got = co_await second.second.receive(5s);
        EXPECT_TRUE(got);
        if (got) {
            EXPECT_EQ(got->content_type, "text/html");
            EXPECT_EQ(text_of(got->data), "<p>2</p>");
            EXPECT_EQ(got->status, 200);
        }
        // The other fetch is still waiting.
        auto none = co_await first.second.receive(20ms);
        EXPECT_FALSE(none);
    }));
}

TEST(EventLoop, GossipMessages) {
    struct Case {
        std::string data;
        bool with_source;
        std::string shown;   // empty: dropped
        std::string notice_sender;
    };
    const auto src = make_peer();
    const std::string ps = src.to_base58();
    const Case cases[] = {
        {R"({"sender_name":"bob","text":"hi","room":"lobby"})", false, "  [#Lobby] bob: hi\n", ""},
        {R"({"sender":")" + ps + R"(","text":"hey"})", true, "  [#Lobby] " + ps.substr(0, 12) + ": hey\n", ps},
        {R"({"sender":"someone else","text":"hey"})", true, "", ""},
        {R"({"sender":"someone else","text":"hey"})", false, "  [#Lobby] someone else: hey\n", "someone else"},
        {R"({"sender":"ééééééééééééé","text":"x"})", false, "  [#Lobby] éééééééééééé: x\n", "ééééééééééééé"},
        {R"({"text":""})", false, "", ""},
        {R"({"text":"t"})", false, "  [#Lobby] unknown: t\n", ""},
        {"not json", false, "", ""},
    };
    for (const auto& c : cases) {
        TestNode node;
        Client browser(node);
        std::optional<p2p::PeerId> source;
        if (c.with_source) source = src;
        node.event(ev::GossipMessage{source, "orvi/chat/room/Lobby", bytes_of(c.data)});
        EXPECT_EQ(node.take_output(), c.shown) << c.data;
        auto notices = browser.take();
        if (c.shown.empty()) {
            EXPECT_TRUE(notices.empty()) << c.data;
        } else {
            ASSERT_EQ(notices.size(), 1u) << c.data;
            auto j = nlohmann::json::parse(notices[0]);
            EXPECT_EQ(j["sender"], c.notice_sender) << c.data;
            EXPECT_EQ(j["type"], "room_message");
        }
    }
}

TEST(EventLoop, RecordFoundShowsCachesAndSendsTheWaitingMessage) {
    TestNode node;
    const auto bob = make_peer();
    const std::string pb = bob.to_base58();
    node.line("/msg bob hello bob");
    node.take_output();
    node.take_commands();

    auto record = core::NameRecord::create("bob", pb);
    node.event(ev::RecordFound{{}, *core::NameRecord::to_bytes(record)});
    EXPECT_EQ(node.take_output(),
              "\n"
              "  ╔══════════════════════════════════════╗\n"
              "  ║  Name Resolved                       ║\n"
              "  ║  bob       .orvi  →  " + pb.substr(0, 16) + "...  ║\n"
              "  ╚══════════════════════════════════════╝\n"
              "\n"
              "  [sent to bob.orvi]: hello bob\n");
    EXPECT_EQ(sent_dms(node), (std::vector<std::pair<p2p::PeerId, std::string>>{{bob, "hello bob"}}));
    EXPECT_TRUE(node.state.pending_messages.empty());
    EXPECT_EQ(node.state.peer_names.short_label(pb), "bob.orvi");
    EXPECT_EQ(Client::peek(node)->resolved_names.at("bob"), pb);
    ASSERT_NE(node.state.names.get("bob"), nullptr);

    // Again: the box, and nothing to send.
    node.event(ev::RecordFound{{}, *core::NameRecord::to_bytes(record)});
    EXPECT_EQ(node.take_output().find("[sent to"), std::string::npos);
    EXPECT_TRUE(node.take_commands().empty());
}

TEST(EventLoop, RecordsFromTheNetworkAreNotTrustedToBeTidy) {
    TestNode node;
    // Undecodable: ignored.
    node.event(ev::RecordFound{{}, bytes_of("{nope")});
    EXPECT_EQ(node.take_output(), "");

    // A long non-ASCII name and a short peer ID text that is no peer ID: the
    // box is cut at character boundaries and the waiting message is dropped.
    node.line("/msg ééééééééééé hi");
    node.take_output();
    node.take_commands();
    auto record = core::NameRecord::create("ééééééééééé", "short");
    node.event(ev::RecordFound{{}, *core::NameRecord::to_bytes(record)});
    EXPECT_EQ(node.take_output(),
              "\n"
              "  ╔══════════════════════════════════════╗\n"
              "  ║  Name Resolved                       ║\n"
              "  ║  ééééééééééé.orvi  →  short...  ║\n"
              "  ╚══════════════════════════════════════╝\n"
              "\n");
    EXPECT_TRUE(node.take_commands().empty());
    EXPECT_TRUE(node.state.pending_messages.empty());

    auto narrow = core::NameRecord::create("é", "€€€€€€€€€€€€€€€€€€");
    node.event(ev::RecordFound{{}, *core::NameRecord::to_bytes(narrow)});
    EXPECT_NE(node.take_output().find("  ║  é" + std::string(9, ' ') + ".orvi  →  €€€€€€€€€€€€€€€€...  ║\n"),
              std::string::npos);
}

// The loop takes both sources to their end, and a closed source does not
// stop the other one.
TEST(EventLoop, MainLoopServesBothSourcesUntilBothEnd) {
    TestNode node;
    const auto a = make_peer();
    LoopEnd end = LoopEnd::quit;
    EXPECT_TRUE(p2p::testing::run_task([&](p2p::Executor ex) -> p2p::Task<void> {
        auto events = make_queue<core::NetworkEvent>(core::kNetworkQueueCapacity);
        auto lines = make_queue<std::string>(32);
        (void)co_await lines.first.send("/peers");
        lines.first = Sender<std::string>();  // standard input ended
        auto feeder = [tx = std::move(events.first), a]() mutable -> p2p::Task<void> {
            co_await p2p::testing::sleep_for(50ms);
            (void)co_await tx.send(connected(a));
            co_await p2p::testing::sleep_for(50ms);
            (void)co_await tx.send(disconnected(a));
        };
        p2p::asio::co_spawn(ex, std::move(feeder), p2p::asio::detached);
        end = co_await run_main_loop(node.state, events.second, lines.second);
    }));
    EXPECT_EQ(end, LoopEnd::inputs_closed);
    const std::string label = a.to_base58().substr(0, 12);
    EXPECT_EQ(node.take_output(), "  No peers connected.\n  [+] Peer connected: " + label +
                                      "\n  [-] Peer disconnected: " + label + "\n");
}

TEST(EventLoop, MainLoopEndsOnQuitWithEventsStillComing) {
    TestNode node;
    LoopEnd end = LoopEnd::inputs_closed;
    EXPECT_TRUE(p2p::testing::run_task([&](p2p::Executor) -> p2p::Task<void> {
        auto events = make_queue<core::NetworkEvent>(core::kNetworkQueueCapacity);
        auto lines = make_queue<std::string>(32);
        for (int i = 0; i < 50; ++i) (void)co_await events.first.send(connected(make_peer()));
        (void)co_await lines.first.send("/trust");
        (void)co_await lines.first.send("/quit");
        end = co_await run_main_loop(node.state, events.second, lines.second);
        // Random choice between the sources: the console was not starved
        // until every event was handled.
        EXPECT_LT(node.state.trust.peer_connections, 50u);
    }));
    EXPECT_EQ(end, LoopEnd::quit);
    EXPECT_NE(node.take_output().find("  Goodbye.\n"), std::string::npos);
}

}  // namespace
}  // namespace orvi
