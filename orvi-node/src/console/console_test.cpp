// Console lines against real nodes over loopback: what each line prints and
// what reaches the other node.
#include "orvi-node/src/console/console.hpp"

#include <gtest/gtest.h>

#include "orvi-node/src/test_support.hpp"

namespace orvi {
namespace {

using testing::Network;
using testing::TestNode;

const char kUsageMsg[] = "  Usage: /msg <name> <message>\n  Example: /msg alice Hello!\n";
const char kUnknown[] = "  Unknown command. Type /help for commands.\n";
const char kGlobal[] = "  (Global chat coming soon. Use /msg <name> <text> for DMs)\n";
const char kInvalidName[] = "  Invalid name. Use 3-32 chars, alphanumeric and hyphens.\n";
const char kNoNames[] = "  No names registered. Use /register <name>\n";
const char kHelp[] =
    "  Commands:\n"
    "    /msg <name> <text>    Send message by ORVI name\n"
    "    /dm <peerid> <text>   Send message by Peer ID\n"
    "    /register <name>      Register a ORVI name\n"
    "    /resolve <name>       Look up a ORVI name (also /lookup, /find)\n"
    "    /names                Your registered names (also /mynames)\n"
    "    /peers                Connected peers\n"
    "    /history <who> [n]    Past messages: name, peer ID or #room\n"
    "    /trust                Your trust score\n"
    "    /help                 This list (also /?)\n"
    "    /quit                 Exit (also /exit, /q)\n";

// The box of a lookup and the line under it for a record its owner signed.
std::string resolved_box(const std::string& name, const std::string& peer) {
    return name_resolved_box(name, peer) + "  Verified: signed by its owner\n";
}

std::string trust_box(const char* score, const std::string& role) {
    return std::string("  ┌── Trust Score ──────────────────────┐\n") + "  │  Total:    " + score +
           "/100                  │\n" + "  │  Time:     " + score + "/40                   │\n" +
           "  │  Vouches:  0.0/35                   │\n"
           "  │  Activity: 0.0/25                   │\n"
           "  │  Role:     " + role + std::string(22 - role.size(), ' ') + " │\n" +
           "  └──────────────────────────────────────┘\n";
}

// Lines whose whole effect is their output: nothing reaches the connected
// peer, nothing is registered, nothing quits.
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
        {"/names", kNoNames},
        {"/mynames", kNoNames},
        {"/help", kHelp},
        {"/?", kHelp},
    };
    testing::Pair pair;
    auto& [net, a, b] = pair;
    a.events.clear();
    for (const auto& c : cases) {
        EXPECT_FALSE(net.line(a, c.line)) << c.line;
        EXPECT_EQ(a.take_output(), c.output) << c.line;
    }
    EXPECT_TRUE(a.events.empty());
    EXPECT_TRUE(a.node->names().my_names().empty());
    // A message sent after the lines is the first that b gets.
    net.line(a, "/dm " + b.id() + " after the lines");
    ASSERT_TRUE(net.run_until([&] { return b.direct_messages_from(a, "after the lines") == 1; }));
    EXPECT_EQ(b.count<node_event::DirectMessage>(), 1u);
    EXPECT_EQ(b.count<node_event::RoomMessage>(), 0u);
}

TEST(Console, QuitWordsEndTheLoop) {
    Network net;
    TestNode& a = net.add();
    for (const char* line : {"/quit", "/exit", "/q", "/q extra words", "  /quit  "}) {
        EXPECT_TRUE(net.line(a, line)) << line;
        EXPECT_EQ(a.take_output(), "  Goodbye.\n") << line;
    }
    for (const char* line : {"/quitnow", "/QUIT", "quit"}) {
        EXPECT_FALSE(net.line(a, line)) << line;
        EXPECT_NE(a.take_output(), "  Goodbye.\n") << line;
    }
}

