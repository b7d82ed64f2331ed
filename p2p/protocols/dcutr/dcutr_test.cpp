// Hole punching between two real swarms over TCP on loopback. An ordinary
// connection from A to B stands in for the relayed one (B accepted it, so
// B starts); loopback addresses are allowed for the exchange.
#include "p2p/protocols/dcutr/dcutr.hpp"

#include <gtest/gtest.h>

#include "p2p/protocols/ping/ping.hpp"
#include "p2p/testing/co_assert.hpp"
#include "p2p/testing/run.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p::dcutr {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// Streams opened by stream_id negotiate ping, which make_node installs on every node.
const std::vector<std::string> kPingOnly{std::string(kPingProtocol)};

Config test_config() {
    Config c;
    c.allow_loopback = true;
    c.relay_grace = 100ms;
    c.stream_timeout = 500ms;
    return c;
}

// A loopback TCP address where nothing listens.
Multiaddr dead_address(const Executor& ex) {
    // Binding port 0 lets the system pick a free port; closing the acceptor leaves that port with
    // no listener, so dials to it fail.
    Tcp::acceptor a(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto ep = a.local_endpoint();
    a.close();
    return tcp_multiaddr(ep);
}

struct Node {
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<Dcutr> dcutr;
    // Filled by the observer in the order the Dcutr reports.
    std::vector<Event> events;
};

// A node listening on 127.0.0.1 that offers `advertised`, or its listen
// addresses when that is empty.
Task<std::unique_ptr<Node>> make_node(Executor ex, std::vector<Multiaddr> advertised = {}) {
    auto node = std::make_unique<Node>();
    node->swarm = std::make_shared<Swarm>(ex, ex, Ed25519Keypair::generate());
    install_ping_handler(*node->swarm);
    // The address source holds only a weak reference, so it does not keep the swarm alive and
    // offers nothing once the swarm is gone.
    std::weak_ptr<Swarm> weak = node->swarm;
    auto ours = [weak, advertised]() -> std::vector<Multiaddr> {
        if (!advertised.empty()) return advertised;
        auto s = weak.lock();
        return s ? s->listen_addrs() : std::vector<Multiaddr>{};
    };
    node->dcutr = Dcutr::install(node->swarm, test_config(), ours);
    // The observer captures the Node's address, which stays valid when the unique_ptr is returned,
    // for as long as the Node lives.
    Node* raw = node.get();
    node->dcutr->add_observer([raw](const Event& ev) { raw->events.push_back(ev); });
    // With port 0 the system chooses; listen_addrs() then reports the bound port, which stand_in
    // dials.
    auto listen_addr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    auto addrs = co_await node->swarm->listen(listen_addr);
    EXPECT_TRUE(addrs);
    co_return node;
}

// A dials B; B's side of that connection, standing in for a relayed one.
Task<std::shared_ptr<Connection>> stand_in(Node& a, Node& b) {
    auto target = b.swarm->listen_addrs().front().with_peer_id(b.swarm->local_peer());
    auto dialled = co_await a.swarm->dial(target);
    EXPECT_TRUE(dialled);
    // Only B's end is returned: B accepted it, which makes B the initiating side, as for a relayed
    // inbound connection.
    auto conns = b.swarm->connections_of(a.swarm->local_peer());
    EXPECT_EQ(conns.size(), 1u);
    // Returning nullptr on failure lets the caller's CO_ASSERT stop the test.
    co_return conns.empty() ? nullptr : conns.front();
}

// The ID of a stream opened on `conn`: odd from the Yamux client.
Task<std::uint32_t> stream_id(Swarm& swarm, std::shared_ptr<Connection> conn) {
    std::function<Task<base::Result<std::uint32_t>>(yamux::Stream&, BufferedReader&)> body =
        [](yamux::Stream& s, BufferedReader&) -> Task<base::Result<std::uint32_t>> {
        s.abort();
        co_return s.id();
    };
    auto id = co_await swarm.with_stream<std::uint32_t>(std::move(conn), kPingOnly, body);
    EXPECT_TRUE(id);
    // 0 stands for failure; since it is even, it also fails the odd-ID check on A's side.
    co_return id ? *id : 0;
}

TEST(Dcutr, PunchEndsWithADirectConnectionWhereAIsTheClient) {
    ASSERT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        auto a = co_await make_node(ex);
        auto b = co_await make_node(ex);
        const PeerId pa = a->swarm->local_peer();
        const PeerId pb = b->swarm->local_peer();
        auto relayed = co_await stand_in(*a, *b);
        CO_ASSERT_TRUE(relayed);
        b->dcutr->start(relayed);
        const bool ended = co_await wait_until([&] { return !b->events.empty(); }, 10s);
        CO_ASSERT_TRUE(ended);
        // Exactly one event is expected, because the result is reported once.
        CO_ASSERT_TRUE(b->events.size() == 1);
        const auto* ok = std::get_if<event::HolePunchSucceeded>(&b->events.front());
        CO_ASSERT_TRUE(ok);
        EXPECT_EQ(ok->peer, pa);

        // The stand-in goes after the grace period; what is left is direct.
        const auto relayed_id = relayed->id;
        const bool closed = co_await wait_until(
            [&] {
                for (const auto& c : b->swarm->connections_of(pa)) {
                    if (c->id == relayed_id) return false;
                }
                return true;
            },
            5s);
        EXPECT_TRUE(closed);
        auto on_a = a->swarm->connections_of(pb);
        auto on_b = b->swarm->connections_of(pa);
        CO_ASSERT_TRUE(!on_a.empty() && !on_b.empty());
        // A ran the client side of every direct connection, B the server.
        for (const auto& c : on_a) {
            // Each check opens a fresh stream; Yamux picks the parity by the connection's client
            // or server role, not by which side opens the stream.
            const std::uint32_t id = co_await stream_id(*a->swarm, c);
            EXPECT_EQ(id % 2, 1u);
        }
        for (const auto& c : on_b) {
            const std::uint32_t id = co_await stream_id(*b->swarm, c);
            EXPECT_EQ(id % 2, 0u);
        }
        // A only answered B's exchange, so its Dcutr reports nothing.
        EXPECT_TRUE(a->events.empty());
        a->swarm->shutdown();
        b->swarm->shutdown();
    }));
}

