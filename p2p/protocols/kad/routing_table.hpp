// The Kademlia routing table: 256 k-buckets of peers, keyed by the XOR
// distance between SHA-256 hashes (the public libp2p Kademlia DHT document,
// "Distance" and "Kademlia routing table").
//
// Pure state: no I/O and no clock of its own. The caller passes the current
// time in and performs the pings the table asks for.
//
// Bucket i holds the peers whose key first differs from the local key at bit
// i, counting bit 255 as the most significant bit of the first byte; so bucket
// 255 holds the half of the key space farthest away and bucket 0 the single
// nearest slice. Within a bucket, entries are ordered from least recently seen
// to most recently seen.
//
// A full bucket does not drop its entries for a newcomer: update() keeps the
// newcomer as the bucket's single pending candidate and names the least
// recently seen entry, which the caller pings. ping_result() then either keeps
// the old entry (alive) or replaces it with the candidate (dead). Long-lived
// peers stay, which is what makes the table hard to flood with fresh IDs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/core/bytes.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::kad {

using Key = std::array<std::uint8_t, 32>;
using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kBucketCount = 256;
inline constexpr std::size_t kDefaultBucketSize = 20;   // k
inline constexpr std::size_t kMaxAddressesPerPeer = 8;  // newest kept

// SHA-256 of the peer ID's binary multihash.
Key key_for_peer(const PeerId& peer);
// SHA-256 of a record or provider key.
Key key_for_record(BytesView record_key);
// a XOR b. Compared as arrays (byte by byte), distances order numerically.
Key distance(const Key& a, const Key& b);
// Index of the highest bit in which the keys differ (0..255), or -1 when
// they are equal.
int bucket_index(const Key& local, const Key& other);

class RoutingTable {
public:
    struct Entry {
        PeerId peer;
        Key key;                       // key_for_peer(peer)
        std::vector<Multiaddr> addrs;  // newest first, at most kMaxAddressesPerPeer
        TimePoint last_seen;
    };

    struct UpdateResult {
        enum class Kind {
            added,    // inserted into a bucket with room
            updated,  // already present: seen now, addresses merged
            pending,  // bucket full: the caller pings `ping`
            ignored,  // the local peer
        };
        Kind kind;
        // With `pending`: the bucket's least recently seen entry. Pass the
        // outcome of pinging it to ping_result().
        std::optional<PeerId> ping;
    };

    // `k` is the bucket size; 0 is taken as 1.
    explicit RoutingTable(PeerId local, std::size_t k = kDefaultBucketSize);

    const PeerId& local_peer() const { return local_; }
    const Key& local_key() const { return local_key_; }
    std::size_t bucket_size() const { return k_; }

    // Records that `peer` was seen at `now` with the given addresses (which
    // go in front of the ones already known, duplicates dropped).
    //
    // A peer already in the table moves to the most recent end of its bucket.
    // A new peer goes into its bucket if there is room. Otherwise it becomes
    // the bucket's pending candidate, replacing any earlier candidate (the
    // newest contact is the likeliest to be reachable), and the result names
    // the least recently seen entry to ping. Updating the pending candidate
    // itself merges its addresses and asks for the same ping again.
    UpdateResult update(const PeerId& peer, std::vector<Multiaddr> addrs, TimePoint now);

    // The outcome of pinging `least_recent` after a `pending` result.
    // alive: the entry is seen now, and the bucket's candidate is dropped.
    // dead: the entry is evicted and the candidate takes its place.
    // Returns the candidate that was added, if any. An outcome for a peer no
    // longer in the table changes nothing but may still admit the candidate
    // if its bucket has room.
    std::optional<PeerId> ping_result(const PeerId& least_recent, bool alive, TimePoint now);

    // Removes a peer (for example one that failed to answer a query). A
    // pending candidate in its bucket takes the free slot. Returns whether
    // the peer was in the table (as an entry or as the pending candidate).
    bool remove(const PeerId& peer);

    bool contains(const PeerId& peer) const;
    // Known addresses of a peer in the table (empty if absent).
    std::vector<Multiaddr> addresses(const PeerId& peer) const;
    // The entry of a peer in the table.
    const Entry* find(const PeerId& peer) const;

    // Up to `count` entries ordered by XOR distance of their key from
    // `target`, nearest first. Pending candidates are not included.
    std::vector<Entry> closest(const Key& target, std::size_t count) const;

    // Number of entries (pending candidates not counted).
    std::size_t size() const;

    // Indices of buckets holding at least one entry, ascending; the caller
    // refreshes each by looking up a key that falls in it.
    std::vector<std::size_t> non_empty_buckets() const;
    // Entries of bucket `index` (0..255), least recently seen first.
    const std::vector<Entry>& bucket(std::size_t index) const;

private:
    struct Bucket {
        std::vector<Entry> entries;  // least recently seen first
        std::optional<Entry> pending;
    };

    // The bucket a key belongs in; nullptr for the local key.
    Bucket* bucket_for(const Key& key);
    const Bucket* bucket_for(const Key& key) const;
    // Moves the pending candidate into the bucket if there is room.
    std::optional<PeerId> admit_pending(Bucket& bucket);

    PeerId local_;
    Key local_key_;
    std::size_t k_;
    std::array<Bucket, kBucketCount> buckets_;
};

}  // namespace p2p::kad
