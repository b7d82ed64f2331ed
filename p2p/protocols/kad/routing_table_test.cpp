/*
 * Tests the Kademlia key helpers and RoutingTable with deterministic inputs. peer() builds
 * distinct keys from a counter, so peers_in_bucket() can find IDs that land in a chosen bucket by
 * hashing successive candidates. Each test drives time itself, passing increasing time points from
 * t0 to update() and ping_result(), then checks bucket order, eviction, admission of pending
 * candidates and address merging. The brute-force test checks closest() against a full sort of
 * every inserted peer by XOR distance.
 */
#include "p2p/protocols/kad/routing_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using Kind = RoutingTable::UpdateResult::Kind;

// A value-initialized steady_clock time point; the tests only use offsets from it, such as t0 +
// 1s.
const TimePoint t0{};

// A peer ID from a made-up public key; the routing table only hashes IDs.
PeerId peer(std::uint32_t n) {
    // Only the first four bytes depend on n, filled with n's bytes lowest first (n = 0x0102 gives
    // key[0] = 0x02 and key[1] = 0x01), so different 32-bit values of n give different keys.
    Ed25519PublicKey key{};
    for (int i = 0; i < 4; ++i)
        key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    key[31] = 0x5a;
    return PeerId::from_public_key(key);
}

Multiaddr addr(int n) {
    // The tests pass only small n (0 to 19), so the text is always a well-formed IPv4 TCP address
    // for value() to unwrap.
    return Multiaddr::parse("/ip4/10.0.0." + std::to_string(n) + "/tcp/4001").value();
}

// `count` distinct peers that all fall in bucket `index` of `local`.
std::vector<PeerId> peers_in_bucket(const PeerId& local, int index, std::size_t count) {
    std::vector<PeerId> out;
    const Key local_key = key_for_peer(local);
    // Starting at 1000 keeps the candidates apart from the small-numbered peers the tests use
    // directly, such as the local peer(0). A hashed key lands in bucket i with probability
    // 2^-(256-i): about one candidate in 2 for bucket 255 and one in 64 for bucket 250, so the
    // search is only quick for buckets near the top.
    for (std::uint32_t n = 1000; out.size() < count; ++n) {
        PeerId p = peer(n);
        if (bucket_index(local_key, key_for_peer(p)) == index) out.push_back(p);
    }
    return out;
}

std::vector<PeerId> bucket_peers(const RoutingTable& table, std::size_t index) {
    std::vector<PeerId> out;
    // bucket() lists entries least recently seen first, so the vectors the tests compare are in
    // that order.
    for (const auto& e : table.bucket(index)) out.push_back(e.peer);
    return out;
}

TEST(KadKey, HashesAndDistance) {
    // SHA-256("abc").
    const Key abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                     0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                     0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(key_for_record(as_bytes("abc")), abc);
    const PeerId p = peer(1);
    // Both functions must hash the same binary form of the peer ID.
    EXPECT_EQ(key_for_peer(p), key_for_record(p.bytes()));

    // The shared last byte 0x0f cancels out and 0xf0 ^ 0x0f = 0xff, so the distance is 0xff
    // followed by 31 zero bytes.
    Key a{}, b{};
    a[0] = 0xf0;
    a[31] = 0x0f;
    b[0] = 0x0f;
    b[31] = 0x0f;
    Key expected{};
    expected[0] = 0xff;
    EXPECT_EQ(distance(a, b), expected);
    EXPECT_EQ(distance(a, a), Key{});
}

TEST(KadKey, BucketIndex) {
    struct Case {
        std::size_t byte;
        std::uint8_t bits;  // XORed into an otherwise equal key
        int expected;
    };
    // Bit p (0 = lowest) of byte b maps to bucket 8 * (31 - b) + p. Examples: byte 1 with 0x40
    // gives 8 * 30 + 6 = 246, and byte 31 with 0x03 gives 1, because only the highest differing
    // bit counts.
    const Case cases[] = {
        {0, 0x80, 255},                                // first bit
        {0, 0x01, 248},                                // last bit of the first byte
        {0, 0xff, 255},                                // the highest of several bits counts
        {1, 0x40, 246}, {31, 0x80, 7}, {31, 0x01, 0},  // last bit
        {31, 0x03, 1},
    };
    Key local{};
    // A nonzero, varied local key; i * 37 wraps modulo 256 through the uint8_t cast.
    for (std::size_t i = 0; i < local.size(); ++i) local[i] = static_cast<std::uint8_t>(i * 37);
    EXPECT_EQ(bucket_index(local, local), -1);
    for (const auto& c : cases) {
        Key other = local;
        other[c.byte] ^= c.bits;
        EXPECT_EQ(bucket_index(local, other), c.expected)
            << "byte " << c.byte << " bits " << int(c.bits);
        // The index must not depend on argument order, since XOR is symmetric.
        EXPECT_EQ(bucket_index(other, local), c.expected);
    }
}