TEST(Dcutr, UnreachableAddressesFailOnceAfterThreeAttempts) {
    ASSERT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        // Each node advertises a port where nothing listens, so every hole-punching dial fails and
        // each attempt ends in failure.
        const std::vector<Multiaddr> dead_a{dead_address(ex)};
        const std::vector<Multiaddr> dead_b{dead_address(ex)};
        auto a = co_await make_node(ex, dead_a);
        auto b = co_await make_node(ex, dead_b);
        auto relayed = co_await stand_in(*a, *b);
        CO_ASSERT_TRUE(relayed);
        b->dcutr->start(relayed);
        const bool ended = co_await wait_until([&] { return !b->events.empty(); }, 15s);
        CO_ASSERT_TRUE(ended);
        // Time for a wrongful retry or second report to show.
        co_await testing::sleep_for(500ms);
        CO_ASSERT_TRUE(b->events.size() == 1);
        const auto* failed = std::get_if<event::HolePunchFailed>(&b->events.front());
        CO_ASSERT_TRUE(failed);
        // Three is Config's default max_attempts, which test_config leaves unchanged.
        EXPECT_NE(failed->reason.find("after 3 attempts"), std::string::npos) << failed->reason;
        // The finished punch is no longer counted as active.
        EXPECT_EQ(b->dcutr->active(), 0u);
        // The relayed connection stays: it is all there is.
        EXPECT_TRUE(b->swarm->connection(relayed->id));
        a->swarm->shutdown();
        b->swarm->shutdown();
    }));
}

