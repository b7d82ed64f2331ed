/*
 * Exercises RecordStore only through its public interface. The tests cover the key and value size
 * limits, replacement in a full store, the reserved local slots under a remote flood, the per-peer
 * quota traced put by put, expiry at exact boundaries, and provider limits and expiry. The helpers
 * build deterministic peers, addresses, keys and records. t0 is the clock's default time point,
 * and every time in the tests is an offset from it.
 */
#include "p2p/protocols/kad/record_store.hpp"

#include <gtest/gtest.h>

#include <string>

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using TimePoint = RecordStore::TimePoint;

// Only differences from t0 matter, since the store compares expiries with the `now` it is given
// and reads no clock of its own.
const TimePoint t0{};

// Writes the four bytes of n, least significant first, into an otherwise zero public key. Each n
// below 2^32 therefore yields a different key, and the same n always yields the same peer.
PeerId peer(std::uint32_t n) {
    Ed25519PublicKey key{};
    for (int i = 0; i < 4; ++i)
        key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return PeerId::from_public_key(key);
}

// n becomes the last octet of an IPv4 address; the tests use 1 and 10 to 19, so parsing always
// succeeds.
Multiaddr addr(int n) {
    return Multiaddr::parse("/ip4/10.0.0." + std::to_string(n) + "/tcp/4001").value();
}

// For example, key("/a/", 3) is the bytes "/a/3", and key("/a/0", 0) in PerPeerQuota is "/a/00".
Bytes key(std::string_view prefix, std::size_t n) {
    std::string s = std::string(prefix) + std::to_string(n);
    return Bytes(s.begin(), s.end());
}

// The third field is the publisher and is left empty. `from` keeps its default of nothing, so a
// remote record built here counts only toward the remote share and never toward a peer's quota.
Record record(Bytes k, bool local, std::optional<TimePoint> expires = std::nullopt) {
    return Record{std::move(k), Bytes{1, 2, 3}, std::nullopt, expires, local};
}

// An empty string means success, which lets the table-driven tests compare expected errors as
// plain strings.
std::string put_error(RecordStore& store, Record r) {
    auto result = store.put(std::move(r));
    return result ? std::string() : result.error().message();
}

// Each limit is probed on both sides: key sizes 0, 1, 256 and 257, and values of 66,560 and 66,561
// bytes. Every case runs for both remote and local records.
TEST(RecordStore, KeyAndValueSizeBounds) {
    struct Case {
        std::size_t key_size;
        std::size_t value_size;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {0, 1, "the record key is empty"},
        {1, 0, ""},
        {256, 1, ""},
        {257, 1, "the record key is too long"},
        {32, 66560, ""},
        {32, 66561, "the record is too large"},
    };
    for (bool local : {false, true}) {
        RecordStore store;
        // Giving each case its own key byte stops an accepted case from replacing an earlier one
        // under the same key.
        char fill = 'a';  // a different key for every case
        for (const auto& c : cases) {
            // peer(1) fills `publisher`, not `from`, so the per-peer quota plays no part here.
            Record r{Bytes(c.key_size, static_cast<std::uint8_t>(fill++)), Bytes(c.value_size, 'v'),
                     peer(1), std::nullopt, local};
            EXPECT_EQ(put_error(store, r), c.error)
                << "key " << c.key_size << " value " << c.value_size << " local " << local;
            if (c.error.empty()) {
                ASSERT_NE(store.get(r.key), nullptr);
                EXPECT_EQ(store.get(r.key)->value.size(), c.value_size);
            } else {
                // A refused put must leave nothing behind under the key.
                EXPECT_EQ(store.get(r.key), nullptr);
            }
        }
    }
}