TEST(RoutingTable, ClosestMatchesBruteForce) {
    const PeerId local = peer(0);
    // Buckets large enough to keep every peer, so the brute-force list is
    // exactly the set of peers inserted.
    RoutingTable table(local, 500);
    // A fixed seed makes the peer set and the random targets the same on every run, so failures
    // reproduce.
    std::mt19937 rng(12345);
    std::vector<PeerId> peers;
    while (peers.size() < 500) {
        // Random counters can repeat or hit the local peer; skipping those leaves exactly 500
        // distinct additions.
        PeerId p = peer(rng());
        if (p == local || std::find(peers.begin(), peers.end(), p) != peers.end()) continue;
        ASSERT_EQ(table.update(p, {addr(1)}, t0).kind, Kind::added);
        peers.push_back(p);
    }
    ASSERT_EQ(table.size(), 500u);

    // Targets include the local key, a stored peer's own key (that peer must come first, at
    // distance zero), the all-zero and all-ones extremes, and five random keys.
    std::vector<Key> targets = {key_for_peer(local), key_for_peer(peers[17]), Key{}};
    Key all_ones;
    all_ones.fill(0xff);
    targets.push_back(all_ones);
    for (int i = 0; i < 5; ++i) {
        Key k;
        for (auto& byte : k) byte = static_cast<std::uint8_t>(rng());
        targets.push_back(k);
    }

    for (const Key& target : targets) {
        std::vector<PeerId> sorted = peers;
        // Comparing distance arrays byte by byte orders them numerically, which is what closest()
        // must reproduce.
        std::sort(sorted.begin(), sorted.end(), [&](const PeerId& a, const PeerId& b) {
            return distance(key_for_peer(a), target) < distance(key_for_peer(b), target);
        });
        // The counts cover none, one, a bucket's worth, exactly all 500, and more than are stored;
        // 600 must return only 500.
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{20}, std::size_t{500},
                                  std::size_t{600}}) {
            const auto got = table.closest(target, count);
            ASSERT_EQ(got.size(), std::min<std::size_t>(count, 500));
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].peer, sorted[i]) << "count " << count << " position " << i;
            }
        }
    }
}

TEST(RoutingTable, FullBucketPingAliveKeepsEntry) {
    const PeerId local = peer(0);
    RoutingTable table(local, 2);
    // With k = 2, the third peer in bucket 255 meets a full bucket.
    const auto p = peers_in_bucket(local, 255, 3);
    EXPECT_EQ(table.update(p[0], {addr(0)}, t0).kind, Kind::added);
    EXPECT_EQ(table.update(p[1], {addr(1)}, t0 + 1s).kind, Kind::added);

    auto r = table.update(p[2], {addr(2)}, t0 + 2s);
    EXPECT_EQ(r.kind, Kind::pending);
    // p[0], seen at t0, is the least recently seen entry, so it is the one to ping.
    EXPECT_EQ(r.ping, p[0]);
    EXPECT_FALSE(table.contains(p[2]));

    // An alive outcome admits no one and moves p[0] to the recent end, which leaves the order
    // p[1], p[0].
    EXPECT_EQ(table.ping_result(p[0], true, t0 + 3s), std::nullopt);
    EXPECT_EQ(bucket_peers(table, 255), (std::vector<PeerId>{p[1], p[0]}));
    EXPECT_EQ(table.find(p[0])->last_seen, t0 + 3s);
    EXPECT_FALSE(table.contains(p[2]));
    // The candidate was dropped: a dead outcome now admits nobody.
    EXPECT_EQ(table.ping_result(p[1], false, t0 + 4s), std::nullopt);
    EXPECT_EQ(table.size(), 1u);
}