TEST(Dcutr, SilentPeerFailsOnceAfterThreeAttempts) {
    ASSERT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        // A takes the stream and never answers CONNECT.
        auto a = std::make_unique<Node>();
        a->swarm = std::make_shared<Swarm>(ex, ex, Ed25519Keypair::generate());
        // The handler keeps every stream alive and never writes, so each stream stays open and
        // unanswered until B's stream_timeout of 500 ms.
        auto held = std::make_shared<std::vector<std::shared_ptr<yamux::Stream>>>();
        a->swarm->set_handler(std::string(kProtocol), [held](InboundStream in) {
            held->push_back(in.stream);
        });
        auto listen_addr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
        (void)co_await a->swarm->listen(listen_addr);
        auto b = co_await make_node(ex);
        auto relayed = co_await stand_in(*a, *b);
        CO_ASSERT_TRUE(relayed);
        b->dcutr->start(relayed);
        const bool ended = co_await wait_until([&] { return !b->events.empty(); }, 15s);
        CO_ASSERT_TRUE(ended);
        co_await testing::sleep_for(500ms);
        CO_ASSERT_TRUE(b->events.size() == 1);
        const auto* failed = std::get_if<event::HolePunchFailed>(&b->events.front());
        CO_ASSERT_TRUE(failed);
        EXPECT_NE(failed->reason.find("after 3 attempts"), std::string::npos) << failed->reason;
        // There is one stream per attempt, because B opens a fresh stream for each CONNECT.
        EXPECT_EQ(held->size(), 3u);
        a->swarm->shutdown();
        b->swarm->shutdown();
    }));
}

// public_only is the expected result with allow_loopback off, and with_loopback the expected
// result with it on.
TEST(DcutrAddresses, OnlyPublicTcpAddressesAreExchanged) {
    struct Case {
        const char* addr;
        bool public_only;
        bool with_loopback;
    };
    const Case cases[] = {
        {"/ip4/203.0.113.7/tcp/4001", true, true},
        {"/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN", true, true},
        {"/ip6/2001:db8::1/tcp/4001", true, true},
        {"/ip4/127.0.0.1/tcp/4001", false, true},
        {"/ip6/::1/tcp/4001", false, true},
        {"/ip4/10.1.2.3/tcp/4001", false, false},
        {"/ip4/172.16.0.1/tcp/4001", false, false},
        {"/ip4/172.32.0.1/tcp/4001", true, true},
        {"/ip4/192.168.1.1/tcp/4001", false, false},
        {"/ip4/100.64.0.1/tcp/4001", false, false},
        {"/ip4/169.254.1.1/tcp/4001", false, false},
        {"/ip4/0.0.0.0/tcp/4001", false, false},
        {"/ip6/fd00::1/tcp/4001", false, false},
        {"/ip6/fe80::1/tcp/4001", false, false},
        {"/ip6/::ffff:192.168.1.1/tcp/4001", false, false},
        {"/ip4/203.0.113.7/udp/4001/quic-v1", false, false},
        {"/dns4/example.com/tcp/4001", false, false},
        {"/ip4/203.0.113.7/tcp/4001/p2p-circuit", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto a = Multiaddr::parse(c.addr);
        ASSERT_TRUE(a);
        EXPECT_EQ(usable_addresses(std::vector<Multiaddr>{*a}, false, 8).size(), c.public_only ? 1u : 0u);
        EXPECT_EQ(usable_addresses(std::vector<Multiaddr>{*a}, true, 8).size(), c.with_loopback ? 1u : 0u);
    }
    // Garbage bytes are skipped, duplicates dropped, the count capped.
    std::vector<Bytes> raw{Bytes{0xff, 0xff}, Multiaddr::parse("/ip4/203.0.113.7/tcp/1")->bytes(),
                           Multiaddr::parse("/ip4/203.0.113.7/tcp/1")->bytes()};
    // The raw list holds undecodable bytes, port 1 twice, then ports 2 to 19: 19 distinct usable
    // addresses before the cap.
    for (int port = 2; port < 20; ++port) {
        raw.push_back(Multiaddr::parse("/ip4/203.0.113.7/tcp/" + std::to_string(port))->bytes());
    }
    const auto usable = usable_addresses(raw, false, 8);
    // The cap of 8 applies after garbage and duplicates are dropped, and input order is kept: the
    // second entry is port 2, not the repeated port 1.
    ASSERT_EQ(usable.size(), 8u);
    EXPECT_EQ(usable[0].to_string(), "/ip4/203.0.113.7/tcp/1");
    EXPECT_EQ(usable[1].to_string(), "/ip4/203.0.113.7/tcp/2");
}

}  // namespace
}  // namespace p2p::dcutr