TEST(Console, RegisterPublishesCachesAndPrintsTheBox) {
    testing::Pair pair;
    auto& [net, a, b] = pair;
    net.line(a, "/register Alice ignored words");
    // Registered once a lookup found the name free.
    ASSERT_TRUE(net.run_until([&] { return a.count<node_event::NameRegistered>() == 1; }));
    EXPECT_EQ(a.take_output(),
              "\n"
              "  ╔══════════════════════════════════════╗\n"
              "  ║  Name Registered!                     ║\n"
              "  ║  alice.orvi is now yours.            ║\n"
              "  ╚══════════════════════════════════════╝\n"
              "\n");
    EXPECT_EQ(a.count<node_event::NameRegistered>(), 1u);
    EXPECT_EQ(a.node->shown_name(), "alice");

    net.line(a, "/names");
    EXPECT_EQ(a.take_output(), "  Your ORVI names:\n    alice.orvi\n");
    // /resolve asks the network even for a name known here.
    net.line(a, "/resolve alice");
    const std::string own = "  Resolving alice.orvi...\n" + resolved_box("alice", a.id());
    EXPECT_TRUE(net.run_until([&] { return a.output == own; })) << a.output;
    a.take_output();
    // Published: the other node finds it.
    EXPECT_EQ(net.resolve(b, "alice"), a.peer());

    // Names of 16 characters and more fill the line without padding.
    net.line(a, "/register abcdefghijklmnop");
    ASSERT_TRUE(net.run_until([&] { return a.count<node_event::NameRegistered>() == 2; }));
    EXPECT_NE(a.take_output().find("  ║  abcdefghijklmnop.orvi is now yours. ║\n"), std::string::npos);
    net.line(a, "/register abcdefghijklmnopqrstu");
    ASSERT_TRUE(net.run_until([&] { return a.count<node_event::NameRegistered>() == 3; }));
    EXPECT_NE(a.take_output().find("  ║  abcdefghijklmnopqrstu.orvi is now yours. ║\n"), std::string::npos);
    net.line(a, "/mynames");
    EXPECT_EQ(a.take_output(),
              "  Your ORVI names:\n    alice.orvi\n    abcdefghijklmnop.orvi\n    abcdefghijklmnopqrstu.orvi\n");
    EXPECT_EQ(a.node->shown_name(), "abcdefghijklmnopqrstu");
}

// A name another peer holds under a signed record is not registered; one
// this node holds already is registered again.
TEST(Console, RegisterRefusesANameAnotherPeerHolds) {
    testing::Pair pair;
    auto& [net, a, b] = pair;
    a.node->register_name("alice");
    ASSERT_EQ(net.resolve(b, "alice"), a.peer());
    b.take_output();
    net.line(b, "/register ALICE");
    ASSERT_TRUE(net.run_until([&] { return b.count<node_event::NameTaken>() == 1; }));
    // The lookup's box says who holds it.
    const std::string out = b.take_output();
    EXPECT_TRUE(out.ends_with(resolved_box("alice", a.id()) + "  Name already taken: alice.orvi\n")) << out;
    EXPECT_EQ(b.count<node_event::NameRegistered>(), 0u);
    EXPECT_FALSE(b.node->shown_name());
    EXPECT_EQ(net.resolve(b, "alice"), a.peer());

    net.line(a, "/register alice");
    ASSERT_TRUE(net.run_until([&] { return a.count<node_event::NameRegistered>() == 2; }));
    EXPECT_NE(a.take_output().find("alice.orvi is now yours."), std::string::npos);
}

// /resolve and its aliases look a name up, also one found before; the box
// follows when the lookup settles.
TEST(Console, ResolveAliasesAskTheNetwork) {
    testing::Pair pair;
    auto& [net, a, b] = pair;
    for (const char* name : {"bob", "carl", "dave", "erin"}) b.node->register_name(name);
    ASSERT_EQ(net.resolve(a, "bob"), b.peer());
    a.take_output();

    struct Case {
        const char* line;
        const char* name;
    };
    for (const Case& c : {Case{"/resolve Carl.orvi", "carl"}, Case{"/lookup DAVE", "dave"},
                          Case{"/find erin.orvi", "erin"}}) {
        net.line(a, c.line);
        // b stores its records on the peers it meets, so a may hold the
        // record already and the box follow at once.
        const std::string expected = std::string("  Resolving ") + c.name + ".orvi...\n" + resolved_box(c.name, b.id());
        EXPECT_TRUE(expected.starts_with(a.output)) << c.line;
        EXPECT_TRUE(net.run_until([&] { return a.output == expected; })) << c.line << ": " << a.output;
        a.take_output();
    }
    net.line(a, "/resolve BOB.orvi");
    const std::string again = "  Resolving bob.orvi...\n" + resolved_box("bob", b.id());
    EXPECT_TRUE(net.run_until([&] { return a.output == again; })) << a.output;
}

