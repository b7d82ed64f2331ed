#include "orvi-node/src/console/console.hpp"

#include <gtest/gtest.h>

#include "orvi-core/src/names.hpp"
#include "orvi-node/src/test_support.hpp"

namespace orvi {
namespace {

using testing::TestNode;
using testing::text_of;

const char kUsageMsg[] = "  Usage: /msg <name> <message>\n  Example: /msg alice Hello!\n";
const char kUnknown[] = "  Unknown command. Type /help for commands.\n";
const char kGlobal[] = "  (Global chat coming soon. Use /msg <name> <text> for DMs)\n";
const char kInvalidName[] = "  Invalid name. Use 3-32 chars, alphanumeric and hyphens.\n";
const char kHelp[] =
    "  Commands:\n"
    "    /msg <name> <text>    Send message by ORVI name\n"
    "    /dm <peerid> <text>   Send message by Peer ID\n"
    "    /register <name>      Register a ORVI name\n"
    "    /resolve <name>       Look up a ORVI name\n"
    "    /names                Your registered names\n"
    "    /peers                Connected peers\n"
    "    /trust                Your trust score\n"
    "    /quit                 Exit\n";

// Lines whose whole effect is their output: nothing is sent, nothing quits.
TEST(Console, LinesThatOnlyPrint) {
    struct Case {
        const char* line;
        std::string output;
    };
    const Case cases[] = {
        {"", ""},
        {"    ", ""},
        {"\t \u3000", ""},
        {"hello", kGlobal},
        {"  hello /msg", kGlobal},
        {"/MSG alice hi", kUnknown},
        {"/msg\talice hi", kUnknown},
        {"/whatever", kUnknown},
        {"/msg", kUsageMsg},
        {"/msg alice", kUsageMsg},
        {"/msg alice   ", kUsageMsg},  // trimmed before splitting
        {"/dm", "  Usage: /dm <peer_id> <message>\n"},
        {"/dm 12D3KooW", "  Usage: /dm <peer_id> <message>\n"},
        {"/dm notapeer hello", "  Invalid peer ID. Use /msg <name> instead.\n"},
        {"/register", "  Usage: /register <name>\n"},
        {"/register ab", kInvalidName},
        {"/register alice.orvi", kInvalidName},
        {"/register -alice", kInvalidName},
        {"/register  alice", kInvalidName},  // the first argument is empty
        {"/register caf\u00e9", kInvalidName},
        {"/resolve", "  Usage: /resolve <name>\n"},
        {"/names", "  No names registered. Use /register <name>\n"},
        {"/mynames", "  No names registered. Use /register <name>\n"},
        {"/peers", "  No peers connected.\n"},
        {"/help", kHelp},
        {"/?", kHelp},
        {"/trust",
         "  ┌── Trust Score ──────────────────────┐\n"
         "  │  Total:    0.0/100                  │\n"
         "  │  Time:     0.0/40                   │\n"
         "  │  Vouches:  0.0/35                   │\n"
         "  │  Activity: 0.0/25                   │\n"
         "  │  Role:     Newcomer               │\n"
         "  └──────────────────────────────────────┘\n"},
    };
    for (const auto& c : cases) {
        TestNode node;
        EXPECT_FALSE(node.line(c.line)) << c.line;
        EXPECT_EQ(node.take_output(), c.output) << c.line;
        EXPECT_TRUE(node.take_commands().empty()) << c.line;
        EXPECT_TRUE(node.state.pending_messages.empty()) << c.line;
    }
}

TEST(Console, QuitWordsEndTheLoop) {
    for (const char* line : {"/quit", "/exit", "/q", "/q extra words", "  /quit  "}) {
        TestNode node;
        EXPECT_TRUE(node.line(line)) << line;
        EXPECT_EQ(node.take_output(), "  Goodbye.\n");
    }
    TestNode node;
    EXPECT_FALSE(node.line("/quitnow"));
}

TEST(Console, MsgToAnUnresolvedNameWaitsForTheRecord) {
    TestNode node;
    EXPECT_FALSE(node.line("/msg Alice.ORVI hello there"));
    EXPECT_EQ(node.take_output(), "  Resolving alice.orvi...\n");
    auto sent = node.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    const auto* get = std::get_if<core::command::GetRecord>(&sent[0]);
    ASSERT_NE(get, nullptr);
    const auto key = core::NameRecord::dht_key("alice");
    EXPECT_EQ(get->key, p2p::Bytes(key.begin(), key.end()));
    EXPECT_EQ(node.state.pending_messages.at("alice"), "hello there");

    // A second message replaces the first; both ask the network again.
    node.line("/msg alice second  text ");
    EXPECT_EQ(node.state.pending_messages.at("alice"), "second  text");
    EXPECT_EQ(node.take_commands().size(), 1u);
}

TEST(Console, DmSendsToAnyValidPeerId) {
    TestNode node;
    const auto peer = testing::make_peer();
    node.line("/dm " + peer.to_base58() + " hi  there");
    EXPECT_EQ(node.take_output(), "  [sent]: hi  there\n");
    auto sent = node.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    const auto& dm = std::get<core::command::SendDirectMessage>(sent[0]);
    EXPECT_EQ(dm.peer, peer);
    EXPECT_EQ(text_of(dm.message.payload), "hi  there");
    EXPECT_EQ(dm.message.from, node.state.my_peer_id);
    EXPECT_EQ(dm.message.msg_type, "dm");
    EXPECT_TRUE(dm.message.signature.empty());
    EXPECT_GT(dm.message.timestamp, 1700000000);
    EXPECT_FALSE(dm.tag);  // an ordinary message waits for no answer
}

TEST(Console, RegisterPublishesCachesAndPrintsTheBox) {
    TestNode node;
    node.line("/register Alice ignored words");
    EXPECT_EQ(node.take_output(),
              "\n"
              "  ╔══════════════════════════════════════╗\n"
              "  ║  Name Registered!                     ║\n"
              "  ║  alice.orvi is now yours.            ║\n"
              "  ╚══════════════════════════════════════╝\n"
              "\n");
    auto sent = node.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    const auto& put = std::get<core::command::PutRecord>(sent[0]);
    const auto key = core::NameRecord::dht_key("alice");
    EXPECT_EQ(put.key, p2p::Bytes(key.begin(), key.end()));
    auto record = core::NameRecord::from_bytes(put.value);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "alice");
    EXPECT_EQ(record->peer_id, node.state.my_peer_id);

