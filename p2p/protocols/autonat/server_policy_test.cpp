/*
 * Exercises ServerPolicy through decide alone. A table of requests, each on a fresh policy, checks
 * which addresses are dialled or that the request is refused with the expected status. Two further
 * tests drive one policy through time to check the per-peer interval, the global window and the
 * bound on tracked peers. Helpers build multiaddrs from text and Dial messages whose peer info
 * names a chosen peer.
 */
#include "p2p/protocols/autonat/server_policy.hpp"

#include <gtest/gtest.h>

#include "p2p/core/keys.hpp"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// The parse result is dereferenced unchecked, so every string given here must parse.
Multiaddr ma(std::string_view s) {
    return *Multiaddr::parse(s);
}

// Generates a new key on each call, so every call yields a distinct peer.
PeerId peer() {
    return PeerId::from_public_key(Ed25519Keypair::generate().public_key());
}

// The peer info's id is set to the given peer, which lets a case name someone other than the
// requester. Addresses go in as their byte form.
Dial dial_of(const PeerId& id, std::vector<std::string> addrs) {
    PeerInfo p;
    p.id = id.bytes();
    for (const auto& a : addrs) p.addrs.push_back(ma(a).bytes());
    return Dial{std::move(p)};
}

// A server with only a public address, so a loopback request finds no local address of its scope.
const std::vector<Multiaddr> kPublicServer{ma("/ip4/203.0.113.1/tcp/4001")};
// The added loopback listener makes loopback dial-backs acceptable.
const std::vector<Multiaddr> kLoopbackServer{ma("/ip4/127.0.0.1/tcp/4001"),
                                             ma("/ip4/203.0.113.1/tcp/4001")};

