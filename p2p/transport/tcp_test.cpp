// Dials from the listening port over loopback: what a hole punch relies on.
#include "p2p/transport/tcp.hpp"

#include <gtest/gtest.h>

#include "p2p/testing/co_assert.hpp"
#include "p2p/testing/run.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

TEST(TcpTransport, DialsFromTheListeningPortWhileStillListening) {
    ASSERT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        TcpTransport tcp;
        const auto any = *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
        auto a = co_await tcp.listen(ex, any);
        auto b = co_await tcp.listen(ex, any);
        auto c = co_await tcp.listen(ex, any);
        CO_ASSERT_TRUE(a && b && c);
        const auto a_addrs = (*a)->addresses();
        const auto a_port = tcp_endpoint(a_addrs.front())->port();

        // Two dials from A's port to two remotes: distinct connections.
        std::vector<Listener*> targets;
        targets.push_back(b->get());
        targets.push_back(c->get());
        for (Listener* target : targets) {
            const auto addr = target->addresses().front();
            auto out = co_await tcp.dial_from_listen_port(ex, addr, a_addrs, 5s);
            CO_ASSERT_TRUE(out);
            EXPECT_EQ(tcp_endpoint(out->local_addr)->port(), a_port);
            auto in = co_await target->accept(ex);
            CO_ASSERT_TRUE(in);
            EXPECT_EQ(tcp_endpoint(in->remote_addr)->port(), a_port);
        }
        // A's listener still takes connections.
        auto plain = co_await tcp.dial(ex, a_addrs.front(), 5s);
        CO_ASSERT_TRUE(plain);
        EXPECT_NE(tcp_endpoint(plain->local_addr)->port(), a_port);
        auto accepted = co_await (*a)->accept(ex);
        EXPECT_TRUE(accepted);

        // No listener of the family, or a name: a plain dial / an error.
        auto v6_only = *Multiaddr::parse("/ip6/::1/tcp/1");
        const std::vector<Multiaddr> v6_listen{v6_only};
        auto fallback = co_await tcp.dial_from_listen_port(ex, (*b)->addresses().front(), v6_listen, 5s);
        CO_ASSERT_TRUE(fallback);
        EXPECT_NE(tcp_endpoint(fallback->local_addr)->port(), a_port);
        const auto name = *Multiaddr::parse("/dns4/localhost/tcp/1");
        const std::optional<std::uint16_t> port = a_port;
        auto named = co_await tcp_connect(ex, name, 5s, port);
        EXPECT_FALSE(named);
        (*a)->close();
        (*b)->close();
        (*c)->close();
    }));
}

}  // namespace
}  // namespace p2p
