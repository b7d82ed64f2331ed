/*
 * Stores names in a BoundedMap keyed by the full peer ID. Labels fall back to the first 12
 * characters of the ID when no name is stored.
 */
#include "orvi-node/src/node/peer_names.hpp"

#include "orvi-node/src/text.hpp"

namespace orvi {
namespace {
std::string prefix12(std::string_view id) { return first_chars(id, 12); }
}  // namespace

void PeerNames::set(std::string_view peer_id, std::string_view name) {
    // The weight charged for the entry is both copies of the ID, the name, and 96 bytes on top.
    names_.insert_or_assign(std::string(peer_id), std::string(name), 2 * peer_id.size() + name.size() + 96);
}

std::string PeerNames::short_label(std::string_view peer_id) const {
    const std::string* name = names_.find(peer_id);
    return name ? *name : prefix12(peer_id);
}

std::string PeerNames::display(std::string_view peer_id) const {
    const std::string* name = names_.find(peer_id);
    if (!name) return prefix12(peer_id);
    return *name + " (" + prefix12(peer_id) + ")";
}

}  // namespace orvi