// Each case gives the connection's remote address, the Dial, the server's own addresses, the
// expected status and the expected dialled list, which is empty when the request is refused.
TEST(ServerPolicy, DialsOnlyTheRequestersOwnIp) {
    const PeerId requester = peer();
    const PeerId other = peer();
    const struct Case {
        const char* name;
        std::string observed;
        Dial dial;
        std::vector<Multiaddr> local;
        ResponseStatus status;
        std::vector<std::string> dialled;
    } cases[] = {
        {"same IP, any port",
         "/ip4/198.51.100.7/tcp/50123",
         dial_of(requester, {"/ip4/198.51.100.7/tcp/4001"}),
         kPublicServer,
         ResponseStatus::ok,
         {"/ip4/198.51.100.7/tcp/4001"}},
        {"third party's IP",
         "/ip4/198.51.100.7/tcp/50123",
         dial_of(requester, {"/ip4/192.0.2.1/tcp/4001"}),
         kPublicServer,
         ResponseStatus::e_dial_refused,
         {}},
        {"third party's IP is left out, own IP kept",
         "/ip4/198.51.100.7/tcp/50123",
         dial_of(requester, {"/ip4/192.0.2.1/tcp/4001",
                             "/ip4/198.51.100.7/tcp/4001/p2p/" + requester.to_base58()}),
         kPublicServer,
         ResponseStatus::ok,
         {"/ip4/198.51.100.7/tcp/4001"}},
        {"peer info names another peer",
         "/ip4/198.51.100.7/tcp/50123",
         dial_of(other, {"/ip4/198.51.100.7/tcp/4001"}),
         kPublicServer,
         ResponseStatus::e_dial_refused,
         {}},
        {"address names another peer",
         "/ip4/198.51.100.7/tcp/50123",
         dial_of(requester, {"/ip4/198.51.100.7/tcp/4001/p2p/" + other.to_base58()}),
         kPublicServer,
         ResponseStatus::e_dial_refused,
         {}},
        {"relayed connection",
         "/ip4/198.51.100.9/tcp/4001/p2p/" + other.to_base58() + "/p2p-circuit",
         dial_of(requester, {"/ip4/198.51.100.9/tcp/4001"}),
         kPublicServer,
         ResponseStatus::e_dial_refused,
         {}},
        {"relay address asked for",
         "/ip4/198.51.100.7/tcp/50123",
         dial_of(requester,
                 {"/ip4/198.51.100.7/tcp/4001/p2p/" + other.to_base58() + "/p2p-circuit"}),
         kPublicServer,
         ResponseStatus::e_dial_refused,
         {}},
        {"DNS name",
         "/ip4/198.51.100.7/tcp/50123",
         dial_of(requester, {"/dns4/example.com/tcp/4001"}),
         kPublicServer,
         ResponseStatus::e_dial_refused,
         {}},
        {"port 0",
         "/ip4/198.51.100.7/tcp/50123",
         dial_of(requester, {"/ip4/198.51.100.7/tcp/0"}),
         kPublicServer,
         ResponseStatus::e_dial_refused,
         {}},
        {"loopback while the server is not on loopback",
         "/ip4/127.0.0.1/tcp/50123",
         dial_of(requester, {"/ip4/127.0.0.1/tcp/4001"}),
         kPublicServer,
         ResponseStatus::e_dial_refused,
         {}},
        {"loopback while the server is on loopback",
         "/ip4/127.0.0.1/tcp/50123",
         dial_of(requester, {"/ip4/127.0.0.1/tcp/4001"}),
         kLoopbackServer,
         ResponseStatus::ok,
         {"/ip4/127.0.0.1/tcp/4001"}},
        {"another loopback IP",
         "/ip4/127.0.0.1/tcp/50123",
         dial_of(requester, {"/ip4/127.0.0.2/tcp/4001"}),
         kLoopbackServer,
         ResponseStatus::e_dial_refused,
         {}},
        {"IPv4-mapped observed address",
         "/ip6/::ffff:198.51.100.7/tcp/50123",
         dial_of(requester, {"/ip4/198.51.100.7/tcp/4001"}),
         kPublicServer,
         ResponseStatus::ok,
         {"/ip4/198.51.100.7/tcp/4001"}},
        {"same /64, another IPv6 host",
         "/ip6/2001:db8::1/tcp/50123",
         dial_of(requester, {"/ip6/2001:db8::2/tcp/4001"}),
         kPublicServer,
         ResponseStatus::e_dial_refused,
         {}},
        {"at most max_addrs, duplicates once",
         "/ip4/198.51.100.7/tcp/50123",
         dial_of(requester,
                 {"/ip4/198.51.100.7/tcp/1", "/ip4/198.51.100.7/tcp/1", "/ip4/198.51.100.7/tcp/2",
                  "/ip4/198.51.100.7/tcp/3", "/ip4/198.51.100.7/tcp/4", "/ip4/198.51.100.7/tcp/5"}),
         kPublicServer,
         ResponseStatus::ok,
         {"/ip4/198.51.100.7/tcp/1", "/ip4/198.51.100.7/tcp/2", "/ip4/198.51.100.7/tcp/3",
          "/ip4/198.51.100.7/tcp/4"}},
        {"no peer info",
         "/ip4/198.51.100.7/tcp/50123",
         Dial{},
         kPublicServer,
         ResponseStatus::e_bad_request,
         {}},
    };
    // A new policy per case keeps one case's rate-limit entries from refusing the next, since
    // every case uses the same requester at the same instant.
    for (const auto& c : cases) {
        ServerPolicy policy;
        auto d = policy.decide(requester, ma(c.observed), c.dial, c.local, TimePoint{} + 1h);
        EXPECT_EQ(d.status, c.status) << c.name << ": " << d.reason;
        std::vector<Multiaddr> expected;
        for (const auto& a : c.dialled) expected.push_back(ma(a));
        // Order is compared too. In the max_addrs case tcp/1 is kept, its repeat is skipped, and
        // tcp/2 to tcp/4 fill the four slots. tcp/5 is never inspected.
        EXPECT_EQ(d.addrs, expected) << c.name;
    }
}

