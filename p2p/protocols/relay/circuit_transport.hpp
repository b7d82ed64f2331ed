// The client side of circuit relay v2: reservations with relays, and a
// transport whose connections are relayed streams.
//
// Dialing /.../p2p/<relay>/p2p-circuit/p2p/<target> connects to the relay
// through the swarm, sends CONNECT on a hop stream and hands the stream on
// as a raw connection; the swarm then runs Noise and Yamux over it end to
// end, as over TCP, so the relay sees only ciphertext. Inbound, the stop
// handler accepts a relayed stream only from a relay we hold a live
// reservation with, and queues it for the listener of /p2p-circuit.
//
// Threading: the transport is shared by the swarm (which owns it) and by
// the stop handler on relay connections' strands; the reservation table and
// the inbound queue are guarded by a mutex, so any strand may use them.
// reserve() runs on the swarm's strand. attach() before the swarm listens or
// dials.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "p2p/protocols/relay/relay_message.hpp"
#include "p2p/protocols/relay/voucher.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p::relay {

struct CircuitConfig {
    // Relays we hold reservations with at once.
    std::size_t max_reservations = 16;
    // Relayed connections waiting for the swarm to accept them; past this a
    // relay's stop request is answered RESOURCE_LIMIT_EXCEEDED.
    std::size_t max_pending_inbound = 16;
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
};

// A reservation as the relay granted it.
struct ReservationInfo {
    PeerId relay;
    std::chrono::system_clock::time_point expires;
    // Where others dial us: the relay's addresses with /p2p-circuit appended
    // (append our /p2p/<id> to give them out).
    std::vector<Multiaddr> circuit_addrs;
    Voucher voucher;
    std::optional<Limit> limit;
};

// Whether `addr` is /<relay address>/p2p/<relay>/p2p-circuit/p2p/<target>.
bool is_circuit_dial_address(const Multiaddr& addr);

class CircuitTransport : public Transport, public std::enable_shared_from_this<CircuitTransport> {
  public:
    explicit CircuitTransport(CircuitConfig config = {});

    // Gives the transport the swarm it serves and registers the stop
    // protocol there. Call once, before the swarm listens or dials.
    void attach(const std::shared_ptr<Swarm>& swarm);

    // Reserves (or renews) a slot with `relay`, connecting to it from the
    // swarm's known addresses. The voucher must be signed by the relay and
    // name us. Renew before `expires`. Swarm strand.
    Task<base::Result<ReservationInfo>> reserve(const PeerId& relay);
    // Forgets a reservation: the relay's stop requests are refused after.
    void drop_reservation(const PeerId& relay);
    bool has_reservation(const PeerId& relay) const;

    bool can_dial(const Multiaddr& addr) const override;
    // Only the bare /p2p-circuit.
    bool can_listen(const Multiaddr& addr) const override;
    Task<base::Result<std::unique_ptr<Listener>>> listen(const Executor& ex,
                                                         const Multiaddr& addr) override;
    Task<base::Result<RawConnection>> dial(const Executor& conn_strand, const Multiaddr& addr,
                                           std::chrono::steady_clock::duration limit) override;

    // The queue between the stop handler and the listener; public only so
    // the listener in the .cpp can name it.
    struct Inbox;

  private:
    Task<void> serve_stop(InboundStream in);
    bool reserved_with(const PeerId& relay) const;

    CircuitConfig config_;
    std::weak_ptr<Swarm> swarm_;
    mutable std::mutex mutex_;
    std::unordered_map<PeerId, std::chrono::steady_clock::time_point> reservations_;
    std::weak_ptr<Inbox> inbox_;
};

}  // namespace p2p::relay
