/*
 * Builds, encodes, decodes and checks the records that bind a lower-cased name to a peer ID, and
 * keeps a node's cache of them. A record is made by create or create_signed, written as compact
 * JSON by to_bytes and read back by from_bytes. check_name_record decodes a value received under a
 * hash-table key and checks its name, key and owner text, and for a signed record also its
 * signature and expiry window. name_record_better picks between two records that passed those
 * checks. NameRecordValidator connects both to the hash table's wall-clock interface, and
 * NameCache keeps own and learnt records in two separate maps.
 */
#include "orvi-core/src/names.hpp"

#include <sodium.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace orvi::core {
namespace {

// Bounds in bytes on the lower-cased name, applied by is_valid_name. Bytes equal characters only
// for the ASCII names that pass.
constexpr std::size_t kMinNameBytes = 3;
constexpr std::size_t kMaxNameBytes = 32;
// dht_key hashes this in front of the lower-cased name, so a name's key always differs from the
// SHA-256 of the bare name.
constexpr std::string_view kKeyPrefix = "orvi/name/";

// Copied raw, with no length, to the start of signed_bytes. Changing it makes every signature made
// so far fail to verify.
constexpr std::string_view kSignedPrefix = "orvi-name-record/v1";

// The keys of the encoded record, in the order they are written: the five
// every record has, then the two of a signed record.
enum Field { kName, kPeerId, kRegistered, kLastRefreshed, kSignature, kSeq, kExpires, kFieldCount };
// Fields before kSeq are the five that every record must carry exactly once. from_bytes treats
// every index from here on as optional, and it judges their duplicates only after it knows whether
// the record is signed.
constexpr int kRequiredFields = kSeq;
// Indexed by Field, so this order must match the enum. from_bytes matches incoming keys against
// these texts, and to_bytes and field_error look names up here.
constexpr std::string_view kFieldNames[kFieldCount] = {
    "name", "peer_id", "registered", "last_refreshed", "signature", "seq", "expires"};

// "{what} `{field}`", then ": {detail}" when there is one.
base::Error field_error(std::string_view what, Field f, std::string_view detail = {}) {
    // For example, field_error("missing field", kSignature) gives "missing field `signature`".
    // from_bytes returns this message unchanged, and callers compare it exactly.
    std::string msg(what);
    msg += " `";
    msg += kFieldNames[f];
    msg += '`';
    if (!detail.empty()) {
        msg += ": ";
        msg += detail;
    }
    return base::Error(std::move(msg));
}

// Checks only the type: any string passes, empty or not. check_name_record judges the content
// later.
base::Result<std::string> read_string(const base::OrderedJson& v, Field f) {
    if (!v.is_string()) return field_error("invalid type for field", f, "expected a string");
    return v.get<std::string>();
}

base::Result<base::UtcTime> read_time(const base::OrderedJson& v, Field f) {
    if (!v.is_string()) return field_error("invalid type for field", f, "expected a string");
    // parse_rfc3339 turns any UTC offset into UTC, so a value of 08:34:05+05:30 reads as 03:04:05
    // UTC.
    auto t = base::parse_rfc3339(v.get_ref<const std::string&>());
    if (!t) return field_error("invalid value in field", f, "expected an RFC 3339 date-time");
    return *t;
}

// Only non-negative integer literals count: floats such as 1.0, negative
// numbers (-0 included) and values above 255 are refused.
base::Result<std::vector<std::uint8_t>> read_bytes(const base::OrderedJson& v, Field f) {
    if (!v.is_array()) return field_error("invalid type for field", f, "expected an array");
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // nlohmann marks only a non-negative integer literal as unsigned. A float such as 1.0 or
        // 1e2, a negative number, a string, null or a nested array all fail this test, and 256
        // fails the range check. A literal above 2^64 - 1 is parsed as a float, so it is refused
        // too.
        if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
            return field_error("invalid value in field", f, "expected an integer from 0 to 255");
        }
        out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    return out;
}

// Only non-negative integer literals up to 2^64 - 1.
base::Result<std::uint64_t> read_u64(const base::OrderedJson& v, Field f) {
    // There are two distinct errors. A string, null or array is a type error. A negative or
    // fractional number, or one too large for 64 bits, is a value error. So "seq":"7" and "seq":-1
    // report differently.
    if (!v.is_number()) return field_error("invalid type for field", f, "expected an integer");
    if (!v.is_number_unsigned()) {
        return field_error("invalid value in field", f, "expected an unsigned 64-bit integer");
    }
    return v.get<std::uint64_t>();
}