TEST(ServerPolicy, UnreadableAddressesAreSkipped) {
    const PeerId requester = peer();
    Dial d = dial_of(requester, {"/ip4/198.51.100.7/tcp/4001"});
    // Placed first, the unparsable entry must be skipped rather than refuse the request. The
    // remaining address shares the observed IP but not its port, and is accepted.
    d.peer->addrs.insert(d.peer->addrs.begin(), Bytes{0xff, 0xff, 0x01});
    ServerPolicy policy;
    auto r = policy.decide(requester, ma("/ip4/198.51.100.7/tcp/9"), d, kPublicServer, TimePoint{});
    EXPECT_TRUE(r.accepted()) << r.reason;
}

TEST(ServerPolicy, AFloodIsRefusedBeyondTheLimitsAndServedLater) {
    ServerConfig cfg;
    cfg.per_peer_interval = 30s;
    cfg.global_limit = 5;
    cfg.global_window = 60s;
    // Allows 30 s per peer and 5 dial-backs per 60 s window.
    ServerPolicy policy(cfg);
    const TimePoint t0 = TimePoint{} + 1h;
    auto ask = [&](const PeerId& p, TimePoint at) {
        return policy.decide(p, ma("/ip4/198.51.100.7/tcp/9"),
                             dial_of(p, {"/ip4/198.51.100.7/tcp/4001"}), kPublicServer, at);
    };

    // One peer asking again and again: served once per interval.
    const PeerId eager = peer();
    EXPECT_TRUE(ask(eager, t0).accepted());
    for (int i = 1; i < 50; ++i) {
        // eager's last_served_ entry from t0 lasts until t0+30s, so each of these 49 asks, up to
        // t0+4.9s, is refused whatever the global count.
        EXPECT_EQ(ask(eager, t0 + i * 100ms).status, ResponseStatus::e_dial_refused);
    }
    // Many peers: the global limit holds whoever they are.
    std::vector<PeerId> crowd;
    for (int i = 0; i < 20; ++i) crowd.push_back(peer());
    std::size_t served = 0;
    for (const auto& p : crowd) served += ask(p, t0 + 10s).accepted() ? 1 : 0;
    // At t0+10s served_ still holds eager's entry from t0, so 4 of the 20 fit under the limit of
    // 5. The other 16 are refused and recorded nowhere.
    EXPECT_EQ(served, cfg.global_limit - 1);

    // Refusals did not count: once the window has passed, both are served.
    EXPECT_TRUE(ask(eager, t0 + 61s).accepted());
    // At t0+61s expire had dropped the t0 entries (t0+60s <= t0+61s), leaving the four from t0+10s
    // plus eager's new one. At t0+71s those four are gone (t0+70s <= t0+71s). crowd.back(),
    // refused earlier and never tracked, then finds a free slot.
    EXPECT_TRUE(ask(crowd.back(), t0 + 71s).accepted());
}

// With room for 3 tracked peers and a global limit too high to matter, 10 peers asking at one
// instant yield 3 served. The first three fill last_served_, none ages out at t0, and the other
// seven hit max_tracked_peers.
TEST(ServerPolicy, TrackedPeersAreBounded) {
    ServerConfig cfg;
    cfg.max_tracked_peers = 3;
    cfg.global_limit = 100;
    ServerPolicy policy(cfg);
    const TimePoint t0 = TimePoint{} + 1h;
    std::size_t served = 0;
    for (int i = 0; i < 10; ++i) {
        const PeerId p = peer();
        served += policy
                      .decide(p, ma("/ip4/198.51.100.7/tcp/9"),
                              dial_of(p, {"/ip4/198.51.100.7/tcp/1"}), kPublicServer, t0)
                      .accepted();
    }
    EXPECT_EQ(served, 3u);
}

}  // namespace
}  // namespace p2p::autonat
