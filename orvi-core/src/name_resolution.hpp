// Resolving a name from the answers of several peers: which answers are
// believed, which owner the name resolves to, how far that is trusted, and
// which peers hold something older or false and should be given the best
// record back.
//
// Pure: no I/O; the wall-clock time comes in as `now`. A plain value type,
// used from one task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "orvi-core/src/names.hpp"
#include "p2p/core/bytes.hpp"

namespace orvi::core {

// The owner a name was last resolved to with a signed record, kept until
// that record expires: while it lives, another owner's record does not
// take the name over.
struct NamePin {
    std::string peer_id;
    base::UtcTime expires;
};

enum class NameTrust {
    verified,    // the owner's record is signed
    unverified,  // the owner's record is unsigned (the older form)
    conflict,    // a live pin names another owner than the best record
};

// Requests a name lookup keeps waiting at once: the quorum. The lookup asks
// the peers it is connected to first, so the first round mostly needs no
// dial; more requests at once only add peers that compete for the same
// processors with the ones whose answers decide (6 was slower than 3 in
// the 200-node benchmark).
inline constexpr std::size_t kNameLookupParallelism = 3;

class NameResolution {
public:
    static constexpr std::size_t kQuorum = 3;

    // `name` in lower case, without ".orvi".
    NameResolution(std::string name, std::optional<NamePin> pin, base::UtcTime now,
                   std::size_t quorum = kQuorum);

    // One answer: `from` is the peer (base58) that returned it, or nothing
    // for this node's own store. Each answer is checked with
    // check_name_record; only the first answer of each peer (and of the own
    // store) counts. The peers near a key mostly hold the very same record,
    // so an answer byte for byte like an earlier one takes that one's
    // verdict instead of verifying its signature again.
    void add(std::optional<std::string> from, p2p::BytesView value);

    // `quorum` valid answers from other peers (this node's own copy is
    // weighed but not counted).
    bool decided() const;

    struct Outcome {
        // The peer the name resolves to; nothing when no valid answer.
        std::optional<std::string> owner;
        // The best valid record (in a conflict: the best of the pinned
        // owner's, if any).
        std::optional<NameRecord> record;
        // verified: the owner's record is signed.
        NameTrust trust = NameTrust::unverified;
        // conflict: the best record, naming another owner.
        std::optional<NameRecord> rival;
        // Peers that returned something other than `record` (older seq,
        // another owner, unsigned under a signed one, invalid): `record` is
        // put back to them. Empty when there is no `record`.
        std::vector<std::string> stale;
        // Answers from other peers, and how many of them were valid; the
        // own store's answer is not counted here either.
        std::size_t answers = 0, valid = 0;
    };

    // From what came so far. The best record is chosen by name_record_better:
    // each owner's best record, then a signed one over unsigned ones. Where
    // that leaves several owners (each with its own signed record, or only
    // unsigned ones), the owner named by the most valid answers wins (the
    // own store's copy weighs as one), then the owner of the own store's
    // copy, then the one named first.
    Outcome outcome() const;

private:
    struct Answer {
        std::optional<std::string> from;
        std::optional<NameRecord> record;  // nothing when the answer was invalid
        p2p::Bytes value;                  // as it came
    };

    std::string name_;
    std::array<std::uint8_t, 32> key_;
    std::optional<NamePin> pin_;
    base::UtcTime now_;
    std::size_t quorum_;
    std::vector<Answer> answers_;  // in arrival order, one per peer
};

}  // namespace orvi::core