    node.line("/names");
    EXPECT_EQ(node.take_output(), "  Your ORVI names:\n    alice.orvi\n");
    // The cached record answers /resolve at once, without the network.
    node.line("/resolve alice");
    EXPECT_EQ(node.take_output(),
              "  alice.orvi → " + node.state.my_peer_id.substr(0, 20) + "\n");
    EXPECT_TRUE(node.take_commands().empty());

    // Names of 16 characters and more fill the line without padding.
    node.line("/register abcdefghijklmnop");
    EXPECT_NE(node.take_output().find("  ║  abcdefghijklmnop.orvi is now yours. ║\n"),
              std::string::npos);
    node.line("/register abcdefghijklmnopqrstu");
    EXPECT_NE(node.take_output().find("  ║  abcdefghijklmnopqrstu.orvi is now yours. ║\n"),
              std::string::npos);
}

TEST(Console, ResolveAliasesAskTheNetwork) {
    for (const char* word : {"/resolve", "/lookup", "/find"}) {
        TestNode node;
        node.line(std::string(word) + " Bob.orvi");
        EXPECT_EQ(node.take_output(), "  Resolving bob.orvi...\n");
        auto sent = node.take_commands();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<core::command::GetRecord>(sent[0]));
        EXPECT_TRUE(node.state.pending_messages.empty());
    }
}

TEST(Console, CachedRecordsFromTheNetworkAreUsedAsTheyAre) {
    TestNode node;
    // A record whose peer ID is short, not a peer ID, and not ASCII.
    auto record = core::NameRecord::create("odd", "é€x");
    node.state.names.insert(record);
    node.line("/resolve odd");
    EXPECT_EQ(node.take_output(), "  odd.orvi → é€x\n");
    node.line("/msg odd hi");
    EXPECT_EQ(node.take_output(), "");
    EXPECT_TRUE(node.take_commands().empty());

    // A long non-ASCII peer ID text is cut at a character boundary.
    node.state.names.insert(core::NameRecord::create("uni", "ééééééééééééééééééééééé"));
    node.line("/resolve uni");
    EXPECT_EQ(node.take_output(), "  uni.orvi → éééééééééééééééééééé\n");
}

TEST(Console, MsgToACachedNameSendsAtOnce) {
    TestNode node;
    const auto peer = testing::make_peer();
    node.state.names.insert(core::NameRecord::create("bob", peer.to_base58()));
    node.line("/msg bob.orvi hi bob");
    EXPECT_EQ(node.take_output(), "  [sent to bob.orvi]: hi bob\n");
    auto sent = node.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    const auto& dm = std::get<core::command::SendDirectMessage>(sent[0]);
    EXPECT_EQ(dm.peer, peer);
    EXPECT_EQ(text_of(dm.message.payload), "hi bob");
}

TEST(Console, PeersAndTrustFollowTheConnections) {
    TestNode node;
    const auto a = testing::make_peer();
    const auto b = testing::make_peer();
    node.event(core::event::PeerConnected{a});
    node.state.peer_names.set(b.to_base58(), "bob.orvi");
    node.event(core::event::PeerConnected{b});
    node.take_output();
    node.line("/peers");
    EXPECT_EQ(node.take_output(), "  Connected peers (2):\n    " + a.to_base58().substr(0, 12) +
                                      " \n    bob.orvi (" + b.to_base58().substr(0, 12) + ") \n");

    const char* expected[] = {"10.0", "15.8", "20.0"};
    const std::string roles[] = {"Newcomer", "Newcomer", "Member"};
    TestNode fresh;
    for (int i = 0; i < 3; ++i) {
        fresh.event(core::event::PeerConnected{a});
        fresh.take_output();
        fresh.line("/trust");
        const std::string out = fresh.take_output();
        EXPECT_NE(out.find(std::string("  │  Total:    ") + expected[i] + "/100"), std::string::npos)
            << out;
        EXPECT_NE(out.find(std::string("  │  Time:     ") + expected[i] + "/40"), std::string::npos);
        const std::string role_line =
            "  │  Role:     " + roles[i] + std::string(22 - roles[i].size(), ' ') + " │\n";
        EXPECT_NE(out.find(role_line), std::string::npos)
            << out;
    }
}

}  // namespace
}  // namespace orvi
