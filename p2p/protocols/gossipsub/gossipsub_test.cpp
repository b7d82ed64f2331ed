// GossipSub between real swarms on loopback TCP: delivery through a mesh
// (exactly once, also across forwarding nodes), subscription events, and a
// raw hostile peer flooding a node.
#include "p2p/protocols/gossipsub/gossipsub.hpp"

#include <gtest/gtest.h>

#include <map>

#include "p2p/core/varint.hpp"
#include "p2p/testing/run.hpp"

namespace p2p::gossipsub {
namespace {

using testing::sleep_for;
using namespace std::chrono_literals;

const std::string kTopic = "orvi/chat/room/global";

// Shortened heartbeat: the first one after 100 ms, then every 200 ms, so meshes form within the
// tests' time limits.
Config fast_config() {
    Config c;
    c.heartbeat_initial_delay = 100ms;
    c.heartbeat_interval = 200ms;
    return c;
}

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One node: a swarm with GossipSub, recording what it sees. Everything runs
// on one single-threaded io_context, so the test body may touch it directly.
struct Node {
    // The observer captures this, so a Node must stay where it was built; the tests keep nodes in
    // unique_ptr or as locals of the coroutine.
    Executor strand;
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<Gossipsub> gossip;
    std::vector<event::Message> received;
    std::vector<std::pair<PeerId, std::string>> subscribed, unsubscribed;
    Multiaddr addr;

    explicit Node(Executor io, Config config = fast_config())
        : strand(asio::make_strand(io)),
          swarm(std::make_shared<Swarm>(strand, io, Ed25519Keypair::generate())),
          gossip(std::make_shared<Gossipsub>(swarm, std::move(config))) {
        // install is checked once per node, before it listens or dials.
        EXPECT_TRUE(gossip->install());
        gossip->add_observer([this](const Event& e) {
            if (auto* m = std::get_if<event::Message>(&e)) received.push_back(*m);
            if (auto* s = std::get_if<event::Subscribed>(&e)) subscribed.emplace_back(s->peer, s->topic);
            if (auto* u = std::get_if<event::Unsubscribed>(&e)) unsubscribed.emplace_back(u->peer, u->topic);
        });
    }

    const PeerId& id() const { return swarm->local_peer(); }

    Task<void> listen() {
        // Port 0 lets the system choose; the first bound address is kept so other nodes can dial
        // it.
        auto addrs = co_await swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
        EXPECT_TRUE(addrs);
        addr = addrs->front();
    }

    Task<void> dial(const Node& other) {
        // The peer id is added to the address so the dial targets that exact node.
        auto r = co_await swarm->dial(other.addr.with_peer_id(other.id()));
        EXPECT_TRUE(r) << r.error().chain();
    }

    std::size_t count(const std::string& data) const {
        std::size_t n = 0;
        // Counts identical payloads, which lets the tests check delivery exactly once rather than
        // at least once.
        for (const auto& m : received) n += m.message.data == b(data);
        return n;
    }

