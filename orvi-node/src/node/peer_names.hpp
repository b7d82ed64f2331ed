// Console labels for peers: the ".orvi" name learnt for a peer ID, or the
// first 12 characters of the ID when none is known.
//
// Bounded (kMaxLabels and kMaxBytes, the label learnt longest ago forgotten
// first): labels come from lookups anyone can start. A forgotten label shows
// the short peer ID until the name is looked up again. Owned by the main
// event loop; not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/src/bounded_map.hpp"

namespace orvi {

class PeerNames {
public:
    static constexpr std::size_t kMaxLabels = 4096;
    static constexpr std::size_t kMaxBytes = 2 << 20;

    void set(std::string_view peer_id, std::string_view name);
    // The stored name, or the first 12 characters of the peer ID.
    std::string short_label(std::string_view peer_id) const;
    // "name (first 12)" when a name is stored, else the first 12 characters.
    std::string display(std::string_view peer_id) const;

private:
    base::BoundedMap<std::string> names_{kMaxLabels, kMaxBytes};
};

}  // namespace orvi
