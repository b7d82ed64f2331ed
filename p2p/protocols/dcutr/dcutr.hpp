// Direct Connection Upgrade through Relay ("/libp2p/dcutr") on a Swarm.
// When a peer reaches us over a relay (an inbound connection whose remote
// address holds /p2p-circuit), we are the side that starts: a plain dial
// first if the peer advertises public addresses, then up to max_attempts
// CONNECT/SYNC exchanges over the relayed connection, each followed by
// simultaneous dials timed by the measured round trip (see
// hole_punch.hpp). Served the other way, we answer CONNECT with our
// addresses and dial as soon as SYNC arrives. On success the relayed
// connection is closed after a grace period, so that new streams go over
// the direct one.
//
// Only public addresses are sent and dialled (loopback too when
// allow_loopback is set, for tests on one machine), at most max_addrs of
// them, TCP only: what a peer tells us to dial is its own business, but
// it must not steer us at private networks or at many hosts.
//
// Threading: the object lives on the swarm's strand; install(), start()
// and add_observer() are called there and observers are called there.
// A served stream runs on its connection's strand and only hands work to
// the swarm's strand.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>
#include <variant>

#include "p2p/protocols/dcutr/hole_punch.hpp"
#include "p2p/swarm/swarm.hpp"

namespace p2p::dcutr {

struct Config {
    std::size_t max_attempts = 3;
    // One exchange (CONNECT answered, SYNC read) over the relay.
    std::chrono::steady_clock::duration stream_timeout = std::chrono::seconds(10);
    // How long the relayed connection stays open once a direct one is up.
    std::chrono::steady_clock::duration relay_grace = std::chrono::seconds(1);
    std::size_t max_addrs = 8;
    // Hole punches we run at once, and streams we serve at once.
    std::size_t max_active = 64;
    bool allow_loopback = false;
};

namespace event {
struct HolePunchSucceeded {
    PeerId peer;
};
struct HolePunchFailed {
    PeerId peer;
    std::string reason;
};
}  // namespace event
using Event = std::variant<event::HolePunchSucceeded, event::HolePunchFailed>;

// Whether an address leads to the public internet: not loopback, link-local,
// private (10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7) or unspecified.
bool is_public_address(const Multiaddr& addr);
// Relayed addresses hold /p2p-circuit.
bool is_relayed_address(const Multiaddr& addr);
// The addresses of `raw` (binary multiaddrs) worth dialling for a hole
// punch: valid, IP + TCP, public (or loopback when allowed), no duplicates,
// at most `max`.
std::vector<Multiaddr> usable_addresses(const std::vector<Multiaddr>& addrs, bool allow_loopback,
                                        std::size_t max);
std::vector<Multiaddr> usable_addresses(const std::vector<Bytes>& raw, bool allow_loopback,
                                        std::size_t max);

class Dcutr : public std::enable_shared_from_this<Dcutr> {
public:
    // Our addresses to offer: Identify's observed addresses and the
    // confirmed public or mapped ones.
    using AddressSource = std::function<std::vector<Multiaddr>()>;
    // The addresses a peer advertises (its Identify listen addresses).
    using PeerAddressSource = std::function<std::vector<Multiaddr>(const PeerId&)>;
    using Observer = std::function<void(const Event&)>;

    // Registers the protocol handler and the connection observer; call
    // before the swarm listens or dials.
    static std::shared_ptr<Dcutr> install(std::shared_ptr<Swarm> swarm, Config config,
                                          AddressSource ours, PeerAddressSource theirs = {});

    void add_observer(Observer observer);
    // Starts a hole punch with the peer of `relayed`, run over it (what the
    // observer does for a relayed inbound connection). Ignored while one
    // with that peer runs or when max_active are running.
    void start(std::shared_ptr<Connection> relayed);
    std::size_t active() const { return active_.size(); }

private:
    struct Punch;
    Dcutr(std::shared_ptr<Swarm> swarm, Config config, AddressSource ours, PeerAddressSource theirs);
    void on_swarm_event(const SwarmEvent& ev);
    Task<void> run(std::shared_ptr<Punch> punch);
    Task<Actions> exchange(std::shared_ptr<Punch> punch, const action::SendConnect& connect);
    Task<Actions> dial_all(std::shared_ptr<Punch> punch, const action::Dial& dial);
    void finish(const std::shared_ptr<Punch>& punch, const action::Finish& result);
    Task<void> serve(InboundStream in);
    std::vector<Multiaddr> our_addresses() const;

    std::shared_ptr<Swarm> swarm_;
    Config config_;
    AddressSource ours_;
    PeerAddressSource theirs_;
    std::vector<Observer> observers_;
    std::unordered_map<PeerId, std::shared_ptr<Punch>> active_;
    // Streams served, counted on connection strands.
    std::atomic<std::size_t> serving_{0};
};

}  // namespace p2p::dcutr
