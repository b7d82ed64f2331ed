// Console labels for peers: the ".orvi" name learnt for a peer ID, or the
// first 12 characters of the ID when none is known.
//
// Owned by the main event loop; not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace orvi {

class PeerNames {
public:
    void set(std::string_view peer_id, std::string_view name);
    // The stored name, or the first 12 characters of the peer ID.
    std::string short_label(std::string_view peer_id) const;
    // "name (first 12)" when a name is stored, else the first 12 characters.
    std::string display(std::string_view peer_id) const;

private:
    std::unordered_map<std::string, std::string> names_;
};

}  // namespace orvi