// A /msg to a name not known yet returns at once; the message goes out
// when the name resolves, or is given up when the lookup ends without it.
TEST(Console, MsgToAnUnresolvedNameResolvesThenSends) {
    testing::Pair pair;
    auto& [net, a, b] = pair;
    for (const char* name : {"bob", "carl", "probe"}) b.node->register_name(name);
    // A lookup finds b once a's routing table knows it.
    ASSERT_EQ(net.resolve(a, "probe"), b.peer());
    a.take_output();

    // b stores its records on the peers it meets: the lookup may find a's
    // copy at once.
    EXPECT_FALSE(net.line(a, "/msg Bob.ORVI hello there"));
    EXPECT_TRUE(a.output.starts_with("  Resolving bob.orvi...\n")) << a.output;
    ASSERT_TRUE(net.run_until([&] { return b.direct_messages_from(a, "hello there") == 1; }));
    EXPECT_TRUE(net.run_until([&] { return a.output.ends_with("hello there\n"); }));
    EXPECT_EQ(a.take_output(), "  Resolving bob.orvi...\n" + resolved_box("bob", b.id()) +
                                   "  [sent to bob.orvi]: hello there\n");

    // Two messages while the name resolves: one lookup, both sent in order.
    net.line(a, "/msg carl one");
    net.line(a, "/msg carl two  words ");
    ASSERT_TRUE(net.run_until([&] {
        return b.direct_messages_from(a, "one") == 1 && b.direct_messages_from(a, "two  words") == 1;
    }));
    EXPECT_TRUE(net.run_until([&] { return a.output.ends_with("two  words\n"); }));
    const std::string out = a.take_output();
    EXPECT_TRUE(out.starts_with("  Resolving carl.orvi...\n")) << out;
    EXPECT_NE(out.find(resolved_box("carl", b.id())), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("  [sent to carl.orvi]: one\n  [sent to carl.orvi]: two  words\n")) << out;
    const auto got = b.events_of<node_event::DirectMessage>();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2].text, "one");
    EXPECT_EQ(got.back().text, "two  words");

    // A name nobody holds: given up when the lookup ends.
    net.line(a, "/msg nobody hi");
    EXPECT_TRUE(net.run_until([&] { return a.output.ends_with("not sent.\n"); }));
    EXPECT_EQ(a.take_output(),
              "  Resolving nobody.orvi...\n  Could not resolve nobody.orvi; the message was not sent.\n");
    EXPECT_EQ(b.direct_messages_from(a, "hi"), 0u);
}

TEST(Console, MsgToACachedNameSendsAtOnce) {
    testing::Pair pair;
    auto& [net, a, b] = pair;
    b.node->register_name("bob");
    ASSERT_EQ(net.resolve(a, "bob"), b.peer());
    a.take_output();
    b.take_output();
    net.line(a, "/msg bob.orvi hi bob");
    // Reported once b acknowledged it.
    EXPECT_EQ(a.output, "");
    ASSERT_TRUE(net.run_until([&] { return !a.output.empty(); }));
    EXPECT_EQ(a.take_output(), "  [sent to bob.orvi]: hi bob\n");
    ASSERT_EQ(b.direct_messages_from(a, "hi bob"), 1u);
    const auto dm = b.events_of<node_event::DirectMessage>().at(0);
    EXPECT_EQ(dm.label, a.id().substr(0, 12));
    EXPECT_EQ(b.take_output(), message_box(a.id().substr(0, 12), "hi bob"));
}

TEST(Console, DmSendsToAnyValidPeerId) {
    testing::Pair pair;
    auto& [net, a, b] = pair;
    net.line(a, "/dm " + b.id() + " hi  there");
    ASSERT_TRUE(net.run_until([&] { return b.direct_messages_from(a, "hi  there") == 1; }));
    ASSERT_TRUE(net.run_until([&] { return !a.output.empty(); }));
    EXPECT_EQ(a.take_output(), "  [sent]: hi  there\n");
    EXPECT_EQ(b.take_output(), message_box(a.id().substr(0, 12), "hi  there"));

    // A valid peer ID of nobody reachable: queued, and said so.
    const std::string nobody = testing::make_peer().to_base58();
    net.line(a, "/dm " + nobody + " into the void");
    ASSERT_TRUE(net.run_until([&] { return !a.output.empty(); }));
    EXPECT_EQ(a.take_output(), "  [queued for " + nobody.substr(0, 12) + "]: into the void\n  (" +
                                   nobody.substr(0, 12) +
                                   " cannot be reached now; the message is sent when it is back.)\n");
    EXPECT_EQ(a.node->outbox().size(), 1u);
    net.line(a, "/dm " + b.id() + " still fine");
    EXPECT_TRUE(net.run_until([&] { return b.direct_messages_from(a, "still fine") == 1; }));
}

