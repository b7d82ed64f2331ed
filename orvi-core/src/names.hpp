// Human-readable names: the record that binds a name to a peer, the one
// name rule and the one hash-table key rule of the system, and the node's
// in-memory cache of resolved and own names.
//
// Names are written with the ".orvi" suffix for people and handled without
// it here: nothing in this file adds or removes the suffix.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/src/bounded_map.hpp"
#include "base/src/result.hpp"
#include "base/src/rfc3339.hpp"

namespace orvi::core {

// Full Unicode lower-case mapping (ICU, root locale, so no Turkish or other
// locale rules): the Kelvin sign becomes "k", "İ" becomes "i" followed by a
// combining dot above. The one lower-casing rule for names in the system.
// Bytes that are not UTF-8 come out as U+FFFD.
std::string lowercase(std::string_view text);

// The value stored in the hash table under a name's key. A plain value type.
struct NameRecord {
    std::string name;     // lower case, without ".orvi" (as created here)
    std::string peer_id;  // owner's peer ID in base58btc text
    base::UtcTime registered;
    base::UtcTime last_refreshed;         // equal to `registered`; never refreshed
    std::vector<std::uint8_t> signature;  // written empty; not interpreted

    bool operator==(const NameRecord&) const = default;

    // A record for `name` (lower-cased, not validated) owned by `peer_id`,
    // stamped with one reading of the clock and an empty signature.
    static NameRecord create(std::string_view name, std::string_view peer_id);

    // True when the lower-cased name is 3 to 32 bytes of a-z, 0-9 and "-",
    // neither starting nor ending with "-".
    static bool is_valid_name(std::string_view name);

    // SHA-256 of "orvi/name/" followed by the lower-cased name.
    static std::array<std::uint8_t, 32> dht_key(std::string_view name);

    // Compact JSON with the keys name, peer_id, registered, last_refreshed,
    // signature in that order. Fails when a text is not UTF-8 or a time lies
    // outside the years 0000 to 9999.
    static base::Result<std::vector<std::uint8_t>> to_bytes(const NameRecord& record);

    // One JSON object holding each of the five keys exactly once, in any
    // order; other keys are ignored. Times may carry any UTC offset and are
    // converted to UTC; the name is kept exactly as written.
    static base::Result<NameRecord> from_bytes(std::span<const std::uint8_t> bytes);
};

// The names this node registered in this run and the records it learnt.
// Lives only in memory, without expiry. The records of the node's own names
// are always kept; learnt records are bounded (kMaxLearnt records and
// kMaxLearntBytes), the one written longest ago forgotten first, so that
// lookups of made-up names cannot grow it without end. Owned by the main
// event loop and used from that task only; no locking.
class NameCache {
public:
    static constexpr std::size_t kMaxLearnt = 4096;
    static constexpr std::size_t kMaxLearntBytes = 4 << 20;

    // Appends `name` unchanged unless an identical entry is already there.
    void add_my_name(std::string_view name);

    // Logs "Cached name: {} → {}" and stores the record under its `name`
    // exactly as written, replacing any record stored under that text.
    void insert(NameRecord record);

    // The record stored under the lower-cased `name`, or null. The pointer
    // stays valid until the next insert.
    const NameRecord* get(std::string_view name) const;

    // Forgets a learnt record (the node's own are kept), so that the next
    // use of the name looks it up again.
    void forget(std::string_view name);

    // Whether a record is stored under exactly `key`, and how many are.
    bool contains(std::string_view key) const;
    std::size_t size() const { return own_.size() + learnt_.size(); }

    const std::vector<std::string>& my_names() const { return my_names_; }

private:
    bool is_mine(std::string_view key) const;

    std::vector<std::string> my_names_;
    std::unordered_map<std::string, NameRecord> own_;
    base::BoundedMap<NameRecord> learnt_{kMaxLearnt, kMaxLearntBytes};
};

}  // namespace orvi::core