// 1024 local records fill every slot, reserved ones included. After that a new key is refused, but
// replacing a stored key is accepted because it takes no slot.
TEST(RecordStore, FullStoreAcceptsReplacementOnly) {
    RecordStore store;
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_TRUE(store.put(record(key("/l/", i), true)));
    EXPECT_EQ(store.size(), 1024u);
    EXPECT_EQ(put_error(store, record(key("/l/", 1024), true)),
              "the store cannot hold any more records");

    // Besides the value, the replacement changes the publisher to peer(2), and the checks below
    // see both.
    Record replacement{key("/l/", 5), Bytes{9}, peer(2), std::nullopt, true};
    ASSERT_TRUE(store.put(replacement));
    EXPECT_EQ(store.get(key("/l/", 5))->value, Bytes{9});
    EXPECT_EQ(store.get(key("/l/", 5))->publisher, peer(2));
    EXPECT_EQ(store.size(), 1024u);

    EXPECT_TRUE(store.remove(key("/l/", 5)));
    EXPECT_FALSE(store.remove(key("/l/", 5)));
    // After the remove, one slot is free again, so the key that was refused above now fits.
    EXPECT_TRUE(store.put(record(key("/l/", 1024), true)));
    EXPECT_EQ(store.records().size(), 1024u);
}

// The remote share does not depend on how many local records exist. With one local record stored,
// 2000 remote attempts yield exactly 1024 - 64 = 960 stored, for 961 records in total.
TEST(RecordStore, RemoteFloodLeavesRoomForLocalRecords) {
    RecordStore store;
    ASSERT_TRUE(store.put(record(key("/mine/", 0), true)));

    std::size_t accepted = 0;
    for (std::size_t i = 0; i < 2000; ++i) {
        auto r = store.put(record(key("/remote/", i), false));
        if (r) {
            ++accepted;
        } else {
            EXPECT_EQ(r.error().message(), "the store cannot hold any more records");
        }
    }
    EXPECT_EQ(accepted, 960u);
    EXPECT_EQ(store.remote_size(), 960u);
    ASSERT_NE(store.get(key("/mine/", 0)), nullptr);

    // The reserved slots take local records until the whole store is full.
    for (std::size_t i = 1; i < 64; ++i) ASSERT_TRUE(store.put(record(key("/mine/", i), true)));
    EXPECT_EQ(store.size(), 1024u);
    // 961 + 63 = 1024 fills the whole store, so even a local record is now refused.
    EXPECT_FALSE(store.put(record(key("/mine/", 64), true)));

    // A remote peer can neither overwrite a local record nor grow its share
    // by replacing one; replacing its own share's records is fine.
    EXPECT_EQ(put_error(store, record(key("/mine/", 0), false)),
              "the key holds a record published by this node");
    EXPECT_TRUE(store.get(key("/mine/", 0))->local);
    // The store is full, but a remote record replacing a remote one takes no new slot, so
    // remote_size stays at 960.
    EXPECT_TRUE(store.put(record(key("/remote/", 3), false)));
    EXPECT_EQ(store.remote_size(), 960u);

    // A local record replacing a remote one moves the slot to the local side.
    ASSERT_TRUE(store.put(record(key("/remote/", 3), true)));
    EXPECT_EQ(store.remote_size(), 959u);
    EXPECT_TRUE(store.get(key("/remote/", 3))->local);
    // Removing a local record frees one slot in the whole store, and the remote share has room at
    // 959 of 960. The next remote put therefore fits, bringing the counts back to 960 and 1024.
    EXPECT_TRUE(store.remove(key("/mine/", 1)));
    EXPECT_TRUE(store.put(record(key("/remote/", 5000), false)));
    EXPECT_EQ(store.remote_size(), 960u);
    EXPECT_EQ(store.size(), 1024u);
}

