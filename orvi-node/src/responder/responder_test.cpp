// The auto-reply responder on a real node: bare peers send it personal and
// room messages and show the replies as they come over the wire.
#include "orvi-node/src/responder/responder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "orvi-node/src/responder/reply_gate.hpp"
#include "orvi-node/src/test_support.hpp"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using testing::BarePeer;
using testing::Network;
using testing::TestNode;

std::string room_payload(std::string_view name, std::string_view text) {
    nlohmann::json j;
    j["type"] = "room_msg";
    j["room"] = "dev";
    j["sender_name"] = std::string(name);
    j["text"] = std::string(text);
    return j.dump();
}

// A node with a responder (printing into the node's console output) and
// two bare peers connected to it.
struct Answering {
    Network net;
    TestNode& a = net.add();
    BarePeer& m = net.add_bare();
    BarePeer& r = net.add_bare();
    Responder responder;

    explicit Answering(std::optional<std::string> auto_reply, LlmSettings llm = {})
        : responder(a.node, ResponderSettings{std::move(auto_reply), std::move(llm)},
                    [this](std::string_view text) { a.output += text; }) {
        net.connect(a, m);
        net.connect(a, r);
        a.take_output();
    }
    std::string room_reply(std::string_view name, std::string_view text) const {
        return R"({"room":"dev","sender":")" + a.id() + R"(","sender_name":")" + std::string(name) +
               R"(","text":")" + std::string(text) + R"(","type":"room_msg"})";
    }
};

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
    Answering x(std::nullopt);
    x.net.send_and_wait_for_ack(x.m, x.a, "hello");
    EXPECT_TRUE(x.net.drain(x.a, x.m).empty());
    // r's room message is relayed to m; nothing goes back to r.
    x.net.send_and_wait_for_ack(x.r, x.a, room_payload("x", "hi"));
    EXPECT_TRUE(x.net.drain(x.a, x.r).empty());
    EXPECT_EQ(x.net.drain(x.a, x.m).size(), 1u);
    EXPECT_EQ(x.a.output.find("auto-reply"), std::string::npos);
}

TEST(Responder, FixedReplyToPersonalAndRoomMessages) {
    for (const std::string reply : {"thanks", ""}) {
        Answering x(reply);
        x.net.send_and_wait_for_ack(x.m, x.a, "hello");
        EXPECT_EQ(x.net.drain(x.a, x.m), std::vector<std::string>{reply});
        EXPECT_TRUE(x.a.take_output().ends_with("  [auto-reply sent to " + x.m.id().substr(0, 12) + "]: " + reply +
                                                "\n"));

        // A room message is answered in its room, to its sender only, under
        // "server" while the node has no name; no console line.
        x.net.send_and_wait_for_ack(x.r, x.a, room_payload("bob", "hi all"));
        EXPECT_EQ(x.net.drain(x.a, x.r), std::vector<std::string>{x.room_reply("server", reply)});
        EXPECT_EQ(x.net.drain(x.a, x.m), std::vector<std::string>{R"({"room":"dev","sender":")" + x.r.id() +
                                                                  R"(","sender_name":"bob","text":"hi all","type":"room_msg"})"});
        EXPECT_EQ(x.a.take_output().find("auto-reply"), std::string::npos);
    }
}

TEST(Responder, RoomReplyCarriesTheOwnName) {
    Answering x("thanks");
    x.a.node->register_name("alice");
    x.net.send_and_wait_for_ack(x.r, x.a, room_payload("bob", "hi"));
    EXPECT_EQ(x.net.drain(x.a, x.r), std::vector<std::string>{x.room_reply("alice", "thanks")});
}

TEST(Responder, PeerThatWasJustAnsweredGetsNoSecondReply) {
    Answering x("thanks");
    x.net.send_and_wait_for_ack(x.m, x.a, "one");
    x.net.send_and_wait_for_ack(x.m, x.a, "two");
    x.net.send_and_wait_for_ack(x.m, x.a, room_payload("m", "three"));
    EXPECT_EQ(x.net.drain(x.a, x.m), std::vector<std::string>{"thanks"});
    // Another peer is answered.
    x.net.send_and_wait_for_ack(x.r, x.a, "hi");
    auto to_r = x.net.drain(x.a, x.r);
    EXPECT_EQ(std::count(to_r.begin(), to_r.end(), "thanks"), 1);
}

TEST(Responder, OwnRoomReplyComingBackIsNotAnswered) {
    Answering x("thanks");
    x.net.send_and_wait_for_ack(x.m, x.a, room_payload("bob", "hi"));
    EXPECT_EQ(x.net.drain(x.a, x.m), std::vector<std::string>{x.room_reply("server", "thanks")});
    x.net.drain(x.a, x.r);
    x.a.take_output();
    // A ring brings the reply back from another peer: not shown, not
    // answered, not relayed.
    x.net.send_and_wait_for_ack(x.r, x.a, room_payload("server", "thanks"));
    EXPECT_TRUE(x.net.drain(x.a, x.r).empty());
    EXPECT_TRUE(x.net.drain(x.a, x.m).empty());
    EXPECT_EQ(x.a.take_output(), "");
}

TEST(Responder, LanguageModelWithoutKeysAnswersWithoutARequest) {
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("GEMINI_API_KEY");
    LlmSettings llm;
    // A curl that could be found would show up as a request; none may run.
    llm.openai_url = "http://127.0.0.1:1";
    Answering x("__LLM__", llm);
    x.net.send_and_wait_for_ack(x.m, x.a, "hello");
    EXPECT_EQ(x.net.drain(x.a, x.m), std::vector<std::string>{"Hey! Welcome to the ORVI network!"});
    EXPECT_TRUE(x.a.take_output().ends_with("]: Hey! Welcome to the ORVI network!\n"));
}

// The responder leaves the node alone once it is gone.
TEST(Responder, GoneResponderAnswersNothing) {
    Network net;
    TestNode& a = net.add();
    BarePeer& m = net.add_bare();
    net.connect(a, m);
    {
        Responder gone(a.node, ResponderSettings{"thanks", {}}, [](std::string_view) {});
    }
    net.send_and_wait_for_ack(m, a, "hello");
    EXPECT_TRUE(net.drain(a, m).empty());
}

}  // namespace
}  // namespace orvi