    void stop() {
        // Gossip is stopped before the swarm shuts down, so its queues close before the
        // connections go.
        gossip->stop();
        swarm->shutdown();
    }
};

// Polls `cond` until it holds or `limit` passes.
Task<bool> wait_until(std::function<bool()> cond, std::chrono::milliseconds limit = 10s) {
    // The condition is checked first and then every 20 ms. It returns false only once the deadline
    // has passed with the condition still false.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await sleep_for(20ms);
    }
    co_return true;
}

bool contains(const std::vector<PeerId>& v, const PeerId& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
}

// A line topology means A's message reaches D only through B and C, exercising forwarding and
// duplicate suppression.
TEST(GossipsubNetwork, LineOfFourDeliversExactlyOnceThroughForwarders) {
    ASSERT_TRUE(testing::run_task(
        [](Executor ex) -> Task<void> {
            std::vector<std::unique_ptr<Node>> n;
            for (int i = 0; i < 4; ++i) n.push_back(std::make_unique<Node>(ex));
            for (auto& node : n) {
                co_await node->listen();
                EXPECT_TRUE(node->gossip->subscribe(kTopic));
                // A second subscribe to the same topic returns false.
                EXPECT_FALSE(node->gossip->subscribe(kTopic));
            }
            // A - B - C - D
            for (int i = 0; i < 3; ++i) co_await n[i]->dial(*n[i + 1]);
            // Requires both ends of every link to have the other in their mesh before anything is
            // published.
            auto meshed = [&] {
                for (int i = 0; i < 3; ++i) {
                    if (!contains(n[i]->gossip->router().mesh_peers(kTopic), n[i + 1]->id())) return false;
                    if (!contains(n[i + 1]->gossip->router().mesh_peers(kTopic), n[i]->id())) return false;
                }
                return true;
            };
            EXPECT_TRUE(co_await wait_until(meshed));

            auto id = n[0]->gossip->publish(kTopic, b("from A"));
            EXPECT_TRUE(id) << id.error().message();
            EXPECT_TRUE(co_await wait_until([&] { return n[3]->count("from A") > 0; }));
            auto back = n[3]->gossip->publish(kTopic, b("from D"));
            EXPECT_TRUE(back);
            EXPECT_TRUE(co_await wait_until([&] { return n[0]->count("from D") > 0; }));
            // Several heartbeats of gossip later, still exactly once each.
            co_await sleep_for(1s);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(n[i]->count("from A"), i == 0 ? 0u : 1u) << i;
                EXPECT_EQ(n[i]->count("from D"), i == 3 ? 0u : 1u) << i;
            }
            // D's first received message is A's, since D got it before publishing and never
            // receives its own.
            const auto& at_d = n[3]->received.front();
            EXPECT_EQ(at_d.id, *id);
            EXPECT_EQ(at_d.author, n[0]->id());
            // D's only neighbour is C, so C must be the propagation source while A stays the
            // author.
            EXPECT_EQ(at_d.propagation_source, n[2]->id());
            EXPECT_EQ(at_d.message.topic, kTopic);
            for (auto& node : n) node->stop();
        },
        30s));
}

TEST(GossipsubNetwork, FullMeshOfFiveEachMessageOncePerNode) {
    ASSERT_TRUE(testing::run_task(
        [](Executor ex) -> Task<void> {
            std::vector<std::unique_ptr<Node>> n;
            for (int i = 0; i < 5; ++i) n.push_back(std::make_unique<Node>(ex));
            for (auto& node : n) {
                co_await node->listen();
                node->gossip->subscribe(kTopic);
            }
            // Dials each pair once, i < j: 10 connections for 5 nodes.
            for (int i = 0; i < 5; ++i) {
                for (int j = i + 1; j < 5; ++j) co_await n[i]->dial(*n[j]);
            }
            EXPECT_TRUE(co_await wait_until([&] {
                for (auto& node : n) {
                    // Every node must see all 4 others subscribed before publishing, so no publish
                    // fails for lack of peers.
                    if (node->gossip->router().topic_peers(kTopic).size() != 4) return false;
                }
                return true;
            }));
            for (int i = 0; i < 5; ++i) {
                EXPECT_TRUE(n[i]->gossip->publish(kTopic, b("m" + std::to_string(i))));
            }
            EXPECT_TRUE(co_await wait_until([&] {
                for (auto& node : n) {
                    if (node->received.size() < 4) return false;
                }
                return true;
            }));
            co_await sleep_for(1s);
            for (int i = 0; i < 5; ++i) {
                // Each node gets exactly the 4 other nodes' messages and none of its own.
                EXPECT_EQ(n[i]->received.size(), 4u) << i;
                for (int j = 0; j < 5; ++j) {
                    EXPECT_EQ(n[i]->count("m" + std::to_string(j)), i == j ? 0u : 1u);
                }
                EXPECT_LE(n[i]->gossip->router().mesh_peers(kTopic).size(), 4u);
            }
            for (auto& node : n) node->stop();
        },
        30s));
}

