// Many nodes in one process: fifty whole Nodes over the in-memory
// transport, joined in a chain, where a name registered at one end is
// resolved at the other through the hash table alone.
#include <gtest/gtest.h>

#include "orvi-node/src/test_support.hpp"
#include "p2p/transport/memory_transport.hpp"

namespace orvi::testing {
namespace {

TEST(MemoryNetwork, FiftyNodesInAChainResolveANameAcrossIt) {
    constexpr int kNodes = 50;
    Network net;
    auto memory = std::make_shared<p2p::MemoryTransport>();
    std::vector<TestNode*> nodes;
    for (int i = 0; i < kNodes; ++i) {
        nodes.push_back(&net.add([&](NodeSettings& s) {
            s.transports = {memory};
            s.listen = {*p2p::Multiaddr::parse("/memory/0")};
        }));
        if (i > 0) net.connect(*nodes[i], *nodes[i - 1]);
    }
    // Each node only dialled its neighbour. The lookups every node makes of
    // itself when its routing table grows spread what each knows, as they
    // would in a network joined one node at a time; wait for that.
    ASSERT_FALSE(nodes.front()->node->is_connected(nodes.back()->id()));
    const bool spread = net.run_until(
        [&] {
            for (const TestNode* n : nodes) {
                if (n->node->peers().size() < 4) return false;
            }
            return true;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(spread) << "routing tables did not spread beyond the chain";

    nodes.front()->node->register_name("alice");
    std::optional<std::optional<p2p::PeerId>> found;
    // The put of the record and the first lookup start together, so a
    // lookup may end before the record is stored: it is tried again. Each
    // lookup ends by its own limit; the loop is given well beyond it, as a
    // slow machine (or a sanitizer) may take long to run fifty nodes.
    for (int attempt = 0; attempt < 5 && !(found && *found); ++attempt) {
        found = net.run(nodes.back()->node->resolve("alice", std::chrono::seconds(10)), std::chrono::seconds(60));
    }
    ASSERT_TRUE(found && *found) << "alice was not found across the chain";
    EXPECT_EQ(**found, nodes.front()->peer());
    EXPECT_EQ(nodes.back()->count<node_event::NameResolved>(), 1u);
}

}  // namespace
}  // namespace orvi::testing
