// The node's operations against real nodes over loopback: messages, site
// fetches (from a peer, and of the node's own names without the network),
// name lookups shared between callers, and what is left after stop().
#include "orvi-node/src/node/node.hpp"

#include <gtest/gtest.h>

#include "orvi-core/src/names.hpp"
#include "orvi-node/src/test_support.hpp"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using testing::Network;
using testing::TestNode;
using testing::text_of;
using Outcome = FetchResult::Outcome;

// One site fetch and what it should give.
struct FetchCase {
    const char* path;
    std::uint16_t status;
    const char* content_type;
    const char* body;  // nullptr: not compared
};

const FetchCase kSiteFetches[] = {
    {"index.html", 200, "text/html", "<p>hello</p>"},
    {"", 200, "text/html", "<p>hello</p>"},
    {"/docs/a.txt", 200, "text/plain", "plain words"},
    {"../x", 403, "text/plain", "403 Forbidden"},
    {"docs/../index.html", 403, "text/plain", nullptr},
    {"missing.html", 404, "text/html", "<h1>404 - Not Found</h1>"},
};

void write_site(const TestNode& n) {
    Network::write_site_file(n, "index.html", "<p>hello</p>");
    Network::write_site_file(n, "docs/a.txt", "plain words");
}

void expect_fetches(Network& net, TestNode& from, const std::string& name) {
    for (const FetchCase& c : kSiteFetches) {
        auto r = net.run(from.node->fetch(name, c.path));
        ASSERT_TRUE(r) << c.path;
        ASSERT_EQ(r->outcome, Outcome::answered) << c.path;
        EXPECT_EQ(r->content.status, c.status) << c.path;
        EXPECT_EQ(r->content.content_type, c.content_type) << c.path;
        if (c.body) {
            EXPECT_EQ(text_of(r->content.data), c.body) << c.path;
        }
    }
}

TEST(Node, TwoNodesMessageFetchSiteFilesAndFindNames) {
    Network net;
    TestNode& a = net.add();
    TestNode& b = net.add();
    write_site(b);
    net.connect(a, b);
    EXPECT_EQ(a.node->peers(), std::vector<std::string>{b.id()});
    EXPECT_EQ(b.node->peers(), std::vector<std::string>{a.id()});

    // A personal message arrives under the sender's short label.
    a.node->send_text(b.peer(), "hi");
    ASSERT_TRUE(net.run_until([&] { return b.direct_messages_from(a, "hi") == 1; }));
    const auto dm = b.events_of<node_event::DirectMessage>().at(0);
    EXPECT_EQ(dm.label, a.id().substr(0, 12));

    // b's name is found from a and names b.
    b.node->register_name("bob");
    EXPECT_EQ(net.resolve(a, "bob"), b.peer());
    ASSERT_NE(a.node->names().get("bob"), nullptr);
    EXPECT_EQ(a.node->names().get("bob")->peer_id, b.id());

    // Site files are served by b under its site rules; a request is no
    // message at b.
    expect_fetches(net, a, "bob");
    EXPECT_EQ(b.count<node_event::DirectMessage>(), 1u);

    // a stops: b sees it go.
    a.node->stop();
    EXPECT_TRUE(net.run_until([&] { return !b.reports_connected(a.id()); }));
    EXPECT_TRUE(b.node->peers().empty());
}

// The node's own names are served from its own site, with the same rules
// and without any peer.
TEST(Node, OwnNamesAreServedLocally) {
    Network net;
    TestNode& a = net.add();
    write_site(a);
    a.node->register_name("alice");
    a.node->register_name("alice-two");
    expect_fetches(net, a, "alice");
    expect_fetches(net, a, "alice-two");
    EXPECT_TRUE(a.node->peers().empty());
}

