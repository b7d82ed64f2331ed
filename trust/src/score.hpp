// The node's own trust score: three components and a penalty summed into a
// total out of 100, and the role that total earns. Only the time component
// moves, growing with the number of peer connections seen.
//
// Owned by the main event loop; not thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvi::trust {

enum class NodeRole { Newcomer, Member, Guardian, Elder };

std::string_view role_name(NodeRole role);

struct TrustScore {
    static constexpr double kTimeMax = 40.0;
    static constexpr double kVouchMax = 35.0;
    static constexpr double kActivityMax = 25.0;

    double time_score = 0.0;
    double vouch_score = 0.0;
    double activity_score = 0.0;
    double penalty = 0.0;
    std::uint64_t peer_connections = 0;

    static TrustScore create() { return {}; }

    // Counts one peer-connected event and recomputes the time component as
    // 10 * log2(connections + 1), held to its maximum.
    void on_peer_connected();
    // The components minus the penalty; never below 0.
    double total() const;
    NodeRole role() const;
};

}  // namespace orvi::trust
