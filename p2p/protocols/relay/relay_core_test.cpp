// The relay's bookkeeping driven by hand with a fake time: caps on
// reservations and circuits, renewal, expiry, and the limits handed out.
#include "p2p/protocols/relay/relay_core.hpp"

#include <gtest/gtest.h>

#include "p2p/core/keys.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

PeerId random_peer() {
    return PeerId::from_public_key(Ed25519Keypair::generate().public_key());
}

RelayLimits small_limits() {
    RelayLimits l;
    l.reservation_ttl = 60s;
    l.max_reservations = 4;
    l.max_reservations_per_ip = 2;
    l.max_circuits = 3;
    l.max_circuits_per_peer = 2;
    l.circuit_bytes = 1000;
    l.circuit_duration = 30s;
    return l;
}

const TimePoint t0{};

TEST(RelayCore, ReservationCapsRefuseAFloodButKeepEarlierOnes) {
    RelayCore core(small_limits());
    const std::vector<PeerId> peers{random_peer(), random_peer(), random_peer(), random_peer(),
                                    random_peer()};
    // Two per IP, four in all.
    struct Step {
        std::size_t peer;
        const char* ip;
        Status want;
    };
    const std::vector<Step> steps{
        {0, "10.0.0.1", Status::ok},
        {1, "10.0.0.1", Status::ok},
        {2, "10.0.0.1", Status::resource_limit_exceeded},  // third from one IP
        {2, "10.0.0.2", Status::ok},
        {3, "", Status::ok},                               // no IP to count by
        {4, "10.0.0.3", Status::resource_limit_exceeded},  // total cap
        {0, "10.0.0.1", Status::ok},                       // renewal takes no new place
        {1, "10.0.0.2", Status::ok},                       // renewal from a new IP with room
        {0, "10.0.0.2", Status::resource_limit_exceeded},  // ... but not into a full one
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        EXPECT_EQ(core.reserve(peers[s.peer], s.ip, t0).status, s.want) << "step " << i;
    }
    EXPECT_EQ(core.num_reservations(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(core.has_reservation(peers[i], t0));
    // Peer 1 moved from 10.0.0.1 to 10.0.0.2: 10.0.0.1 has room again.
    core.cancel_reservation(peers[3]);
    EXPECT_EQ(core.reserve(peers[4], "10.0.0.1", t0).status, Status::ok);
}

TEST(RelayCore, RenewalExtendsAndExpiryFreesThePlace) {
    auto limits = small_limits();
    limits.max_reservations = 1;
    RelayCore core(limits);
    const PeerId a = random_peer(), b = random_peer();
    auto first = core.reserve(a, "10.0.0.1", t0);
    ASSERT_EQ(first.status, Status::ok);
    EXPECT_EQ(first.expires, t0 + 60s);
    auto renewed = core.reserve(a, "10.0.0.1", t0 + 50s);
    ASSERT_EQ(renewed.status, Status::ok);
    EXPECT_EQ(renewed.expires, t0 + 110s);
    EXPECT_TRUE(core.has_reservation(a, t0 + 100s));
    EXPECT_EQ(core.reserve(b, "10.0.0.2", t0 + 100s).status, Status::resource_limit_exceeded);
    EXPECT_FALSE(core.has_reservation(a, t0 + 110s));
    EXPECT_EQ(core.expire(t0 + 110s), std::nullopt);
    EXPECT_EQ(core.reserve(b, "10.0.0.2", t0 + 110s).status, Status::ok);
    EXPECT_EQ(core.expire(t0 + 111s), t0 + 170s);
}

TEST(RelayCore, CircuitAdmission) {
    RelayCore core(small_limits());
    const PeerId target = random_peer(), target2 = random_peer(), a = random_peer(),
                 b = random_peer(), nobody = random_peer();
    ASSERT_EQ(core.reserve(target, "", t0).status, Status::ok);
    ASSERT_EQ(core.reserve(target2, "", t0).status, Status::ok);

    EXPECT_EQ(core.open_circuit(a, nobody, t0).status, Status::no_reservation);
    EXPECT_EQ(core.open_circuit(a, target, t0 + 61s).status, Status::no_reservation);
    EXPECT_EQ(core.open_circuit(target, target, t0).status, Status::permission_denied);

    auto c1 = core.open_circuit(a, target, t0);
    ASSERT_EQ(c1.status, Status::ok);
    EXPECT_EQ(c1.limit.data, 1000u);
    EXPECT_EQ(c1.limit.duration, 30u);
    auto c2 = core.open_circuit(b, target, t0);
    ASSERT_EQ(c2.status, Status::ok);
    // The target is at its two circuits.
    EXPECT_EQ(core.open_circuit(a, target, t0).status, Status::resource_limit_exceeded);
    auto c3 = core.open_circuit(a, target2, t0);
    ASSERT_EQ(c3.status, Status::ok);
    // The relay is at its three; so is source a at two.
    EXPECT_EQ(core.open_circuit(b, target2, t0).status, Status::resource_limit_exceeded);
    core.close_circuit(c1.id);
    core.close_circuit(c1.id);  // twice is harmless
    EXPECT_EQ(core.num_circuits(), 2u);
    EXPECT_EQ(core.open_circuit(b, target2, t0).status, Status::ok);
    EXPECT_EQ(core.open_circuit(a, target2, t0).status, Status::resource_limit_exceeded);
}

}  // namespace
}  // namespace p2p::relay