// Puts in turn against a store with a quota of 3 records per peer.
TEST(RecordStore, PerPeerQuota) {
    const PeerId a = peer(1), b = peer(2);
    struct Put {
        const char* what;
        std::string key;
        std::optional<PeerId> from;  // nothing with local: the node's own
        bool local;
        std::string error;                 // empty: stored
        std::size_t from_a_after;          // slots a's puts hold afterwards
        std::optional<PeerId> holder = {};  // the peer remembered for the key afterwards
    };
    const std::string full = "the peer has stored as many records as it may";
    const Put puts[] = {
        {"a's first", "/a/0", a, false, "", 1, a},
        {"a's second", "/a/1", a, false, "", 2},
        {"a's third", "/a/2", a, false, "", 3},
        {"a's fourth: past its quota", "/a/3", a, false, full, 3},
        {"a replaces its own at the quota", "/a/1", a, false, "", 3, a},
        {"b is not kept out", "/b/0", b, false, "", 3, b},
        {"b replaces a's record: the slot stays a's", "/a/0", b, false, "", 3, a},
        {"the node's own record", "/mine/0", std::nullopt, true, "", 3},
        {"the node's own record over a's: a's slot is free", "/a/2", std::nullopt, true, "", 2},
        {"a's fourth fits now", "/a/3", a, false, "", 3},
        {"a past its quota again", "/a/4", a, false, full, 3},
        {"a remote record naming no peer", "/n/0", std::nullopt, false, "", 3},
    };
    // With max_records 16 and 2 reserved, the remote share is 14. The per-peer quota of 3 is
    // therefore always the limit that binds first in this table.
    RecordStore store(RecordStore::Limits{.max_records = 16, .reserved_for_local = 2,
                                          .max_records_per_peer = 3});
    for (const auto& p : puts) {
        // Fields in order: key, value, publisher, expiry, local and `from`.
        Record r{key(p.key, 0), Bytes{7}, std::nullopt, std::nullopt, p.local, p.from};
        EXPECT_EQ(put_error(store, r), p.error) << p.what;
        EXPECT_EQ(store.size_from(a), p.from_a_after) << p.what;
        // `holder` is checked only on the rows that name one.
        if (p.holder) {
            ASSERT_NE(store.get(r.key), nullptr) << p.what;
            EXPECT_EQ(store.get(r.key)->from, p.holder) << p.what;
        }
    }
    // b's replacement of "/a/00" left the slot with a, so b holds only "/b/00".
    EXPECT_EQ(store.size_from(b), 1u);
    // Removal and expiry give the slots back.
    EXPECT_TRUE(store.remove(key("/a/1", 0)));
    EXPECT_EQ(store.size_from(a), 2u);
    // The seven keys after the table are /a/0, /a/1, /a/2 (now local), /b/0, /mine/0, /a/3 and
    // /n/0. Removing /a/1 leaves 6 and a at 2; this put makes 7 and a 3. The expiry at t0+1s then
    // takes both counts back to 6 and 2.
    EXPECT_TRUE(store.put(Record{key("/a/5", 0), Bytes{7}, std::nullopt, t0 + 1s, false, a}));
    store.expire(t0 + 1s);
    EXPECT_EQ(store.size_from(a), 2u);
    EXPECT_EQ(store.size(), 6u);
}

TEST(RecordStore, ExpiryDropsRecordsAndFreesSlots) {
    // The remote share is 4 - 1 = 3.
    RecordStore store(RecordStore::Limits{.max_records = 4, .reserved_for_local = 1});
    ASSERT_TRUE(store.put(record(key("/a/", 0), false, t0 + 10s)));
    ASSERT_TRUE(store.put(record(key("/a/", 1), false, t0 + 20s)));
    ASSERT_TRUE(store.put(record(key("/a/", 2), false)));  // no expiry
    ASSERT_TRUE(store.put(record(key("/a/", 3), true, t0 + 10s)));
    // Both limits are reached here: 4 of 4 slots in total and 3 of 3 remote.
    EXPECT_FALSE(store.put(record(key("/a/", 4), false)));

    // One nanosecond before the earliest expiry, nothing goes.
    store.expire(t0 + 10s - 1ns);
    EXPECT_EQ(store.size(), 4u);
    // The expiry time itself counts as expired. Both the remote /a/0 and the local /a/3 are
    // dropped, leaving 2 remote records.
    store.expire(t0 + 10s);  // expiry time reached: dropped
    EXPECT_EQ(store.get(key("/a/", 0)), nullptr);
    EXPECT_EQ(store.get(key("/a/", 3)), nullptr);
    EXPECT_NE(store.get(key("/a/", 1)), nullptr);
    EXPECT_EQ(store.remote_size(), 2u);
    // With 2 records in total and 2 of 3 remote, the previously refused key now fits.
    EXPECT_TRUE(store.put(record(key("/a/", 4), false)));

    // /a/1 expires. /a/2 and /a/4 have no expiry, so they survive any time.
    store.expire(t0 + 1000h);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_NE(store.get(key("/a/", 2)), nullptr);
    EXPECT_NE(store.get(key("/a/", 4)), nullptr);
}