TEST(Console, PeersAndTrustFollowTheConnections) {
    Network net;
    TestNode& a = net.add();
    TestNode& b = net.add();
    TestNode& c = net.add();
    net.line(a, "/peers");
    EXPECT_EQ(a.take_output(), "  No peers connected.\n");
    net.line(a, "/trust");
    EXPECT_EQ(a.take_output(), trust_box("0.0", "Newcomer"));

    net.connect(a, b);
    net.line(a, "/trust");
    EXPECT_EQ(a.take_output(), "  [+] Peer connected: " + b.id().substr(0, 12) + "\n" + trust_box("10.0", "Newcomer"));

    net.connect(a, c);
    c.node->register_name("carol");
    ASSERT_EQ(net.resolve(a, "carol"), c.peer());
    a.take_output();
    net.line(a, "/peers");
    EXPECT_EQ(a.take_output(), "  Connected peers (2):\n    " + b.id().substr(0, 12) + " direct\n    carol.orvi (" +
                                   c.id().substr(0, 12) + ") direct\n");
    net.line(a, "/trust");
    EXPECT_EQ(a.take_output(), trust_box("15.8", "Newcomer"));

    // b leaves and comes back: a third connection, listed last.
    net.disconnect(a, b);
    net.connect(a, b);
    a.take_output();
    net.line(a, "/trust");
    EXPECT_EQ(a.take_output(), trust_box("20.0", "Member"));
    net.line(a, "/peers");
    EXPECT_EQ(a.take_output(), "  Connected peers (2):\n    carol.orvi (" + c.id().substr(0, 12) + ") direct\n    " +
                                   b.id().substr(0, 12) + " direct\n");
}

// What peers send reaches the terminal with its control characters escaped:
// no escape sequence of a peer acts on the user's terminal, and no line
// break of a peer starts a line that looks like the node's own.
TEST(Console, ControlCharactersFromPeersAreShownEscaped) {
    Network net;
    TestNode& a = net.add();
    testing::BarePeer& m = net.add_bare();
    net.connect(a, m);
    a.take_output();
    const std::string label = m.id().substr(0, 12);
    struct Case {
        const char* what;
        std::string payload;
        std::string shown;
    };
    const Case cases[] = {
        {"window title and clear screen in a message",
         "\x1b]0;owned\x07\x1b[2Jhi",
         message_box(label, "\\x1b]0;owned\\x07\\x1b[2Jhi")},
        {"a forged line in a message",
         "hi\n  [+] Peer connected: evil",
         message_box(label, "hi\\x0a  [+] Peer connected: evil")},
        {"a C1 control in a room, a name and a text",
         R"({"type":"room_msg","room":"glo\u009bbal","sender":"x","sender_name":"ev\u001bil","text":"a\rb"})",
         "  [#glo\\x9bbal] ev\\x1bil: a\\x0db\n"},
    };
    for (const auto& c : cases) {
        net.send_and_wait_for_ack(m, a, c.payload);
        EXPECT_EQ(a.take_output(), c.shown) << c.what;
    }
}

// Records from the network are shown as they are: a long or non-ASCII name
// and a short peer ID are cut at character boundaries.
TEST(Console, NameResolvedBoxCutsAtCharacters) {
    EXPECT_EQ(name_resolved_box("ééééééééééé", "short"),
              "\n"
              "  ╔══════════════════════════════════════╗\n"
              "  ║  Name Resolved                       ║\n"
              "  ║  ééééééééééé.orvi  →  short...  ║\n"
              "  ╚══════════════════════════════════════╝\n"
              "\n");
    EXPECT_NE(name_resolved_box("é", "€€€€€€€€€€€€€€€€€€")
                  .find("  ║  é" + std::string(9, ' ') + ".orvi  →  €€€€€€€€€€€€€€€€...  ║\n"),
              std::string::npos);
}

}  // namespace
}  // namespace orvi
