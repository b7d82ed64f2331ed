/*
 * Maintains a Kademlia routing table: each peer is filed in a bucket chosen by the highest bit
 * where the SHA-256 of its peer ID differs from the local one. A bucket holds at most k entries,
 * least recently seen first, and while it is full it may also hold one pending candidate. update()
 * moves a known peer to the back or adds a new one. When the bucket is full, update() returns the
 * front peer for the caller to ping and report back through ping_result(). ping_result() keeps or
 * drops that peer, and admit_pending() fills any freed place from the candidate. closest() ranks
 * every entry by XOR distance to a target.
 */
#include "p2p/protocols/kad/routing_table.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "p2p/core/keys.hpp"

namespace p2p::kad {

namespace {

Key sha256(BytesView data) {
    ensure_sodium();
    Key out;
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

// New addresses first (in the order given), then the known ones; duplicates
// dropped and the list cut to kMaxAddressesPerPeer.
void merge_addresses(std::vector<Multiaddr>& known, std::vector<Multiaddr> fresh) {
    // For example, known [A, B] merged with fresh [B, C] becomes [B, C, A]. Empty addresses are
    // skipped, and anything past kMaxAddressesPerPeer is cut.
    std::vector<Multiaddr> merged;
    merged.reserve(std::min(kMaxAddressesPerPeer, known.size() + fresh.size()));
    auto add = [&](Multiaddr&& a) {
        if (merged.size() >= kMaxAddressesPerPeer || a.empty()) return;
        if (std::find(merged.begin(), merged.end(), a) != merged.end()) return;
        merged.push_back(std::move(a));
    };
    for (auto& a : fresh) add(std::move(a));
    for (auto& a : known) add(std::move(a));
    known = std::move(merged);
}

// This is a template so that the same search serves both the mutable and the const entry lists.
template <class Entries>
auto find_in(Entries& entries, const PeerId& peer) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& e) { return e.peer == peer; });
}

}  // namespace

Key key_for_peer(const PeerId& peer) {
    return sha256(peer.bytes());
}

// Record keys are hashed the same way as peer IDs, so records and peers share one keyspace and can
// be compared by distance.
Key key_for_record(BytesView record_key) {
    return sha256(record_key);
}

