/*
 * Gathers the answers for one name and turns them into an Outcome. add keeps the first answer from
 * each sender; it reuses the verdict of an earlier byte-identical value, or else runs
 * check_name_record once. outcome groups valid records by owner in OwnerBest entries that point
 * into answers_, drops unsigned owners when any owner is signed, ranks the rest, applies a live
 * pin and lists the peers whose answers differ from the chosen record.
 */
#include "orvi-core/src/name_resolution.hpp"

#include <algorithm>
#include <utility>

namespace orvi::core {
namespace {

// One owner's best record among the answers, and how it was returned.
struct OwnerBest {
    // Points into answers_, so it stays valid only while answers_ is unchanged, which holds within
    // the const outcome().
    const NameRecord* record = nullptr;
    std::size_t answers = 0;  // valid answers naming this owner, the own store's included
    std::size_t first = 0;    // index of the first of them
    bool own_store = false;   // this node's own copy names this owner
};

}  // namespace

// key_ is computed from name_, which is declared and so initialized before it.
NameResolution::NameResolution(std::string name, std::optional<NamePin> pin, base::UtcTime now,
                               std::size_t quorum)
    : name_(std::move(name)),
      key_(NameRecord::dht_key(name_)),
      pin_(std::move(pin)),
      now_(now),
      quorum_(quorum) {}

// A second answer from the same sender is dropped, the own store included, since two empty
// optionals compare equal.
void NameResolution::add(std::optional<std::string> from, p2p::BytesView value) {
    for (const auto& a : answers_) {
        if (a.from == from) return;
    }
    for (const auto& a : answers_) {
        if (std::ranges::equal(a.value, value)) {
            answers_.push_back({std::move(from), a.record, a.value});
            return;
        }
    }
    // An answer that fails the check is still kept, with no record, so the peer counts as an
    // answer and later as stale.
    auto checked = check_name_record(key_, value, now_);
    answers_.push_back({std::move(from),
                        checked ? std::optional<NameRecord>(std::move(checked).value()) : std::nullopt,
                        p2p::Bytes(value.begin(), value.end())});
}

bool NameResolution::decided() const {
    std::size_t valid = 0;
    for (const auto& a : answers_) {
        if (a.from && a.record) ++valid;
    }
    return valid >= quorum_;
}

NameResolution::Outcome NameResolution::outcome() const {
    Outcome out;
    std::vector<std::pair<std::string, OwnerBest>> owners;  // in order of first answer
    for (std::size_t i = 0; i < answers_.size(); ++i) {
        const Answer& a = answers_[i];
        if (a.from) {
            ++out.answers;
            if (a.record) ++out.valid;
        }
        if (!a.record) continue;
        auto it = std::ranges::find_if(owners,
                                       [&](const auto& o) { return o.first == a.record->peer_id; });
        if (it == owners.end()) {
            owners.push_back({a.record->peer_id, OwnerBest{&*a.record, 0, i, false}});
            it = owners.end() - 1;
        } else if (name_record_better(*a.record, *it->second.record, now_)) {
            it->second.record = &*a.record;
        }
        ++it->second.answers;
        if (!a.from) it->second.own_store = true;
    }
    if (owners.empty()) return out;

    // Another owner's record only wins by better() when it is signed and
    // this one is not; among the rest the tie-breaks decide.
    const bool any_signed =
        std::ranges::any_of(owners, [](const auto& o) { return o.second.record->is_signed(); });
    const OwnerBest* best = nullptr;
    // Example: an owner named by 2 answers is ahead of one named by 1; at 1 each, the owner of the
    // own store's copy is ahead; otherwise the owner with the lower index of first answer is
    // ahead.
    auto ahead = [](const OwnerBest& x, const OwnerBest& y) {
        if (x.answers != y.answers) return x.answers > y.answers;
        if (x.own_store != y.own_store) return x.own_store;
        return x.first < y.first;
    };
    for (const auto& [id, o] : owners) {
        if (any_signed && !o.record->is_signed()) continue;
        if (!best || ahead(o, *best)) best = &o;
    }

    // best is never null here: owners is not empty, and when any record is signed, at least one
    // signed owner passes the filter.
    const NameRecord* chosen = best->record;
    // A pin counts only while expires is after now_, and it then overrides the ranking; when no
    // answer came from the pinned owner, there is neither a record nor a stale list.
    if (pin_ && pin_->expires > now_ && pin_->peer_id != best->record->peer_id) {
        out.owner = pin_->peer_id;
        out.trust = NameTrust::conflict;
        out.rival = *best->record;
        auto pinned =
            std::ranges::find_if(owners, [&](const auto& o) { return o.first == pin_->peer_id; });
        chosen = pinned == owners.end() ? nullptr : pinned->second.record;
        if (chosen) out.record = *chosen;
    } else {
        out.owner = chosen->peer_id;
        out.record = *chosen;
        out.trust = chosen->is_signed() ? NameTrust::verified : NameTrust::unverified;
    }

    if (!chosen) return out;
    for (const auto& a : answers_) {
        if (!a.from) continue;
        const NameRecord* r = a.record ? &*a.record : nullptr;
        // An answer is stale when it is invalid, names another owner, or, under a signed choice,
        // is unsigned or has a lower seq. With seq 6 chosen, an answer of seq 5 is stale; under an
        // unsigned choice, no answer from the same owner is stale.
        const bool stale = !r || r->peer_id != chosen->peer_id ||
                           (chosen->is_signed() && (!r->is_signed() || *r->seq < *chosen->seq));
        if (stale) out.stale.push_back(*a.from);
    }
    return out;
}

}  // namespace orvi::core