TEST(GossipsubNetwork, SubscriptionEventsPublishErrorsAndLeaving) {
    ASSERT_TRUE(testing::run_task(
        [](Executor ex) -> Task<void> {
            Node a(ex), b_(ex);
            co_await a.listen();
            co_await b_.listen();
            // Nobody there yet.
            auto none = a.gossip->publish(kTopic, b("x"));
            EXPECT_FALSE(none);
            if (!none) {
                EXPECT_EQ(none.error().message(), "no peers subscribed to the topic");
            }

            co_await a.dial(b_);
            b_.gossip->subscribe(kTopic);
            EXPECT_TRUE(co_await wait_until([&] { return !a.subscribed.empty(); }));
            EXPECT_EQ(a.subscribed.front(), std::make_pair(b_.id(), kTopic));
            // a is not subscribed itself: publishing still reaches b.
            EXPECT_TRUE(a.gossip->publish(kTopic, b("to b")));
            EXPECT_TRUE(co_await wait_until([&] { return b_.count("to b") == 1; }));
            EXPECT_TRUE(a.received.empty());

            EXPECT_TRUE(b_.gossip->unsubscribe(kTopic));
            // Leaving a topic that is not joined returns false.
            EXPECT_FALSE(b_.gossip->unsubscribe(kTopic));
            EXPECT_TRUE(co_await wait_until([&] { return !a.unsubscribed.empty(); }));
            // Once b has left, no peer is subscribed, so publish fails again.
            EXPECT_FALSE(a.gossip->publish(kTopic, b("gone")));

            // The peer leaving takes its state along.
            b_.gossip->subscribe("other");
            EXPECT_TRUE(co_await wait_until([&] { return a.gossip->router().topic_peers("other").size() == 1; }));
            // b's shutdown closes its connection; with none left, a's router drops b and its
            // topics.
            b_.stop();
            EXPECT_TRUE(co_await wait_until([&] { return a.gossip->router().topic_peers("other").empty(); }));
            a.stop();
        },
        20s));
}

// ---------------------------------------------------------------- hostile

