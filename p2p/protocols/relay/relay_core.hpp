// The relay's bookkeeping as pure state: which peers hold a reservation and
// until when, which circuits are open, and the caps on both. It does no I/O
// and reads no clock: the caller passes the time in. Not thread-safe; the
// relay service keeps it on the swarm's strand.
//
// Caps and why:
//   reservations in all and per IP: a reservation costs us a table entry and
//     a promise to forward; one host must not take every place.
//   circuits in all and per peer (either end): each circuit holds two
//     streams and a forwarding loop; one peer must not use up the relay.
//   per circuit, bytes in EACH direction and a duration: a relay lends
//     bandwidth for a fetch or a hole punch, not for a lasting pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/relay/relay_message.hpp"

namespace p2p::relay {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Large enough for a site fetch of a few MB through one circuit.
struct RelayLimits {
    Duration reservation_ttl = std::chrono::hours(1);
    std::size_t max_reservations = 128;
    std::size_t max_reservations_per_ip = 4;
    std::size_t max_circuits = 16;
    std::size_t max_circuits_per_peer = 4;
    // Counted separately in each direction; past it the circuit is reset.
    std::uint64_t circuit_bytes = 8 * 1024 * 1024;
    Duration circuit_duration = std::chrono::minutes(10);
};

using CircuitId = std::uint64_t;

class RelayCore {
  public:
    explicit RelayCore(RelayLimits limits = {}) : limits_(limits) {}

    struct ReserveOutcome {
        Status status = Status::ok;
        TimePoint expires{};
    };
    // A new reservation for `peer`, or the renewal of its own (which takes no
    // new place, but moves to `ip` when that changed). `ip` is the host the
    // peer connects from; empty when the transport has none (in-memory).
    ReserveOutcome reserve(const PeerId& peer, const std::string& ip, TimePoint now);
    void cancel_reservation(const PeerId& peer);
    bool has_reservation(const PeerId& peer, TimePoint now) const;

    struct CircuitOutcome {
        Status status = Status::ok;
        CircuitId id = 0;
        Limit limit;
    };
    // Admits a circuit from `src` to `dst`: `dst` needs a live reservation,
    // and neither end nor the relay may be at its circuit cap.
    CircuitOutcome open_circuit(const PeerId& src, const PeerId& dst, TimePoint now);
    // Gives the places of a circuit back; unknown ids are ignored.
    void close_circuit(CircuitId id);

    // Drops reservations that have run out; returns when the next one will.
    std::optional<TimePoint> expire(TimePoint now);

    std::size_t num_reservations() const { return reservations_.size(); }
    std::size_t num_circuits() const { return circuits_.size(); }
    const RelayLimits& limits() const { return limits_; }

  private:
    struct Entry {
        TimePoint expires;
        std::string ip;
    };
    struct Circuit {
        PeerId src;
        PeerId dst;
    };
    void drop_ip(const std::string& ip);
    std::size_t& circuits_of(const PeerId& p) { return per_peer_circuits_[p]; }
    void release_peer(const PeerId& p);

    RelayLimits limits_;
    std::unordered_map<PeerId, Entry> reservations_;
    std::unordered_map<std::string, std::size_t> per_ip_;
    std::unordered_map<CircuitId, Circuit> circuits_;
    std::unordered_map<PeerId, std::size_t> per_peer_circuits_;
    CircuitId next_id_ = 1;
};

}  // namespace p2p::relay