Key distance(const Key& a, const Key& b) {
    Key out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

// Byte 0 is the most significant. A first difference of 0x80 in byte 0 gives 31*8 + 7 = 255 with a
// 32-byte key, while 0x01 in the last byte gives 0. Equal keys return -1, which the bucket_for()
// overloads map to no bucket.
int bucket_index(const Key& local, const Key& other) {
    for (std::size_t i = 0; i < local.size(); ++i) {
        const auto diff = static_cast<std::uint8_t>(local[i] ^ other[i]);
        if (diff != 0) {
            const int high_bit = 7 - std::countl_zero(diff);
            return static_cast<int>((local.size() - 1 - i) * 8) + high_bit;
        }
    }
    return -1;
}

// k is raised to at least 1. With k of 0, every update would take the full-bucket path and call
// front() on an empty list.
RoutingTable::RoutingTable(PeerId local, std::size_t k)
    : local_(std::move(local)), local_key_(key_for_peer(local_)), k_(std::max<std::size_t>(k, 1)) {}

RoutingTable::Bucket* RoutingTable::bucket_for(const Key& key) {
    const int i = bucket_index(local_key_, key);
    return i < 0 ? nullptr : &buckets_[static_cast<std::size_t>(i)];
}

const RoutingTable::Bucket* RoutingTable::bucket_for(const Key& key) const {
    const int i = bucket_index(local_key_, key);
    return i < 0 ? nullptr : &buckets_[static_cast<std::size_t>(i)];
}

// The candidate moves in only when the bucket has room, so a bucket never holds more than k
// entries.
std::optional<PeerId> RoutingTable::admit_pending(Bucket& bucket) {
    if (!bucket.pending || bucket.entries.size() >= k_) return std::nullopt;
    PeerId added = bucket.pending->peer;
    bucket.entries.push_back(std::move(*bucket.pending));
    bucket.pending.reset();
    return added;
}

RoutingTable::UpdateResult RoutingTable::update(const PeerId& peer, std::vector<Multiaddr> addrs,
                                                TimePoint now) {
    using Kind = UpdateResult::Kind;
    const Key key = key_for_peer(peer);
    Bucket* bucket = bucket_for(key);
    // A peer ID different from ours with the same SHA-256 cannot be found in
    // practice; treat it as ourselves rather than mis-filing it.
    if (bucket == nullptr || peer == local_) return {Kind::ignored, std::nullopt};

    // A known peer is moved to the back, which keeps the list ordered from least to most recently
    // seen.
    if (auto it = find_in(bucket->entries, peer); it != bucket->entries.end()) {
        Entry entry = std::move(*it);
        bucket->entries.erase(it);
        merge_addresses(entry.addrs, std::move(addrs));
        entry.last_seen = now;
        bucket->entries.push_back(std::move(entry));
        return {Kind::updated, std::nullopt};
    }

    if (bucket->entries.size() < k_) {
        Entry entry{peer, key, {}, now};
        merge_addresses(entry.addrs, std::move(addrs));
        bucket->entries.push_back(std::move(entry));
        return {Kind::added, std::nullopt};
    }

    // The same candidate only has its addresses and time refreshed; a different peer replaces the
    // earlier candidate.
    if (bucket->pending && bucket->pending->peer == peer) {
        merge_addresses(bucket->pending->addrs, std::move(addrs));
        bucket->pending->last_seen = now;
    } else {
        Entry entry{peer, key, {}, now};
        merge_addresses(entry.addrs, std::move(addrs));
        bucket->pending = std::move(entry);
    }
    // front() is the least recently seen entry. The caller pings it and reports the outcome
    // through ping_result().
    return {Kind::pending, bucket->entries.front().peer};
}

// If the peer is alive it goes to the back; if not, it is erased. Either way, admit_pending() then
// fills any free place. If the peer has already left the bucket, this still admits the candidate
// when there is room.
std::optional<PeerId> RoutingTable::ping_result(const PeerId& least_recent, bool alive,
                                                TimePoint now) {
    Bucket* bucket = bucket_for(key_for_peer(least_recent));
    if (bucket == nullptr) return std::nullopt;

    auto it = find_in(bucket->entries, least_recent);
    if (it != bucket->entries.end()) {
        Entry entry = std::move(*it);
        bucket->entries.erase(it);
        if (alive) {
            entry.last_seen = now;
            bucket->entries.push_back(std::move(entry));
            // The bucket is full again; the candidate had its chance.
            if (bucket->entries.size() >= k_) bucket->pending.reset();
        }
    }
    return admit_pending(*bucket);
}

// Removing the candidate leaves the entries alone. Removing an entry frees a place that the
// candidate, if any, takes at once.
bool RoutingTable::remove(const PeerId& peer) {
    Bucket* bucket = bucket_for(key_for_peer(peer));
    if (bucket == nullptr) return false;
    if (bucket->pending && bucket->pending->peer == peer) {
        bucket->pending.reset();
        return true;
    }
    auto it = find_in(bucket->entries, peer);
    if (it == bucket->entries.end()) return false;
    bucket->entries.erase(it);
    admit_pending(*bucket);
    return true;
}

const RoutingTable::Entry* RoutingTable::find(const PeerId& peer) const {
    const Bucket* bucket = bucket_for(key_for_peer(peer));
    if (bucket == nullptr) return nullptr;
    auto it = find_in(bucket->entries, peer);
    return it == bucket->entries.end() ? nullptr : &*it;
}

bool RoutingTable::contains(const PeerId& peer) const {
    return find(peer) != nullptr;
}

std::vector<Multiaddr> RoutingTable::addresses(const PeerId& peer) const {
    const Entry* e = find(peer);
    return e == nullptr ? std::vector<Multiaddr>{} : e->addrs;
}

// partial_sort orders only the first n pairs by distance. The result holds copies, so it stays
// valid after the table changes.
std::vector<RoutingTable::Entry> RoutingTable::closest(const Key& target, std::size_t count) const {
    // At most 256 * k entries: sorting them all by distance is simple and
    // cheap enough for the table sizes used.
    std::vector<std::pair<Key, const Entry*>> all;
    for (const auto& b : buckets_) {
        for (const auto& e : b.entries) all.emplace_back(distance(e.key, target), &e);
    }
    const std::size_t n = std::min(count, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i].second);
    return out;
}

std::size_t RoutingTable::size() const {
    std::size_t n = 0;
    for (const auto& b : buckets_) n += b.entries.size();
    return n;
}

// The indices come out in ascending order.
std::vector<std::size_t> RoutingTable::non_empty_buckets() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        if (!buckets_[i].entries.empty()) out.push_back(i);
    }
    return out;
}

// An index out of range gets the shared empty vector rather than an error.
const std::vector<RoutingTable::Entry>& RoutingTable::bucket(std::size_t index) const {
    static const std::vector<Entry> none;
    return index < buckets_.size() ? buckets_[index].entries : none;
}

}  // namespace p2p::kad