// Writes the low `bytes` bytes of v, most significant first. For example, v = 6 with bytes = 4
// appends 00 00 00 06. Any higher bytes of v are dropped.
void append_be(p2p::Bytes& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes the length as 4 bytes big-endian, then the bytes. The length prefix keeps adjacent fields
// apart, so "ab" followed by "c" signs differently from "a" followed by "bc".
void append_field(p2p::Bytes& out, p2p::BytesView field) {
    append_be(out, field.size(), 4);
    out.insert(out.end(), field.begin(), field.end());
}

// Adds whole seconds and keeps the fraction unchanged, so the upper expiry limit in
// check_name_record keeps the fraction of `now`.
base::UtcTime plus_seconds(base::UtcTime t, std::int64_t seconds) {
    return {t.seconds + seconds, t.nanos};
}

// The text with control characters (C0, DEL, C1) written as \u{..}, so a
// name taken from a peer cannot drive the terminal the log is printed on.
// Every other byte passes through unchanged.
std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned c) {
        out += "\\u{";
        if (c >= 16) out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        out.push_back('}');
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C0 controls and DEL are single bytes in UTF-8.
        if (c < 0x20 || c == 0x7f) {
            escape(c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

// Both paths give the same result on ASCII input, so the fast path never changes an answer. Any
// text with a byte of 0x80 or more goes through ICU.
std::string lowercase(std::string_view text) {
    // ASCII (every valid name) needs no tables: ICU's case mapping data is
    // about a megabyte of memory once loaded, in every node that checks a
    // record.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // Converts the UTF-8 text to ICU's UTF-16 string, lower-cases it with the root locale, then
    // converts back. The mapping can change the byte length: the 3-byte Kelvin sign becomes the
    // 1-byte "k".
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// One clock reading fills both times, so registered equals last_refreshed exactly. The name is
// lower-cased but not checked, so "A_B" becomes "a_b".
NameRecord NameRecord::create(std::string_view name, std::string_view peer_id) {
    const base::UtcTime now = base::UtcTime::now();
    return NameRecord{lowercase(name), std::string(peer_id), now, now, {}};
}

// The owner text is derived from the key, so peer_id always matches the signing key. expires loses
// its nanoseconds before signing, so the stored value is exactly what signed_bytes covers and it
// passes check_name_record's whole-second rule. For example, {s, 5} is stored as {s, 0}.
NameRecord NameRecord::create_signed(std::string_view name, const p2p::Ed25519Keypair& key,
                                     std::uint64_t seq, base::UtcTime now,
                                     base::UtcTime expires) {
    NameRecord r{lowercase(name), p2p::PeerId::from_public_key(key.public_key()).to_base58(),
                 now, now, {}, seq, base::UtcTime{expires.seconds, 0}};
    // Signs the already lower-cased name and the truncated expires. check_name_record rebuilds the
    // message from the same inputs.
    const auto sig = key.sign(signed_bytes(r.name, r.peer_id, seq, *r.expires));
    r.signature.assign(sig.begin(), sig.end());
    return r;
}

p2p::Bytes NameRecord::signed_bytes(std::string_view lower_name, std::string_view peer_id,
                                    std::uint64_t seq, base::UtcTime expires) {
    // The prefix is copied with no length. The reserve counts four 4-byte lengths, the two texts
    // and two 8-byte numbers.
    p2p::Bytes out(kSignedPrefix.begin(), kSignedPrefix.end());
    out.reserve(kSignedPrefix.size() + 4 * 4 + lower_name.size() + peer_id.size() + 16);
    append_field(out, p2p::as_bytes(lower_name));
    append_field(out, p2p::as_bytes(peer_id));
    p2p::Bytes number;
    append_be(number, seq, 8);
    append_field(out, number);
    number.clear();
    // The cast writes negative seconds as two's complement, so -1 becomes eight 0xff bytes.
    // Nanoseconds are not included.
    append_be(number, static_cast<std::uint64_t>(expires.seconds), 8);
    append_field(out, number);
    return out;
}

bool NameRecord::is_valid_name(std::string_view name) {
    // Length is measured after lower-casing, so a name is judged by its lower-case form. The byte
    // loop below rejects every non-ASCII byte, so any name whose lower-case form still holds one,
    // such as "café", fails.
    const std::string lower = lowercase(name);
    if (lower.size() < kMinNameBytes || lower.size() > kMaxNameBytes) return false;
    // The length check above guarantees the text is not empty, so front and back are defined.
    if (lower.front() == '-' || lower.back() == '-') return false;
    for (char c : lower) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::array<std::uint8_t, 32> NameRecord::dht_key(std::string_view name) {
    p2p::ensure_sodium();
    std::string text(kKeyPrefix);
    // Any ".orvi" suffix is hashed with the rest, so "mysite.orvi" and "mysite" have different
    // keys.
    text += lowercase(name);
    std::array<std::uint8_t, 32> key{};
    static_assert(sizeof key == crypto_hash_sha256_BYTES);
    crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
    return key;
}

base::Result<std::vector<std::uint8_t>> NameRecord::to_bytes(const NameRecord& record) {
    // An unsigned record's expires is never written, so its value cannot fail this range check.
    const bool expires_fits =
        !record.is_signed() || !record.expires || base::fits_rfc3339(*record.expires);
    if (!base::fits_rfc3339(record.registered) || !base::fits_rfc3339(record.last_refreshed) ||
        !expires_fits) {
        return base::Error("Failed to encode name record: time outside the years 0000 to 9999");
    }
    // nlohmann's dump throws on text that is not UTF-8. The catch turns that into an error result
    // that starts with "Failed to encode name record".
    try {
        base::OrderedJson j = base::OrderedJson::object();
        j[std::string(kFieldNames[kName])] = record.name;
        j[std::string(kFieldNames[kPeerId])] = record.peer_id;
        j[std::string(kFieldNames[kRegistered])] = base::format_rfc3339(record.registered);
        j[std::string(kFieldNames[kLastRefreshed])] = base::format_rfc3339(record.last_refreshed);
        // An array of numbers, not nlohmann's binary type.
        base::OrderedJson sig = base::OrderedJson::array();
        // Each byte becomes a JSON number, so bytes 0, 1, 255 become [0,1,255], which read_bytes
        // accepts back.
        for (std::uint8_t b : record.signature) sig.push_back(b);
        j[std::string(kFieldNames[kSignature])] = std::move(sig);
        // seq and expires are written only for a signed record and only when set. OrderedJson
        // keeps insertion order, so they follow the five required keys.
        if (record.is_signed() && record.seq) j[std::string(kFieldNames[kSeq])] = *record.seq;
        if (record.is_signed() && record.expires) {
            j[std::string(kFieldNames[kExpires])] = base::format_rfc3339(*record.expires);
        }
        // Compact, UTF-8 written as is, throws on text that is not UTF-8.
        const std::string text = j.dump();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return base::Error(e.what()).context("Failed to encode name record");
    }
}

base::Result<NameRecord> NameRecord::from_bytes(std::span<const std::uint8_t> bytes) {
    // The bytes are viewed as text without copying. Malformed JSON, trailing data, empty input and
    // invalid UTF-8 all make from_bytes fail here.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto parsed = base::parse_json_members(text);
    if (!parsed) return std::move(parsed).error();
    if (!parsed->is_object()) return base::Error("invalid type, expected a JSON object");

    // Every member is seen, duplicates included, so a repeated key is caught
    // (seq and expires only count in a signed record; see below).
    const base::OrderedJson* values[kFieldCount] = {};
    bool repeated[kFieldCount] = {};
    for (const auto& [key, value] : parsed->get_ref<const base::OrderedJson::object_t&>()) {
        // Each key is compared with all seven names. An unknown key matches none and is skipped,
        // however often it repeats.
        for (int f = 0; f < kFieldCount; ++f) {
            if (key != kFieldNames[f]) continue;
            // A repeated required key fails at once. A repeated seq or expires is only marked,
            // with the last value kept, because an unsigned record may hold anything under those
            // keys.
            if (values[f] && f < kRequiredFields) {
                return field_error("duplicate field", static_cast<Field>(f));
            }
            if (values[f]) repeated[f] = true;
            values[f] = &value;
        }
    }
    // Missing fields are reported in Field order: a record that lacks both name and signature
    // reports name.
    for (int f = 0; f < kRequiredFields; ++f) {
        if (!values[f]) return field_error("missing field", static_cast<Field>(f));
    }

    // Fields are read in Field order, and the first bad one is returned.
    auto name = read_string(*values[kName], kName);
    if (!name) return std::move(name).error();
    auto peer_id = read_string(*values[kPeerId], kPeerId);
    if (!peer_id) return std::move(peer_id).error();
    auto registered = read_time(*values[kRegistered], kRegistered);
    if (!registered) return std::move(registered).error();
    auto last_refreshed = read_time(*values[kLastRefreshed], kLastRefreshed);
    if (!last_refreshed) return std::move(last_refreshed).error();
    auto signature = read_bytes(*values[kSignature], kSignature);
    if (!signature) return std::move(signature).error();

    // seq and expires start unset here and are filled below only for a signed record.
    NameRecord record{std::move(name).value(), std::move(peer_id).value(), *registered,
                      *last_refreshed, std::move(signature).value()};
    // A peer that writes unsigned records may put anything under these keys.
    if (!record.is_signed()) return record;
    // A signed record's repeated seq or expires becomes an error only now.
    for (Field f : {kSeq, kExpires}) {
        if (repeated[f]) return field_error("duplicate field", f);
    }
    if (values[kSeq]) {
        auto seq = read_u64(*values[kSeq], kSeq);
        if (!seq) return std::move(seq).error();
        record.seq = *seq;
    }
    if (values[kExpires]) {
        auto expires = read_time(*values[kExpires], kExpires);
        if (!expires) return std::move(expires).error();
        record.expires = *expires;
    }
    return record;
}

base::Result<NameRecord> check_name_record(p2p::BytesView key, p2p::BytesView value,
                                           base::UtcTime now) {
    // Size is checked before parsing, so an oversized value is refused without being decoded.
    // Exactly kNameRecordMaxBytes passes.
    if (value.size() > kNameRecordMaxBytes) {
        return base::Error("name record too large: " + std::to_string(value.size()) +
                           " bytes, at most " + std::to_string(kNameRecordMaxBytes));
    }
    auto record = NameRecord::from_bytes(value);
    if (!record) return base::Error("invalid name record: " + record.error().message());
    // The record keeps its name as written. The lower-case form drives the validity test, the key
    // comparison and the signed message, so an unsigned "MySite" under the key of "mysite" passes.
    const std::string lower = lowercase(record->name);
    if (!NameRecord::is_valid_name(lower)) return base::Error("invalid name in name record");
    const auto expected_key = NameRecord::dht_key(lower);
    // Binds the record to the key it arrived under. A record placed under another name's key,
    // including the key of its name with ".orvi", fails here.
    if (!std::ranges::equal(key, expected_key)) {
        return base::Error("name record stored under another name's key");
    }
    auto owner = p2p::PeerId::from_base58(record->peer_id);
    if (!owner) return base::Error("invalid peer ID in name record: " + owner.error().message());
    // One text per owner, so that owners compare as text.
    if (owner->to_base58() != record->peer_id) {
        return base::Error("peer ID in name record is not in canonical base58btc form");
    }
    // An unsigned record has nothing more to check and passes here.
    if (!record->is_signed()) return record;

    // The checks below run in this order, and each record reports the first one that fails. An
    // expired record is reported as expired only after its signature verifies.
    if (!record->seq) return base::Error("signed name record without `seq`");
    if (!record->expires) return base::Error("signed name record without `expires`");
    const auto public_key = owner->ed25519_public_key();
    if (!public_key) return base::Error("signed name record owned by a peer ID without an Ed25519 key");
    // signed_bytes drops fractions, so without this check a fraction could be added to expires
    // after signing and the signature would still verify.
    if (record->expires->nanos != 0) {
        return base::Error("signed name record expires at a fraction of a second");
    }
    const p2p::Bytes message =
        NameRecord::signed_bytes(lower, record->peer_id, *record->seq, *record->expires);
    // This fails for a signature of the wrong length, a signature by another key, or any change to
    // name, owner, seq or expires after signing.
    if (!p2p::ed25519_verify(*public_key, message, record->signature)) {
        return base::Error("name record signature does not verify");
    }
    // An expires equal to now counts as expired.
    if (*record->expires <= now) return base::Error("name record has expired");
    // latest keeps now's fraction. With now = T + 0.5 s and a limit of 173100 s, latest is T +
    // 173100.5, so expires at T + 173100 passes and T + 173101 is refused.
    const base::UtcTime latest =
        plus_seconds(now, kNameRecordMaxLifetimeSeconds + kNameClockSkewSeconds);
    if (*record->expires > latest) return base::Error("name record expires too far ahead");
    return record;
}

bool name_record_better(const NameRecord& incoming, const NameRecord& stored, base::UtcTime now) {
    // Owners compare as text, which check_name_record has made canonical.
    const bool same_owner = incoming.peer_id == stored.peer_id;
    if (stored.is_signed()) {
        // Once expired, a stored signed record yields to anything, even an unsigned record of
        // another owner.
        if (stored.expires && *stored.expires <= now) return true;
        // Both seq values must be set, and an equal seq keeps the stored record.
        return incoming.is_signed() && same_owner && incoming.seq && stored.seq &&
               *incoming.seq > *stored.seq;
    }
    // For an unsigned stored record, a signed record from anyone takes over, but an unsigned one
    // only from the same owner. Two identical unsigned records count as better, so the incoming
    // one replaces the stored one.
    return incoming.is_signed() || same_owner;
}

namespace {

using WallTime = p2p::kad::RecordValidator::WallTime;

base::UtcTime to_utc(WallTime t) {
    // floor rounds toward negative infinity, so a time before the epoch gets a non-negative
    // fraction: -1.5 s becomes {-2, 500000000}.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const auto s = std::chrono::floor<std::chrono::seconds>(ns);
    return {s.count(), static_cast<std::uint32_t>((ns - s).count())};
}

WallTime to_wall(base::UtcTime t) {
    // Adds seconds and nanoseconds, then casts to the clock's duration, which truncates if the
    // clock is coarser.
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos)));
}

}  // namespace

base::Result<std::optional<WallTime>> NameRecordValidator::validate(p2p::BytesView key,
                                                                    p2p::BytesView value,
                                                                    WallTime now) const {
    // check_name_record does all the checking; this method only converts times in and out.
    auto record = check_name_record(key, value, to_utc(now));
    if (!record) return std::move(record).error();
    // An empty optional means the record has no expiry of its own. A signed record expires at its
    // signed expires.
    if (!record->is_signed()) return std::optional<WallTime>{};
    return std::optional<WallTime>{to_wall(*record->expires)};
}

bool NameRecordValidator::better(p2p::BytesView, p2p::BytesView incoming, p2p::BytesView stored,
                                 WallTime now) const {
    // Neither record is rechecked here, only decoded. An incoming record that fails to decode
    // never wins, and a stored one that fails always loses.
    auto in = NameRecord::from_bytes(incoming);
    if (!in) return false;
    auto st = NameRecord::from_bytes(stored);
    if (!st) return true;
    return name_record_better(*in, *st, to_utc(now));
}

void NameCache::add_my_name(std::string_view name) {
    // Compares exact text, so "MySite" and "mysite" are both kept. is_mine lower-cases them when
    // it matches.
    for (const auto& n : my_names_) {
        if (n == name) return;
    }
    my_names_.emplace_back(name);
}

// Touches only learnt_, so the node's own records survive.
void NameCache::forget(std::string_view name) { learnt_.erase(lowercase(name)); }

void NameCache::insert(NameRecord record) {
    // The logger is looked up on the first insert and kept in a function-local static.
    static const auto logger = base::log::get("orvi_core::names");
    // Name and peer ID may come from another peer, so both pass through printable.
    logger->info("Cached name: {} \u2192 {}", printable(record.name), printable(record.peer_id));
    // The map key is the record's name as written, not lower-cased. get lower-cases its query, so
    // a record whose name has upper case is stored but never found by get. is_mine also compares
    // against this exact text.
    std::string key = record.name;
    if (is_mine(key)) {
        // A name lives in only one of the two maps, so inserting into one erases it from the
        // other.
        learnt_.erase(key);
        own_.insert_or_assign(std::move(key), std::move(record));
        return;
    }
    own_.erase(key);
    // Counted for its texts and a fixed share for the entry around them.
    const std::size_t bytes =
        2 * key.size() + record.peer_id.size() + record.signature.size() + sizeof(NameRecord) + 64;
    learnt_.insert_or_assign(std::move(key), std::move(record), bytes);
}

const NameRecord* NameCache::get(std::string_view name) const {
    const std::string key = lowercase(name);
    // Own records are looked up first, although insert keeps at most one record per key across
    // both maps.
    if (auto it = own_.find(key); it != own_.end()) return &it->second;
    return learnt_.find(key);
}

bool NameCache::contains(std::string_view key) const {
    // No lower-casing here: `key` must be the exact stored text.
    return own_.contains(std::string(key)) || learnt_.find(key) != nullptr;
}

bool NameCache::is_mine(std::string_view key) const {
    // Linear in the number of own names, and lower-cases each one on every call.
    for (const auto& n : my_names_) {
        if (lowercase(n) == key) return true;
    }
    return false;
}

}  // namespace orvi::core
