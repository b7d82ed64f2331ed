// In-memory storage for Kademlia value records and provider records.
//
// Pure state: no I/O and no clock of its own; expire() is called with the
// current time. The store checks sizes and counts only; whether a record is
// valid or better than the one it replaces is the caller's decision, made
// before put().
//
// Bounds (Limits below):
// - keys: 1..256 bytes. Keys in use are short ("/pk/" or "/ipns/" and a
//   peer-ID multihash, or a content multihash for providers, all well under
//   100 bytes); 256 leaves room for longer hashes and namespaces while
//   keeping a full store's keys to a few hundred kilobytes.
// - values: at most 66,560 bytes (64 KiB of payload and 1 KiB for a
//   signature and metadata).
// - records: at most 1024, of which at most 960 may be stored on behalf of
//   remote peers. The remaining 64 slots are only for records this node puts
//   itself (Record::local), so a peer flooding PUT_VALUE can fill its share
//   but never push out or block the node's own records.
// - records per peer: at most 64 whose slot a put of one peer (Record::from)
//   took, so that one peer cannot fill the remote share and keep every other
//   peer's new records out until its own expire; it takes 15 peers to fill
//   it. A put that replaces a stored record takes no new slot and is not
//   refused for the quota (re-publication and replication of records
//   already held go on as before); the slot stays with the peer whose put
//   took it, until the record is removed or expires or the node stores its
//   own record under the key.
// - providers: at most 20 per key and 1024 keys; at most 8 addresses kept per
//   provider (the first 8 given).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::kad {

struct Record {
    using TimePoint = std::chrono::steady_clock::time_point;

    Bytes key;
    Bytes value;
    std::optional<PeerId> publisher;
    std::optional<TimePoint> expires;  // dropped by expire() at or after this time
    // Put by this node itself rather than received from a peer. Local
    // records may use the slots held back from remote peers, and a remote
    // put never replaces one.
    bool local = false;
    // The peer whose put the record came in; the store keeps, for a stored
    // record, the one whose put took its slot (a replacement leaves it).
    // Remote records that name no peer count only against the remote share.
    std::optional<PeerId> from = std::nullopt;
};

struct ProviderRecord {
    PeerId provider;
    std::vector<Multiaddr> addrs;
    std::optional<Record::TimePoint> expires;
};

class RecordStore {
public:
    using TimePoint = Record::TimePoint;

    struct Limits {
        std::size_t max_key_size = 256;
        std::size_t max_value_size = 65536 + 1024;
        std::size_t max_records = 1024;
        // Slots of max_records that only local records may use.
        std::size_t reserved_for_local = 64;
        // Slots the puts of one peer (Record::from) may take.
        std::size_t max_records_per_peer = 64;
        std::size_t max_providers_per_key = 20;
        std::size_t max_provider_keys = 1024;
        std::size_t max_provider_addrs = 8;
    };

    RecordStore() = default;
    explicit RecordStore(Limits limits) : limits_(limits) {}

    const Limits& limits() const { return limits_; }

    // Stores a record, replacing any record with the same key. Replacing
    // needs no free slot; a local record replacing a remote one becomes
    // local, and a remote record never replaces a local one. Errors: "the record key is empty",
    // "the record key is too long", "the record is too large", "the store cannot hold any more
    // records", "the peer has stored as many records as it may", "the key holds a record
    // published by this node".
    base::Result<void> put(Record record);
    const Record* get(BytesView key) const;
    bool remove(BytesView key);
    // Every record, in key order.
    std::vector<const Record*> records() const;
    std::size_t size() const { return records_.size(); }
    std::size_t remote_size() const { return remote_count_; }
    // Slots the puts of `peer` took.
    std::size_t size_from(const PeerId& peer) const;

    // Adds or refreshes (same provider: addresses and expiry replaced) a
    // provider for `key`. Errors: "the provider key is empty", "the provider
    // key is too long", "the key has as many providers as it can hold", "the
    // store cannot hold providers for any more keys".
    base::Result<void> add_provider(BytesView key, ProviderRecord provider);
    // Providers of `key`, oldest first (empty if none).
    std::vector<ProviderRecord> providers(BytesView key) const;
    bool remove_provider(BytesView key, const PeerId& provider);
    std::size_t provider_key_count() const { return providers_.size(); }

    // Drops records and providers whose expiry is at or before `now`.
    void expire(TimePoint now);

private:
    // Orders Bytes and BytesView alike, so lookups need no copy of the key.
    struct KeyLess {
        using is_transparent = void;
        bool operator()(BytesView a, BytesView b) const {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        }
    };

    // Gives back the slot of a remote record that goes or turns local.
    void release(const Record& record);

    Limits limits_;
    std::map<Bytes, Record, KeyLess> records_;
    std::size_t remote_count_ = 0;
    std::unordered_map<PeerId, std::size_t> count_from_;  // no entry for zero
    std::map<Bytes, std::vector<ProviderRecord>, KeyLess> providers_;
};

}  // namespace p2p::kad