TEST(RoutingTable, FullBucketPingDeadEvicts) {
    const PeerId local = peer(0);
    RoutingTable table(local, 2);
    const auto p = peers_in_bucket(local, 255, 4);
    table.update(p[0], {}, t0);
    table.update(p[1], {}, t0 + 1s);
    // Seeing p[0] again makes p[1] the least recently seen.
    EXPECT_EQ(table.update(p[0], {}, t0 + 2s).kind, Kind::updated);

    // The bucket is full with p[0] and p[1], so p[2] becomes the candidate and p[1] is named for
    // the ping.
    auto r = table.update(p[2], {addr(2)}, t0 + 3s);
    EXPECT_EQ(r.kind, Kind::pending);
    EXPECT_EQ(r.ping, p[1]);
    // A newer candidate replaces the older one.
    r = table.update(p[3], {addr(3)}, t0 + 4s);
    EXPECT_EQ(r.kind, Kind::pending);
    EXPECT_EQ(r.ping, p[1]);

    // The dead outcome evicts p[1] and admits the latest candidate p[3] at the recent end; p[2]
    // was replaced earlier and never enters.
    EXPECT_EQ(table.ping_result(p[1], false, t0 + 5s), p[3]);
    EXPECT_EQ(bucket_peers(table, 255), (std::vector<PeerId>{p[0], p[3]}));
    // The admitted candidate keeps the addresses it was seen with while pending.
    EXPECT_EQ(table.addresses(p[3]), std::vector<Multiaddr>{addr(3)});
    EXPECT_FALSE(table.contains(p[1]));
    EXPECT_FALSE(table.contains(p[2]));
    // A second outcome for the evicted peer changes nothing.
    EXPECT_EQ(table.ping_result(p[1], false, t0 + 6s), std::nullopt);
    EXPECT_EQ(table.size(), 2u);
}

TEST(RoutingTable, RemoveAdmitsPendingCandidate) {
    const PeerId local = peer(0);
    RoutingTable table(local, 2);
    const auto p = peers_in_bucket(local, 255, 3);
    table.update(p[0], {}, t0);
    table.update(p[1], {}, t0);
    ASSERT_EQ(table.update(p[2], {}, t0).kind, Kind::pending);

    // Freeing a slot admits the pending p[2] at the recent end.
    EXPECT_TRUE(table.remove(p[1]));
    EXPECT_EQ(bucket_peers(table, 255), (std::vector<PeerId>{p[0], p[2]}));
    // Removing a peer that is already gone reports false.
    EXPECT_FALSE(table.remove(p[1]));
    // The ping answer arriving late must not evict anyone else.
    EXPECT_EQ(table.ping_result(p[0], true, t0 + 1s), std::nullopt);
    EXPECT_EQ(table.size(), 2u);
}

TEST(RoutingTable, AddressesMergedNewestFirstAndBounded) {
    RoutingTable table(peer(0));
    const PeerId p = peer(7);
    EXPECT_EQ(table.update(p, {addr(1), addr(2)}, t0).kind, Kind::added);
    // New addresses go first with duplicates and the empty address dropped: [3, 1, 3, {}] becomes
    // [3, 1]; of the known [1, 2] only 2 is new, giving [3, 1, 2].
    EXPECT_EQ(table.update(p, {addr(3), addr(1), addr(3), Multiaddr{}}, t0 + 1s).kind,
              Kind::updated);
    EXPECT_EQ(table.addresses(p), (std::vector<Multiaddr>{addr(3), addr(1), addr(2)}));
    EXPECT_EQ(table.find(p)->last_seen, t0 + 1s);

    // No addresses: the known ones stay.
    table.update(p, {}, t0 + 2s);
    EXPECT_EQ(table.addresses(p).size(), 3u);

    std::vector<Multiaddr> many;
    for (int i = 10; i < 20; ++i) many.push_back(addr(i));
    // Ten new addresses push out the three old ones and are cut to the newest eight, addr(10) to
    // addr(17), in the order given.
    table.update(p, many, t0 + 3s);
    EXPECT_EQ(table.addresses(p),
              std::vector<Multiaddr>(many.begin(), many.begin() + kMaxAddressesPerPeer));
    // An unknown peer has no addresses.
    EXPECT_TRUE(table.addresses(peer(8)).empty());
}

TEST(RoutingTable, LocalPeerIgnored) {
    const PeerId local = peer(0);
    RoutingTable table(local);
    // Every operation treats the local peer as absent.
    EXPECT_EQ(table.update(local, {addr(1)}, t0).kind, Kind::ignored);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.contains(local));
    EXPECT_EQ(table.ping_result(local, false, t0), std::nullopt);
    EXPECT_FALSE(table.remove(local));
    EXPECT_TRUE(table.non_empty_buckets().empty());
}

TEST(RoutingTable, NonEmptyBuckets) {
    const PeerId local = peer(0);
    RoutingTable table(local);
    const auto far = peers_in_bucket(local, 255, 1);
    const auto near = peers_in_bucket(local, 250, 1);
    table.update(far[0], {}, t0);
    table.update(near[0], {}, t0);
    // Indices come back in ascending order whatever the insertion order.
    EXPECT_EQ(table.non_empty_buckets(), (std::vector<std::size_t>{250, 255}));
    EXPECT_EQ(bucket_peers(table, 250), near);
    // The test expects an index past 255 to give an empty bucket.
    EXPECT_TRUE(table.bucket(256).empty());
}

}  // namespace
}  // namespace p2p::kad
