// Human-readable names: the record that binds a name to a peer, the one
// name rule and the one hash-table key rule of the system, the checks a
// node makes on a record before storing or believing it, and the node's
// in-memory cache of resolved and own names.
//
// Names are written with the ".orvi" suffix for people and handled without
// it here: nothing in this file adds or removes the suffix.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/src/bounded_map.hpp"
#include "base/src/result.hpp"
#include "base/src/rfc3339.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/protocols/kad/record_validator.hpp"

namespace orvi::core {

// Full Unicode lower-case mapping (ICU, root locale, so no Turkish or other
// locale rules): the Kelvin sign becomes "k", "İ" becomes "i" followed by a
// combining dot above. The one lower-casing rule for names in the system.
// Bytes that are not UTF-8 come out as U+FFFD.
std::string lowercase(std::string_view text);

// The longest a signed record may live: its `expires` is at most this far
// after the time it is checked, plus kNameClockSkew for clocks that differ.
inline constexpr std::int64_t kNameRecordMaxLifetimeSeconds = 48 * 3600;
inline constexpr std::int64_t kNameClockSkewSeconds = 5 * 60;
// The largest encoded record a node accepts.
inline constexpr std::size_t kNameRecordMaxBytes = 4096;

// The value stored in the hash table under a name's key. A plain value type.
//
// A record with a signature is "signed": its owner's Ed25519 identity key
// signed signed_bytes() of its name, owner, `seq` and `expires`, and a newer
// record of the same owner has a higher `seq`. A record with an empty
// signature is "unsigned" (the older form); it carries no `seq` or `expires`.
struct NameRecord {
    std::string name;     // lower case, without ".orvi" (as created here)
    std::string peer_id;  // owner's peer ID in base58btc text
    base::UtcTime registered;
    base::UtcTime last_refreshed;         // equal to `registered`; never refreshed
    std::vector<std::uint8_t> signature;  // empty, or 64 bytes of Ed25519 signature
    std::optional<std::uint64_t> seq{};      // signed records only
    std::optional<base::UtcTime> expires{};  // signed records only, whole seconds

    bool operator==(const NameRecord&) const = default;

    bool is_signed() const { return !signature.empty(); }

    // A record for `name` (lower-cased, not validated) owned by `peer_id`,
    // stamped with one reading of the clock and an empty signature.
    static NameRecord create(std::string_view name, std::string_view peer_id);

    // A record for `name` (lower-cased, not validated) owned by `key`'s peer
    // ID, registered at `now`, signed with `key`. `expires` is cut to whole
    // seconds, the precision that is signed.
    static NameRecord create_signed(std::string_view name, const p2p::Ed25519Keypair& key,
                                    std::uint64_t seq, base::UtcTime now, base::UtcTime expires);

    // The bytes an owner signs: "orvi-name-record/v1", then the lower-cased
    // name, the peer ID text, seq (8 bytes big-endian) and expires (Unix
    // seconds, 8 bytes big-endian two's complement), each of the four
    // preceded by its length as 4 bytes big-endian. Fractions of a second
    // in `expires` are dropped.
    static p2p::Bytes signed_bytes(std::string_view lower_name, std::string_view peer_id,
                                   std::uint64_t seq, base::UtcTime expires);

    // True when the lower-cased name is 3 to 32 bytes of a-z, 0-9 and "-",
    // neither starting nor ending with "-".
    static bool is_valid_name(std::string_view name);

    // SHA-256 of "orvi/name/" followed by the lower-cased name.
    static std::array<std::uint8_t, 32> dht_key(std::string_view name);

    // Compact JSON with the keys name, peer_id, registered, last_refreshed,
    // signature in that order; a signed record then adds seq (an integer)
    // and expires (RFC 3339), each when it is set. Fails when a text is not
    // UTF-8 or a time lies outside the years 0000 to 9999.
    static base::Result<std::vector<std::uint8_t>> to_bytes(const NameRecord& record);

    // One JSON object holding each of the five keys exactly once, in any
    // order; other keys are ignored. Times may carry any UTC offset and are
    // converted to UTC; the name is kept exactly as written. When the
    // signature is not empty, seq (an unsigned 64-bit integer) and expires
    // are read if present and must then be well-formed and not repeated;
    // they are not required here (check_name_record requires them). In an
    // unsigned record they are ignored.
    static base::Result<NameRecord> from_bytes(std::span<const std::uint8_t> bytes);
};

// Whether `value` may be stored under `key` at `now`, and the record it
// holds. It must be at most kNameRecordMaxBytes, decode, carry a valid name
// whose dht_key() is `key`, and name its owner by a peer ID in canonical
// base58btc text. A signed record must also carry seq and expires, be
// owned by an Ed25519 peer ID whose key made the signature, and expire
// after `now` but no later than kNameRecordMaxLifetimeSeconds plus
// kNameClockSkewSeconds after it. An unsigned record passes; which record
// a node keeps is name_record_better's decision.
base::Result<NameRecord> check_name_record(p2p::BytesView key, p2p::BytesView value,
                                           base::UtcTime now);

// Whether `incoming` should replace `stored`; both passed check_name_record.
// A signed record gives way only to a signed record of the same owner with
// a higher seq; an unsigned one to any signed record, or to an unsigned one
// of the same owner. Nobody takes over another owner's name. A signed
// `stored` that has expired by `now` gives way to anything.
bool name_record_better(const NameRecord& incoming, const NameRecord& stored, base::UtcTime now);

// The hash table's rules for name records: check_name_record decides what
// is stored, a signed record's `expires` when it goes (an unsigned one has
// no expiry of its own), and name_record_better which of two is kept.
class NameRecordValidator final : public p2p::kad::RecordValidator {
public:
    base::Result<std::optional<WallTime>> validate(p2p::BytesView key, p2p::BytesView value,
                                                   WallTime now) const override;
    bool better(p2p::BytesView key, p2p::BytesView incoming, p2p::BytesView stored,
                WallTime now) const override;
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
