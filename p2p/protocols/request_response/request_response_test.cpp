// Request-response between two swarms over the in-memory transport: the
// per-connection limit on exchanges under load from both sides at once.
#include "p2p/protocols/request_response/request_response.hpp"

#include <gtest/gtest.h>

#include "p2p/testing/co_assert.hpp"
#include "p2p/testing/run.hpp"
#include "p2p/transport/memory_transport.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

struct Side {
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<RequestResponse> rr;
    Multiaddr addr;
};

Task<base::Result<Side>> start_side(Executor ex, std::shared_ptr<MemoryTransport> memory,
                                    RequestResponseConfig config) {
    Side s;
    s.swarm = std::make_shared<Swarm>(ex, ex, Ed25519Keypair::generate(), SwarmConfig{},
                                      std::vector<std::shared_ptr<Transport>>{memory});
    s.rr = std::make_shared<RequestResponse>(s.swarm, config);
    // Every request is answered at once with its own bytes.
    s.rr->on_request = [](RequestResponse::InboundRequest r) { r.slot->respond(std::move(r.request)); };
    s.rr->install();
    auto addrs = co_await s.swarm->listen(Multiaddr::from_memory(0));
    if (!addrs) co_return std::move(addrs).error();
    s.addr = addrs->front();
    co_return s;
}

// Both sides send far more requests than the limit at once, on one
// connection. Were the slots shared by both directions, each side could
// fill them with requests waiting for answers the other side has no slot
// to give, and only time-outs would free them. Every request must be
// answered, each with its own bytes, and the waiting ones in turn.
TEST(RequestResponse, BurstsFromBothSidesOnOneConnectionAreAllAnswered) {
    constexpr int kRequests = 300;
    ASSERT_TRUE(testing::run_task(
        [](Executor ex) -> Task<void> {
            auto memory = std::make_shared<MemoryTransport>();
            RequestResponseConfig config;
            config.protocol = "/test/echo/1";
            config.max_concurrent_streams = 4;
            config.timeout = 5s;
            auto a = co_await start_side(ex, memory, config);
            auto b = co_await start_side(ex, memory, config);
            CO_ASSERT_TRUE(a && b);
            auto dialled = co_await a->swarm->dial(b->addr);
            CO_ASSERT_TRUE(dialled);

            int answered = 0;
            int wrong = 0;
            int failed = 0;
            for (Side* from : {&*a, &*b}) {
                from->rr->on_response = [&](RequestResponse::Response r) {
                    ++answered;
                    if (r.response.size() != 2) ++wrong;
                };
                from->rr->on_failure = [&](RequestResponse::Failure) { ++failed; };
            }
            for (int i = 0; i < kRequests; ++i) {
                const Bytes body{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
                a->rr->send_request(b->swarm->local_peer(), body);
                b->rr->send_request(a->swarm->local_peer(), body);
            }
            EXPECT_EQ(a->rr->outstanding(b->swarm->local_peer()), static_cast<std::size_t>(kRequests));
            const bool done = co_await testing::wait_until([&] { return answered + failed == 2 * kRequests; }, 15s);
            EXPECT_TRUE(done);
            EXPECT_EQ(answered, 2 * kRequests);
            EXPECT_EQ(failed, 0);
            EXPECT_EQ(wrong, 0);
            EXPECT_EQ(a->rr->outstanding(b->swarm->local_peer()), 0u);
            a->swarm->shutdown();
            b->swarm->shutdown();
        },
        30s));
}

}  // namespace
}  // namespace p2p