// peers 0 to 19 fill the key's 20 places, so peer(20) is refused.
TEST(RecordStore, ProviderBounds) {
    RecordStore store;
    const Bytes content = key("/content/", 0);
    for (std::uint32_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(store.add_provider(content, {peer(i), {addr(1)}, std::nullopt}));
    }
    auto r = store.add_provider(content, {peer(20), {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the key has as many providers as it can hold");

    // A provider already listed refreshes its entry even when the key is full;
    // addresses beyond 8 are dropped.
    std::vector<Multiaddr> many;
    for (int i = 10; i < 20; ++i) many.push_back(addr(i));
    // Of the 10 addresses, only the first 8 are kept. peer(4) stays at index 4 because a refresh
    // replaces its entry in place.
    ASSERT_TRUE(store.add_provider(content, {peer(4), many, t0 + 1h}));
    auto list = store.providers(content);
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[4].provider, peer(4));
    EXPECT_EQ(list[4].addrs, std::vector<Multiaddr>(many.begin(), many.begin() + 8));
    EXPECT_EQ(list[4].expires, t0 + 1h);

    // 1024 keys, counting the one above.
    for (std::size_t i = 1; i < 1024; ++i) {
        ASSERT_TRUE(store.add_provider(key("/content/", i), {peer(1), {}, std::nullopt}));
    }
    EXPECT_EQ(store.provider_key_count(), 1024u);
    r = store.add_provider(key("/content/", 1024), {peer(1), {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the store cannot hold providers for any more keys");
    // The key limit blocks only new keys; an existing key can still take a new provider.
    EXPECT_TRUE(store.add_provider(key("/content/", 7), {peer(2), {}, std::nullopt}));
    // A refused key leaves no entry behind.
    EXPECT_TRUE(store.providers(key("/content/", 1024)).empty());

    EXPECT_EQ(store.add_provider(Bytes{}, {peer(1), {}, std::nullopt}).error().message(),
              "the provider key is empty");
    EXPECT_EQ(store.add_provider(Bytes(257, 'k'), {peer(1), {}, std::nullopt}).error().message(),
              "the provider key is too long");
}

// Expiry at t0+10s removes peer(1) from both keys. Key b is left empty, so it is erased too.
TEST(RecordStore, ProviderExpiryAndRemoval) {
    RecordStore store;
    const Bytes a = key("/content/", 0);
    const Bytes b = key("/content/", 1);
    ASSERT_TRUE(store.add_provider(a, {peer(1), {}, t0 + 10s}));
    ASSERT_TRUE(store.add_provider(a, {peer(2), {}, t0 + 30s}));
    ASSERT_TRUE(store.add_provider(b, {peer(1), {}, t0 + 10s}));

    store.expire(t0 + 10s);
    ASSERT_EQ(store.providers(a).size(), 1u);
    EXPECT_EQ(store.providers(a)[0].provider, peer(2));
    EXPECT_TRUE(store.providers(b).empty());
    EXPECT_EQ(store.provider_key_count(), 1u);

    // peer(1) was already removed by expiry, so nothing is there to remove.
    EXPECT_FALSE(store.remove_provider(a, peer(1)));
    // Removing the last provider erases the key as well.
    EXPECT_TRUE(store.remove_provider(a, peer(2)));
    EXPECT_EQ(store.provider_key_count(), 0u);
}

}  // namespace
}  // namespace p2p::kad
