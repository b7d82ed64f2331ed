#include "orvi-node/src/responder/responder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "orvi-node/src/responder/reply_gate.hpp"
#include "orvi-node/src/test_support.hpp"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::make_peer;
using testing::TestNode;
using testing::text_of;
namespace ev = core::event;

core::NetworkEvent dm_event(const p2p::PeerId& from, std::string_view payload) {
    core::DirectMessage m;
    m.from = "ignored";
    m.payload = bytes_of(payload);
    return ev::DirectMessageReceived{from, std::move(m)};
}

std::string room_payload(std::string_view name, std::string_view text) {
    nlohmann::json j;
    j["type"] = "room_msg";
    j["room"] = "dev";
    j["sender_name"] = std::string(name);
    j["text"] = std::string(text);
    return j.dump();
}

// The direct messages sent since the last call, as (peer, payload).
std::vector<std::pair<std::string, std::string>> sent(TestNode& node) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& c : node.take_commands()) {
        auto& dm = std::get<core::command::SendDirectMessage>(c);
        out.emplace_back(dm.peer.to_base58(), text_of(dm.message.payload));
    }
    return out;
}

TEST(ReplyGate, OneReplyPerPeerUntilTheQuietPeriodHasPassed) {
    ReplyGate gate(5s, 2, 3);
    const auto t0 = ReplyGate::Clock::now();
    EXPECT_TRUE(gate.try_start("a", t0));
    EXPECT_FALSE(gate.try_start("a", t0 + 60s));  // still running
    gate.finish("a", t0 + 1s);
    EXPECT_FALSE(gate.try_start("a", t0 + 5s));
    EXPECT_TRUE(gate.try_start("a", t0 + 6s));
    // Running replies are bounded, and so is the number of peers remembered.
    EXPECT_TRUE(gate.try_start("b", t0 + 6s));
    EXPECT_FALSE(gate.try_start("c", t0 + 6s));
    gate.finish("a", t0 + 6s);
    gate.finish("b", t0 + 6s);
    EXPECT_TRUE(gate.try_start("c", t0 + 7s));
    gate.finish("c", t0 + 7s);
    EXPECT_FALSE(gate.try_start("d", t0 + 7s));  // a, b and c remembered
    EXPECT_TRUE(gate.try_start("d", t0 + 12s));  // a and b forgotten
}

TEST(Responder, OffWithoutTheSetting) {
    TestNode node;
    const auto a = make_peer();
    node.event(dm_event(a, "hello"));
    node.event(dm_event(make_peer(), room_payload("x", "hi")));
    EXPECT_TRUE(sent(node).empty());
}

TEST(Responder, FixedReplyToPersonalAndRoomMessages) {
    for (const std::string reply : {"thanks", ""}) {
        TestNode node;
        node.state.auto_reply = reply;
        const auto a = make_peer();
        const auto b = make_peer();
        node.event(dm_event(a, "hello"));
        EXPECT_EQ(sent(node),
                  (std::vector<std::pair<std::string, std::string>>{{a.to_base58(), reply}}));
        EXPECT_TRUE(node.take_output().ends_with(
            "  [auto-reply sent to " + a.to_base58().substr(0, 12) + "]: " + reply + "\n"));

        node.event(dm_event(b, room_payload("bob", "hi all")));
        const auto replies = sent(node);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].first, b.to_base58());
        EXPECT_EQ(replies[0].second, R"({"room":"dev","sender":")" + node.state.my_peer_id +
                                         R"(","sender_name":"server","text":")" + reply +
                                         R"(","type":"room_msg"})");
        EXPECT_FALSE(node.take_output().find("auto-reply") != std::string::npos);
    }
}

TEST(Responder, RoomReplyCarriesTheOwnName) {
    TestNode node;
    node.state.auto_reply = "thanks";
    node.state.own_name = "Alice";
    node.event(dm_event(make_peer(), room_payload("bob", "hi")));
    const auto replies = sent(node);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(replies[0].second)["sender_name"], "Alice");
}

TEST(Responder, PeerThatWasJustAnsweredGetsNoSecondReply) {
    TestNode node;
    node.state.auto_reply = "thanks";
    const auto a = make_peer();
    node.event(dm_event(a, "one"));
    node.event(dm_event(a, "two"));
    node.event(dm_event(a, room_payload("a", "three")));
    EXPECT_EQ(sent(node).size(), 1u);
    // Another peer is answered.
    node.event(dm_event(make_peer(), "hi"));
    EXPECT_EQ(sent(node).size(), 1u);
}

TEST(Responder, OwnRoomReplyComingBackIsNotAnswered) {
    TestNode node;
    node.state.auto_reply = "thanks";
    const auto a = make_peer();
    const auto c = make_peer();
    node.event(dm_event(a, room_payload("bob", "hi")));
    EXPECT_EQ(sent(node).size(), 1u);
    // A ring brings our reply back from another peer: not shown, not answered.
    node.take_output();
    node.event(dm_event(c, room_payload("server", "thanks")));
    EXPECT_TRUE(sent(node).empty());
    EXPECT_EQ(node.take_output(), "");
}

TEST(Responder, LanguageModelWithoutKeysAnswersWithoutARequest) {
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("GEMINI_API_KEY");
    TestNode node;
    node.state.auto_reply = "__LLM__";
    // A curl that could be found would show up as a request; none may run.
    node.state.llm.openai_url = "http://127.0.0.1:1";
    const auto a = make_peer();
    node.event(dm_event(a, "hello"));
    EXPECT_EQ(sent(node), (std::vector<std::pair<std::string, std::string>>{
                              {a.to_base58(), "Hey! Welcome to the ORVI network!"}}));
    EXPECT_TRUE(node.take_output().ends_with("]: Hey! Welcome to the ORVI network!\n"));
}

}  // namespace
}  // namespace orvi
