/*
 * Holds Kademlia value records and provider records in memory within the configured bounds. put()
 * checks key and value sizes, then either overwrites the record already under the key in place or
 * takes a new slot. Taking a slot moves remote_count_ (the remote share) and count_from_ (slots
 * per peer) together. release() is the only code that lowers those counters; remove(), expire()
 * and a local put over a remote record all go through it. Provider lists sit in a separate map
 * keyed by content key, and expire() sweeps both maps against the time the caller passes in.
 */
#include "p2p/protocols/kad/record_store.hpp"

#include <iterator>
#include <utility>

namespace p2p::kad {

namespace {

// A record without an expiry never expires. An expiry equal to `now` already counts as expired, so
// expire(t) drops a record whose expiry is exactly t.
bool expired(const std::optional<Record::TimePoint>& expires, Record::TimePoint now) {
    return expires && *expires <= now;
}

}  // namespace

base::Result<void> RecordStore::put(Record record) {
    if (record.key.empty()) return base::Error("the record key is empty");
    if (record.key.size() > limits_.max_key_size) return base::Error("the record key is too long");
    if (record.value.size() > limits_.max_value_size) return base::Error("the record is too large");

    // The guard stops the unsigned subtraction from wrapping when reserved_for_local is at least
    // max_records; the remote share is then 0. With the defaults, 1024 - 64 = 960.
    const std::size_t remote_cap = limits_.max_records > limits_.reserved_for_local
                                       ? limits_.max_records - limits_.reserved_for_local
                                       : 0;

    auto it = records_.find(record.key);
    if (it != records_.end()) {
        const bool was_local = it->second.local;
        // Only remote puts are checked against a local record. A local put over a remote one falls
        // through to release(), which returns the remote slot and the peer's quota count before
        // the overwrite.
        if (!record.local) {
            // The refusal comes before any counter changes, so a refused put leaves the store as
            // it was.
            if (was_local) return base::Error("the key holds a record published by this node");
            // The slot stays with the peer whose put took it.
            record.from = it->second.from;
        } else if (!was_local) {
            release(it->second);
        }
        // Replacing reuses the existing slot, so no capacity or quota check applies. This is why a
        // full store still accepts puts to keys it already holds.
        it->second = std::move(record);
        return {};
    }

    // Any new record needs a free slot in the whole store, and a remote one also needs room in the
    // remote share. With the defaults and 960 remote records stored, a remote put is refused while
    // local puts still fit until the size reaches 1024.
    if (records_.size() >= limits_.max_records || (!record.local && remote_count_ >= remote_cap)) {
        return base::Error("the store cannot hold any more records");
    }
    if (record.local) {
        record.from.reset();
    } else {
        // A remote record with no `from` counts only toward remote_count_ and never toward any
        // peer's quota.
        if (record.from) {
            // This runs after the store-wide check, so when both limits are hit the caller sees
            // "cannot hold any more records".
            if (size_from(*record.from) >= limits_.max_records_per_peer) {
                return base::Error("the peer has stored as many records as it may");
            }
            ++count_from_[*record.from];
        }
        ++remote_count_;
    }
    // The key is copied first because the map's pair is built from the moved record. Moving
    // record.key into the key slot would leave the stored Record with an empty key.
    Bytes key = record.key;
    records_.emplace(std::move(key), std::move(record));
    return {};
}

// The returned pointer refers to the map node. It stays valid until remove() or expire() erases
// that key; a later put to the same key changes the record it points to.
const Record* RecordStore::get(BytesView key) const {
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second;
}

bool RecordStore::remove(BytesView key) {
    auto it = records_.find(key);
    if (it == records_.end()) return false;
    // release() has to read the record's `local` and `from` fields, so it runs before the erase.
    release(it->second);
    records_.erase(it);
    return true;
}

// Local records never took a remote slot, so there is nothing to return. A `from` with no count
// entry is skipped rather than underflowing.
void RecordStore::release(const Record& record) {
    if (record.local) return;
    --remote_count_;
    if (!record.from) return;
    auto it = count_from_.find(*record.from);
    if (it == count_from_.end()) return;
    // A count that reaches zero is erased, which keeps count_from_ free of zero entries;
    // size_from() then reports 0 for that peer.
    if (--it->second == 0) count_from_.erase(it);
}

std::size_t RecordStore::size_from(const PeerId& peer) const {
    auto it = count_from_.find(peer);
    return it == count_from_.end() ? 0 : it->second;
}

// Pointers come out in KeyLess (byte-lexicographic) order and stay valid only until their records
// are erased.
std::vector<const Record*> RecordStore::records() const {
    std::vector<const Record*> out;
    out.reserve(records_.size());
    for (const auto& [key, record] : records_) out.push_back(&record);
    return out;
}

base::Result<void> RecordStore::add_provider(BytesView key, ProviderRecord provider) {
    if (key.empty()) return base::Error("the provider key is empty");
    if (key.size() > limits_.max_key_size) return base::Error("the provider key is too long");
    // Addresses are cut to the first max_provider_addrs before anything else, so even a refresh
    // stores at most that many.
    if (provider.addrs.size() > limits_.max_provider_addrs) {
        provider.addrs.resize(limits_.max_provider_addrs);
    }

    auto it = providers_.find(key);
    if (it == providers_.end()) {
        if (providers_.size() >= limits_.max_provider_keys) {
            return base::Error("the store cannot hold providers for any more keys");
        }
        // This check comes before the emplace so that a zero per-key limit never creates an empty
        // list for the key.
        if (limits_.max_providers_per_key == 0) {
            return base::Error("the key has as many providers as it can hold");
        }
        providers_.emplace(Bytes(key.begin(), key.end()),
                           std::vector<ProviderRecord>{std::move(provider)});
        return {};
    }

    auto& list = it->second;
    // A provider already listed is overwritten in place. It keeps its position in the oldest-first
    // list, and the update succeeds even when the list is full.
    for (auto& p : list) {
        if (p.provider == provider.provider) {
            p = std::move(provider);
            return {};
        }
    }
    if (list.size() >= limits_.max_providers_per_key) {
        return base::Error("the key has as many providers as it can hold");
    }
    list.push_back(std::move(provider));
    return {};
}

// Returns a copy, so the result is unaffected by later changes to the store.
std::vector<ProviderRecord> RecordStore::providers(BytesView key) const {
    auto it = providers_.find(key);
    return it == providers_.end() ? std::vector<ProviderRecord>{} : it->second;
}

bool RecordStore::remove_provider(BytesView key, const PeerId& provider) {
    auto it = providers_.find(key);
    if (it == providers_.end()) return false;
    auto& list = it->second;
    const auto before = list.size();
    // Every entry for the peer is erased; `removed` is true if at least one went.
    std::erase_if(list, [&](const ProviderRecord& p) { return p.provider == provider; });
    const bool removed = list.size() != before;
    // Erasing an empty list keeps provider_key_count() equal to the number of keys that actually
    // have providers.
    if (list.empty()) providers_.erase(it);
    return removed;
}

void RecordStore::expire(TimePoint now) {
    for (auto it = records_.begin(); it != records_.end();) {
        if (expired(it->second.expires, now)) {
            release(it->second);
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = providers_.begin(); it != providers_.end();) {
        std::erase_if(it->second, [&](const ProviderRecord& p) { return expired(p.expires, now); });
        // A list emptied by expiry is erased together with its key, matching remove_provider().
        // map::erase returns the next iterator, so the loop stays valid.
        it = it->second.empty() ? providers_.erase(it) : std::next(it);
    }
}

}  // namespace p2p::kad
