// AutoNAT v1 ("/libp2p/autonat/1.0.0") on a swarm: as a client it asks
// connected peers that serve the protocol to dial it back at its candidate
// addresses and works out whether it is reachable from outside; as a
// server it dials back peers that ask, on the IP they came from only.
//
// Owns the reachability tracker (client state) and the server policy (rate
// limits). Both live on the swarm's strand: every public method must be
// called there, and observers are called there. Inbound requests are read
// on the connection's strand and handed to the swarm's strand to decide and
// dial.
//
// A dial-back always opens a new connection (Swarm::dial does), is checked
// to have reached the requester at the address dialled (the Noise
// handshake proves the peer), and is closed again once the answer is known:
// the requester asked for a test, not for a second connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "base/src/log.hpp"
#include "p2p/protocols/autonat/autonat_message.hpp"
#include "p2p/protocols/autonat/reachability.hpp"
#include "p2p/protocols/autonat/server_policy.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/swarm/swarm.hpp"

namespace p2p::autonat {

struct AutoNatConfig {
    ClientConfig client;
    ServerConfig server;
    // Serve dial-back requests. When off at install() the protocol is not
    // offered at all; set_serve(false) later refuses requests instead.
    bool serve = true;
    // Client: how long to wait for a server's answer. Longer than the
    // server's dial budget plus one dial, or slow answers count as none.
    Duration request_timeout = std::chrono::seconds(45);
    // Server: dials of one request start only within this time of the
    // first; each dial is bounded by the swarm's upgrade time limit.
    Duration dial_budget = std::chrono::seconds(15);
    // Server: time for a requester to send its request and for the whole
    // answer, dials included.
    Duration serve_timeout = std::chrono::seconds(40);
    // Server: requests being handled at once; more are reset.
    std::size_t max_inbound = 32;
};

class AutoNat : public std::enable_shared_from_this<AutoNat> {
  public:
    using Observer = std::function<void(const ReachabilityChanged&)>;

    AutoNat(std::shared_ptr<Swarm> swarm, AutoNatConfig config = {});

    // Registers the protocol handler (if serving) and the swarm observer,
    // takes the current listen addresses as candidates and starts probing.
    // Call before the swarm listens or dials, like every set_handler.
    void install();
    // Stops probing; requests still arriving are refused.
    void shutdown();

    void add_observer(Observer o) { observers_.push_back(std::move(o)); }

    // What Identify learnt about a peer: whether it serves the protocol
    // (then it is asked), and the address it saw us at (a candidate).
    void on_identify(const IdentifyInfo& info);
    // An address a port mapping on the router made for us.
    void add_external_address(const Multiaddr& addr);
    void remove_external_address(const Multiaddr& addr);
    // Asks again soon, for example after the network changed.
    void probe_soon();

    Reachability reachability() const { return tracker_.reachability(); }
    // The address a server reached us at, while public.
    std::optional<Multiaddr> confirmed_address() const { return tracker_.confirmed_address(); }
    std::vector<Multiaddr> candidates() const { return tracker_.candidates(); }

    void set_serve(bool on) { serve_ = on; }
    bool serving() const { return serve_; }

  private:
    Task<void> client_loop();
    Task<void> run_probe(Probe probe);
    Task<ProbeOutcome> ask(const Probe& probe);
    Task<void> serve_inbound(InboundStream in);
    Task<Message> dial_back(PeerId peer, Multiaddr observed, Dial dial);
    void on_swarm_event(const SwarmEvent& ev);
    void flush_events();
    void wake();

    std::shared_ptr<Swarm> swarm_;
    AutoNatConfig config_;
    ReachabilityTracker tracker_;
    ServerPolicy policy_;
    bool serve_;
    bool stopped_ = false;
    std::vector<Observer> observers_;
    std::unique_ptr<asio::steady_timer> timer_;
    // Requests being served, counted across connection strands.
    std::atomic<std::size_t> active_inbound_{0};
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace p2p::autonat