Bytes frame_of(const Bytes& body) {
    Bytes out;
    varint::append(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Garbage frames and a bad length prefix (built outside coroutines).
const Bytes kGarbageFrame = frame_of(Bytes{0x0b, 0xff, 0xff, 0x01});
const Bytes kOversizedPrefix{0xf0, 0xa2, 0x04};  // 70000

TEST(GossipsubNetwork, FloodsFromARawPeerStayBounded) {
    ASSERT_TRUE(testing::run_task(
        [](Executor ex) -> Task<void> {
            Node target(ex), good(ex);
            co_await target.listen();
            co_await good.listen();
            target.gossip->subscribe(kTopic);
            good.gossip->subscribe(kTopic);
            co_await good.dial(target);

            // The raw peer: a bare swarm that accepts the target's stream and
            // never reads it (a slow reader), and writes its own frames.
            auto raw_strand = asio::make_strand(ex);
            // A bare swarm with no Gossipsub: it never answers the target's RPCs.
            auto raw = std::make_shared<Swarm>(raw_strand, ex, Ed25519Keypair::generate());
            std::vector<std::shared_ptr<yamux::Stream>> held;
            // The target's stream to raw is kept open but never read, so the target's queue to raw
            // cannot drain.
            raw->set_handler(std::string(kProtocolV11), [&held](InboundStream in) { held.push_back(in.stream); });
            auto dialled = co_await raw->dial(target.addr.with_peer_id(target.id()));
            EXPECT_TRUE(dialled);
            auto conn = raw->connections_of(target.id()).front();

            // Every frame goes into one buffer, written in a single write, so the target receives
            // them back to back.
            Bytes flood;
            auto add = [&](const Rpc& r) {
                for (const auto& f : split_rpc(r, kMaxTransmitSize)) {
                    Bytes fr = frame_of(f);
                    flood.insert(flood.end(), fr.begin(), fr.end());
                }
            };
            Rpc subs;
            subs.subscriptions.push_back(SubOpts{true, kTopic});
            for (int i = 0; i < 2000; ++i) subs.subscriptions.push_back(SubOpts{true, "spam-" + std::to_string(i)});
            add(subs);
            Rpc grafts;
            grafts.control.emplace();
            for (int i = 0; i < 1000; ++i) {
                // Odd i grafts kTopic and even i a spam topic: 500 each.
                grafts.control->graft.push_back(ControlGraft{i % 2 ? kTopic : "spam-" + std::to_string(i)});
            }
            add(grafts);
            for (int f = 0; f < 40; ++f) {
                Rpc ihave;
                ihave.control.emplace();
                ControlIHave h;
                h.topic = kTopic;
                for (int i = 0; i < 1500; ++i) {
                    h.message_ids.push_back(b("bogus-id-" + std::to_string(f) + "-" + std::to_string(i)));
                }
                ihave.control->ihave.push_back(std::move(h));
                add(ihave);
            }
            // The reader skips an undecodable frame and keeps reading, so what follows is still
            // processed.
            flood.insert(flood.end(), kGarbageFrame.begin(), kGarbageFrame.end());
            Rpc unsigned_msg;
            Message m;
            m.topic = kTopic;
            m.data = b("raw says hi");
            unsigned_msg.publish.push_back(m);
            add(unsigned_msg);
            // The oversized frame comes last, after the message the test waits for.
            flood.insert(flood.end(), kOversizedPrefix.begin(), kOversizedPrefix.end());
            flood.resize(flood.size() + 70000, 0x42);

            std::vector<std::string> protos{std::string(kProtocolV11)};
            // with_stream negotiates the v1.1 protocol on raw's connection and then runs this
            // body, which writes the whole flood.
            std::function<Task<base::Result<bool>>(yamux::Stream&, BufferedReader&)> body =
                [&flood](yamux::Stream& s, BufferedReader&) -> Task<base::Result<bool>> {
                auto w = co_await s.write(flood);
                co_return w.has_value();
            };
            (void)co_await raw->with_stream<bool>(conn, std::move(protos), std::move(body));

            // The unsigned message after the floods was still read and
            // passed on to the good peer.
            EXPECT_TRUE(co_await wait_until([&] { return good.count("raw says hi") == 1; }));
            const auto& r = target.gossip->router();
            // Equal rather than at most: the flood holds more topics than the cap, so the cap is
            // filled exactly.
            EXPECT_EQ(r.topics_of(raw->local_peer()).size(), r.config().max_topics_per_peer);
            EXPECT_LE(r.mesh_peers(kTopic).size(), r.config().mesh_n_high);
            EXPECT_LE(r.pending_iwant_size(), r.config().max_pending_iwant);

            // A reader that never reads: the target's queue to it fills and
            // then drops (so does any queue in a burst this size), while
            // publishing goes on and the good peer is still served after.
            for (int i = 0; i < 600; ++i) {
                // 600 messages of 16 KiB, 9,830,400 bytes in one burst, published without awaiting
                // anything in between.
                auto id = target.gossip->publish(kTopic, Bytes(16 * 1024, static_cast<std::uint8_t>(i)));
                EXPECT_TRUE(id);
            }
            EXPECT_GT(target.gossip->dropped_frames(), 0u);
            // Once the good peer's queue has drained, new messages reach it.
            int attempt = 0;
            // Each failed poll publishes a new "after N" message, since earlier ones may have been
            // dropped while the good peer's queue was still full. It succeeds once any of them
            // arrives.
            auto served = [&] {
                for (const auto& m : good.received) {
                    if (m.message.data && as_chars(*m.message.data).starts_with("after")) return true;
                }
                EXPECT_TRUE(target.gossip->publish(kTopic, b("after " + std::to_string(attempt++))));
                return false;
            };
            // A longer limit than the default, leaving time for the good peer's queue to drain
            // after the burst.
            EXPECT_TRUE(co_await wait_until(served, 20s));

            // raw has no Gossipsub, so shutting down its swarm is all it needs.
            raw->shutdown();
            good.stop();
            target.stop();
        },
        40s));
}

}  // namespace
}  // namespace p2p::gossipsub
