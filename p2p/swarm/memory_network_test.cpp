// Fifty swarms in one process over the in-memory transport, each with the
// real Kademlia and Identify as a node runs them, on one single-threaded
// io_context: the network is built as a star around one node, and a record
// one node stores is found by a node that has no connection to it.
#include <gtest/gtest.h>

#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/kademlia.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/testing/co_assert.hpp"
#include "p2p/testing/run.hpp"
#include "p2p/transport/memory_transport.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

constexpr std::size_t kNodes = 50;

struct Node {
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<kad::Kademlia> kad;
    std::shared_ptr<Identify> identify;
    Multiaddr addr;
    // Shared with the observer, which may be called after the test body.
    std::shared_ptr<std::vector<kad::KadEvent>> events = std::make_shared<std::vector<kad::KadEvent>>();

    template <class T>
    const T* find(const std::function<bool(const T&)>& pred) const {
        for (const auto& ev : *events) {
            if (const T* t = std::get_if<T>(&ev); t && pred(*t)) return t;
        }
        return nullptr;
    }
};

Task<base::Result<Node>> start_node(Executor ex, std::shared_ptr<MemoryTransport> memory,
                                    const kad::KademliaConfig& kc) {
    Node n;
    n.swarm = std::make_shared<Swarm>(ex, ex, Ed25519Keypair::generate(), SwarmConfig{},
                                      std::vector<std::shared_ptr<Transport>>{memory});
    n.kad = std::make_shared<kad::Kademlia>(n.swarm, kc);
    n.kad->add_observer([events = n.events](const kad::KadEvent& ev) { events->push_back(ev); });
    n.kad->install();
    // As in the node: the listen addresses a peer reports go into the
    // routing table.
    n.identify = std::make_shared<Identify>(n.swarm, IdentifyConfig{});
    n.identify->add_observer([kad = n.kad](const IdentifyInfo& info) {
        for (const auto& a : info.listen_addrs) kad->add_address(info.peer, a);
    });
    n.identify->install();
    auto addrs = co_await n.swarm->listen(Multiaddr::from_memory(0));
    if (!addrs) co_return std::move(addrs).error();
    n.addr = addrs->front();
    co_return n;
}

TEST(MemoryNetwork, FiftyKademliaNodesStoreAndFindARecord) {
    ASSERT_TRUE(testing::run_task(
        [](Executor ex) -> Task<void> {
            auto memory = std::make_shared<MemoryTransport>();
            kad::KademliaConfig kc;
            kc.request_timeout = 2s;
            kc.query_timeout = 10s;
            std::vector<Node> nodes;
            for (std::size_t i = 0; i < kNodes; ++i) {
                auto n = co_await start_node(ex, memory, kc);
                CO_ASSERT_TRUE(n);
                nodes.push_back(std::move(*n));
            }
            struct Shutdown {
                std::vector<Node>& nodes;
                ~Shutdown() {
                    for (auto& n : nodes) {
                        n.kad->shutdown();
                        n.swarm->shutdown();
                    }
                }
            } shutdown{nodes};

            // The star: every node joins through node 0 and bootstraps.
            const Node& hub = nodes[0];
            for (std::size_t i = 1; i < kNodes; ++i) nodes[i].kad->add_address(hub.swarm->local_peer(), hub.addr);
            const auto bootstrapped = [&] {
                return std::all_of(nodes.begin() + 1, nodes.end(), [](const Node& n) {
                    return n.find<kad::kad_event::BootstrapFinished>([](const auto&) { return true; });
                });
            };
            CO_ASSERT_TRUE(co_await wait_until(bootstrapped, 20000ms));
            EXPECT_EQ(hub.swarm->connected_peers().size(), kNodes - 1);

            const BytesView key_text = as_bytes("/orvi/test/far-away");
            const BytesView value_text = as_bytes("found across the network");
            const Bytes key(key_text.begin(), key_text.end());
            const Bytes value(value_text.begin(), value_text.end());
            Node& putter = nodes[1];
            auto put = putter.kad->put_record(key, value);
            CO_ASSERT_TRUE(put);
            const kad::QueryId put_id = *put;
            const auto put_finished = [&] {
                return putter.find<kad::kad_event::PutRecordFinished>(
                    [put_id](const auto& e) { return e.query == put_id; });
            };
            const auto stored = [&] { return put_finished() != nullptr; };
            CO_ASSERT_TRUE(co_await wait_until(stored, 15000ms));
            EXPECT_GE(put_finished()->stored, 1u);

            // The finder holds no copy (chosen after the put, which may have
            // stored on any node close to the key) and, where there is such
            // a node, has no connection to the putter: the record has to
            // come from other nodes.
            const auto no_copy = [&](const Node& n) { return n.kad->store().get(key) == nullptr; };
            auto finder = std::find_if(nodes.rbegin(), nodes.rend() - 2, [&](const Node& n) {
                return no_copy(n) && !putter.swarm->is_connected(n.swarm->local_peer());
            });
            if (finder == nodes.rend() - 2) finder = std::find_if(nodes.rbegin(), nodes.rend() - 2, no_copy);
            CO_ASSERT_TRUE(finder != nodes.rend() - 2);

            const kad::QueryId get_id = finder->kad->get_record(key);
            const auto get_finished = [&] {
                return finder->find<kad::kad_event::GetRecordFinished>(
                    [get_id](const auto& e) { return e.query == get_id; });
            };
            const auto looked_up = [&] { return get_finished() != nullptr; };
            CO_ASSERT_TRUE(co_await wait_until(looked_up, 15000ms));
            const auto* found = finder->find<kad::kad_event::RecordFound>(
                [get_id](const auto& e) { return e.query == get_id; });
            CO_ASSERT_TRUE(found);
            EXPECT_EQ(found->value, value);
            EXPECT_TRUE(found->peer.has_value());  // from another node, not a local copy
            EXPECT_GE(get_finished()->records_found, 1u);
        },
        60s));
}

}  // namespace
}  // namespace p2p
