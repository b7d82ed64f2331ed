/*
 * Implements the relay's admission bookkeeping over four maps: reservations by peer with their
 * expiry and source IP, a count of reservations per IP, open circuits by id, and a count of
 * circuits per peer at either end. reserve, cancel_reservation and expire keep per_ip_ in step
 * with reservations_, while open_circuit and close_circuit keep per_peer_circuits_ in step with
 * circuits_. A count that falls to zero is erased, so neither count map holds zero entries.
 */
#include "p2p/protocols/relay/relay_core.hpp"

#include <algorithm>

namespace p2p::relay {

void RelayCore::drop_ip(const std::string& ip) {
    // reserve never counts an empty IP, so there is nothing to give back for one.
    if (ip.empty()) return;
    auto it = per_ip_.find(ip);
    if (it == per_ip_.end()) return;
    // Erasing at zero keeps per_ip_ from growing with every host that ever reserved.
    if (--it->second == 0) per_ip_.erase(it);
}

RelayCore::ReserveOutcome RelayCore::reserve(const PeerId& peer, const std::string& ip,
                                             TimePoint now) {
    // Purging first lets lapsed places count as free. With max_reservations 1, a reservation that
    // expires at 110s does not block another peer reserving at 110s.
    expire(now);
    const TimePoint expires = now + limits_.reservation_ttl;
    auto it = reservations_.find(peer);
    const bool renewal = it != reservations_.end();
    // A renewal from the same IP is not counted against that IP again.
    const bool new_ip = !renewal || it->second.ip != ip;
    // The total cap applies only to newcomers; a renewal passes even when the table is full.
    if (!renewal && reservations_.size() >= limits_.max_reservations) {
        return {Status::resource_limit_exceeded, {}};
    }
    if (new_ip && !ip.empty()) {
        auto count = per_ip_.find(ip);
        if (count != per_ip_.end() && count->second >= limits_.max_reservations_per_ip) {
            return {Status::resource_limit_exceeded, {}};
        }
    }
    if (renewal) {
        if (new_ip) {
            // The count moves from the old IP to the new one; an empty old IP is a no-op in
            // drop_ip.
            drop_ip(it->second.ip);
            if (!ip.empty()) ++per_ip_[ip];
            it->second.ip = ip;
        }
        // A renewal restarts the TTL from now rather than from the old expiry: reserving at 0s
        // with a 60s TTL and renewing at 50s gives 110s.
        it->second.expires = expires;
    } else {
        reservations_.emplace(peer, Entry{expires, ip});
        if (!ip.empty()) ++per_ip_[ip];
    }
    return {Status::ok, expires};
}

void RelayCore::cancel_reservation(const PeerId& peer) {
    auto it = reservations_.find(peer);
    if (it == reservations_.end()) return;
    drop_ip(it->second.ip);
    reservations_.erase(it);
}

bool RelayCore::has_reservation(const PeerId& peer, TimePoint now) const {
    auto it = reservations_.find(peer);
    return it != reservations_.end() && it->second.expires > now;
}

RelayCore::CircuitOutcome RelayCore::open_circuit(const PeerId& src, const PeerId& dst,
                                                  TimePoint now) {
    // has_reservation needs expires > now and does not purge, so a reservation is dead at its
    // expiry instant even while it is still in the table. This check comes before the self-check,
    // so a self-circuit to an unreserved peer reports no_reservation.
    if (!has_reservation(dst, now)) return {Status::no_reservation, 0, {}};
    if (src == dst) return {Status::permission_denied, 0, {}};
    if (circuits_.size() >= limits_.max_circuits) return {Status::resource_limit_exceeded, 0, {}};
    auto count = [&](const PeerId& p) {
        auto it = per_peer_circuits_.find(p);
        return it == per_peer_circuits_.end() ? std::size_t{0} : it->second;
    };
    if (count(src) >= limits_.max_circuits_per_peer ||
        count(dst) >= limits_.max_circuits_per_peer) {
        return {Status::resource_limit_exceeded, 0, {}};
    }
    // Ids start at 1, so the 0 that refusals carry never names a live circuit.
    const CircuitId id = next_id_++;
    circuits_.emplace(id, Circuit{src, dst});
    ++circuits_of(src);
    ++circuits_of(dst);
    Limit limit;
    // duration_cast truncates and the clamp keeps the result in [1, UINT32_MAX] for the 32-bit
    // wire field. For example, 30s gives 30, and 500ms gives 1 rather than 0.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits_.circuit_duration);
    limit.duration = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(secs.count(), 1, std::int64_t{UINT32_MAX}));
    limit.data = limits_.circuit_bytes;
    return {Status::ok, id, limit};
}

void RelayCore::release_peer(const PeerId& p) {
    auto it = per_peer_circuits_.find(p);
    if (it == per_peer_circuits_.end()) return;
    if (--it->second == 0) per_peer_circuits_.erase(it);
}

void RelayCore::close_circuit(CircuitId id) {
    auto it = circuits_.find(id);
    if (it == circuits_.end()) return;
    // open_circuit raised both ends by one and never admits src == dst, so releasing both undoes
    // it exactly.
    release_peer(it->second.src);
    release_peer(it->second.dst);
    circuits_.erase(it);
}

// The return value is the earliest expiry still held, or nullopt when the table is empty, so a
// caller can schedule its next call.
std::optional<TimePoint> RelayCore::expire(TimePoint now) {
    std::optional<TimePoint> next;
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        if (it->second.expires <= now) {
            drop_ip(it->second.ip);
            it = reservations_.erase(it);
            continue;
        }
        if (!next || it->second.expires < *next) next = it->second.expires;
        ++it;
    }
    return next;
}

}  // namespace p2p::relay
