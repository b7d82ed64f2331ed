// The hop side of circuit relay v2: answers RESERVE with a reservation and
// its voucher, and CONNECT by opening a stop stream to the target over the
// connection the target already holds with us, then forwarding bytes
// between the two streams within the circuit's limits. What we forward is
// the two ends' Noise traffic; we read none of it.
//
//   hop stream:  read HopMessage (10 s) --RESERVE--> STATUS OK + reservation
//                                      --CONNECT--> admit (core) -> stop stream:
//                                          StopMessage CONNECT -> STATUS OK (10 s)
//                                        -> HopMessage STATUS OK + limit -> splice
//                                      --other/malformed--> error status, reset
//   splice: each direction copies until end of stream (half-closing the
//           other side), past its byte limit (both streams reset), or until
//           the circuit's duration ends (both reset).
//
// Threading: the core and the service's state live on the swarm's strand;
// each hop stream is served on its connection's strand and asks the swarm's
// strand for admission. A circuit forwards on the source connection's strand
// and reaches the target's stream through a StrandStream.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "p2p/protocols/relay/relay_core.hpp"
#include "p2p/swarm/swarm.hpp"

namespace p2p::relay {

class RelayService : public std::enable_shared_from_this<RelayService> {
  public:
    // The addresses at which others reach this relay (public listen
    // addresses); called on the swarm's strand. None given: the swarm's
    // listen addresses.
    using AddressSource = std::function<std::vector<Multiaddr>()>;

    RelayService(std::shared_ptr<Swarm> swarm, RelayLimits limits = {},
                 AddressSource addresses = {});

    // Registers the hop protocol and drops a peer's reservation when its
    // last connection closes. Call once, before the swarm listens.
    void install();
    // Off: hop requests are answered with PERMISSION_DENIED. Swarm strand.
    void set_serving(bool serving) { serving_ = serving; }

    // Swarm strand.
    const RelayCore& core() const { return core_; }

  private:
    struct Admission {
        Status status = Status::ok;
        CircuitId id = 0;
        Limit limit;
        std::shared_ptr<Connection> target;
    };
    struct Reserved {
        Status status = Status::ok;
        Reservation reservation;
    };

    Task<void> serve(InboundStream in);
    Task<Reserved> reserve_on_strand(PeerId peer, std::string ip);
    Task<Admission> admit_on_strand(PeerId src, PeerId dst);
    Task<void> connect(InboundStream in, BufferedReader& reader, PeerId dst);
    void release(CircuitId id);

    std::shared_ptr<Swarm> swarm_;
    RelayCore core_;
    AddressSource addresses_;
    bool serving_ = true;
};

}  // namespace p2p::relay