// A name whose record names this node, though it is not one of its own
// names (a peer stored it), is served locally too: a node never asks
// itself over the network.
TEST(Node, RecordNamingThisNodeIsServedLocally) {
    Network net;
    TestNode& a = net.add();
    testing::BarePeer& m = net.add_bare();
    write_site(a);
    net.connect(a, m);
    auto record = core::NameRecord::to_bytes(core::NameRecord::create("mirror", a.id()));
    ASSERT_TRUE(record);
    const auto key = core::NameRecord::dht_key("mirror");
    ASSERT_TRUE(m.kad->put_record(p2p::Bytes(key.begin(), key.end()), *record));
    ASSERT_EQ(net.resolve(a, "mirror"), a.peer());
    EXPECT_FALSE(a.node->is_own_name("mirror"));
    auto r = net.run(a.node->fetch("mirror", "index.html"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, Outcome::answered);
    EXPECT_EQ(text_of(r->content.data), "<p>hello</p>");
}

TEST(Node, FetchOfUnknownNameIsNotResolved) {
    testing::Pair pair;
    auto& [net, a, b] = pair;
    auto r = net.run(a.node->fetch("nobody", "index.html"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, Outcome::not_resolved);
    EXPECT_EQ(a.node->names().get("nobody"), nullptr);
}

// Callers waiting for one name at once share one lookup: one report, one
// answer for all; later callers are answered from the cache.
TEST(Node, ConcurrentResolvesOfOneNameShareOneLookup) {
    testing::Pair pair;
    auto& [net, a, b] = pair;
    b.node->register_name("bob");

    constexpr int kCallers = 3;
    std::vector<std::optional<p2p::PeerId>> got;
    // Until a's routing table knows b (Identify, a moment after the
    // connection), a lookup finds nobody to ask and every caller gets
    // nothing; then the callers are started again.
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        got.assign(kCallers, std::nullopt);
        int finished = 0;
        for (int i = 0; i < kCallers; ++i) {
            auto call = [](std::shared_ptr<Node> node, std::optional<p2p::PeerId>* out,
                           int* done) -> p2p::Task<void> {
                *out = co_await node->resolve("bob", 5s);
                ++*done;
            };
            p2p::asio::co_spawn(net.io, call(a.node, &got[i], &finished), p2p::asio::detached);
        }
        ASSERT_TRUE(net.run_until([&] { return finished == kCallers; }));
        if (got[0]) break;
        for (const auto& g : got) EXPECT_FALSE(g) << "callers of one lookup got different answers";
        net.run_until([] { return false; }, 20ms);
    }
    for (const auto& g : got) EXPECT_EQ(g, b.peer());
    EXPECT_EQ(a.count<node_event::NameResolved>(), 1u);

    // Answered from the cache: no second lookup, no second report.
    auto cached = net.run(a.node->resolve("bob", 5s));
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, b.peer());
    EXPECT_EQ(a.count<node_event::NameResolved>(), 1u);
}

// After stop() the node's operations end at once without a result, and
// a waiting resolve is let go.
TEST(Node, StoppedNodeAnswersNothing) {
    testing::Pair pair;
    auto& [net, a, b] = pair;
    std::optional<p2p::PeerId> waiting = p2p::PeerId(b.peer());
    bool ended = false;
    auto wait = [](std::shared_ptr<Node> node, std::optional<p2p::PeerId>* out, bool* done) -> p2p::Task<void> {
        *out = co_await node->resolve("nobody-yet", 60s);
        *done = true;
    };
    p2p::asio::co_spawn(net.io, wait(a.node, &waiting, &ended), p2p::asio::detached);
    a.node->stop();
    EXPECT_TRUE(net.run_until([&] { return ended; }));
    EXPECT_FALSE(waiting);

    auto r = net.run(a.node->fetch("bob", "index.html"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, Outcome::not_resolved);
    auto late = net.run(a.node->resolve("bob", 60s));
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    // Sends and dials after stop() are dropped, not crashed on.
    a.node->send_text(b.peer(), "late");
    a.node->send_room_message("global", "late", std::nullopt);
    a.node->dial(b.addr);
    a.node->start_lookup("bob");
    EXPECT_TRUE(net.run_until([&] { return !b.reports_connected(a.id()); }));
    EXPECT_EQ(b.count<node_event::DirectMessage>(), 0u);
}

// Listeners are called in subscription order; one that fails does not
// keep the event from the others, and one dropped by an earlier listener
// of the same event is not called any more (its owner may be gone).
TEST(Node, ListenersFailingOrDroppedDuringAnEvent) {
    Network net;
    TestNode& a = net.add();
    std::vector<std::string> calls;
    Node::Subscription second;
    Node::Subscription first = a.node->subscribe([&](const NodeEvent& e) {
        const auto& name = std::get<node_event::NameRegistered>(e).name;
        calls.push_back("first " + name);
        if (name == "drop") second.reset();
        if (name == "fail") throw std::runtime_error("listener failed");
    });
    second = a.node->subscribe([&](const NodeEvent& e) {
        calls.push_back("second " + std::get<node_event::NameRegistered>(e).name);
    });
    a.node->register_name("fail");
    a.node->register_name("drop");
    a.node->register_name("after");
    EXPECT_EQ(calls, (std::vector<std::string>{"first fail", "second fail", "first drop", "first after"}));
    EXPECT_EQ(a.count<node_event::NameRegistered>(), 3u);
}

}  // namespace
}  // namespace orvi
