/*
 * Maps roles to display names and derives the score: each connection raises the time component on
 * a logarithmic curve capped at kTimeMax, and the role follows the clamped total.
 */
#include "trust/src/score.hpp"

#include <cmath>

namespace orvi::trust {

std::string_view role_name(NodeRole role) {
    switch (role) {
        case NodeRole::Newcomer: return "Newcomer";
        case NodeRole::Member: return "Member";
        case NodeRole::Guardian: return "Guardian";
        case NodeRole::Elder: return "Elder";
    }
    // Reached only for a value outside the four enumerators.
    return "Newcomer";
}

void TrustScore::on_peer_connected() {
    ++peer_connections;
    // One connection gives 10 * log2(2) = 10, three give 20, fifteen reach the cap of 40.
    const double x = 10.0 * std::log2(static_cast<double>(peer_connections) + 1.0);
    time_score = x < kTimeMax ? x : kTimeMax;
}

double TrustScore::total() const {
    const double sum = time_score + vouch_score + activity_score - penalty;
    return sum > 0.0 ? sum : 0.0;
}

NodeRole TrustScore::role() const {
    const double t = total();
    // Thresholds are tested highest first, so a total of exactly 80 is Elder.
    if (t >= 80.0) return NodeRole::Elder;
    if (t >= 60.0) return NodeRole::Guardian;
    if (t >= 20.0) return NodeRole::Member;
    return NodeRole::Newcomer;
}

}  // namespace orvi::trust
