// libp2p peer discovery over multicast DNS on the local network (IPv4).
//
// Every node joins 224.0.0.251 port 5353 and
// - asks "_p2p._udp.local PTR" when it starts and at every query interval;
// - answers such a question (its own included, so that others listening
//   learn about it at once when it starts) with a PTR record
//   "_p2p._udp.local -> <peer name>._p2p._udp.local" and one TXT record
//   "dnsaddr=<addr>/p2p/<id>" per listen address;
// - reads every answer it sees into (peer, address) pairs, reports the new
//   ones as discovered, and reports them as expired when their time to live
//   passes without a refresh (at once for a goodbye with time to live 0).
//
// The peer name is random per node (a fresh random label, not the peer ID),
// so nothing on the network ties it to the peer ID but the TXT records.
//
// Several nodes and other mDNS software on one host share the port
// (SO_REUSEADDR and SO_REUSEPORT); multicast loopback is on so that they
// hear each other. Answers are multicast at most once a second (RFC 6762 6);
// questions arriving sooner are answered when the second is up.
//
// Packets are taken only from sources on the local link (RFC 6762 11).
// Bounds against a flooding or malformed sender: packets are read into a
// 9,000-byte buffer (the mDNS maximum) and decoded with the limits of
// decode_message(); at most `max_discovered` pairs are kept, at most
// `max_addresses_per_peer` per peer, and remote TTLs are capped.
//
// Threading: the service lives on one strand (its socket, timers and
// observers); call start(), stop() and discovered() there.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/src/log.hpp"
#include "p2p/core/asio.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/discovery/mdns/dns_message.hpp"

namespace p2p {
class Swarm;
}

namespace p2p::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";
inline constexpr std::string_view kMulticastGroup = "224.0.0.251";
inline constexpr std::uint16_t kPort = 5353;
// The largest mDNS packet (RFC 6762 17), which is also the receive buffer.
inline constexpr std::size_t kMaxPacketSize = 9000;

struct Config {
    // Time to live of the records we announce.
    std::chrono::seconds ttl{360};
    // How often we ask the network for peers after the first question.
    std::chrono::seconds query_interval{300};
    // IPv6 multicast (ff02::fb) is not implemented; start() refuses true.
    bool enable_ipv6 = false;
    // The UDP port; only tests on an isolated network use another one.
    std::uint16_t port = kPort;

    // Memory bounds against floods of answers.
    std::size_t max_discovered = 1024;
    std::size_t max_addresses_per_peer = 16;
    // Remote TTLs above this are cut down to it, so that a bogus answer
    // cannot hold a place in the table for days.
    std::chrono::seconds max_remote_ttl{3600};
    // The shortest time between two multicast answers of ours.
    std::chrono::milliseconds min_answer_interval{1000};
};

struct PeerAddress {
    PeerId peer;
    Multiaddr address;  // without the /p2p/ part

    auto operator<=>(const PeerAddress&) const = default;
    bool operator==(const PeerAddress&) const = default;
};

// New (peer, address) pairs, in the order of the answer that named them.
struct Discovered {
    std::vector<PeerAddress> peers;
};
// Pairs whose time to live has passed, or that their peer said goodbye to.
struct Expired {
    std::vector<PeerAddress> peers;
};
using Event = std::variant<Discovered, Expired>;

// ------------------------------------------------------------------ records
// The message building and reading of the service, free of sockets.

// A random name of 32 lower-case letters and digits.
std::string random_peer_name();

// "_p2p._udp.local PTR?" as a multicast question.
Bytes make_query();

// Our answer: the PTR record and one TXT record per address that can be
// written ("dnsaddr=<addr>/p2p/<local>"), as many as fit in one packet of
// kMaxPacketSize bytes. `ttl` 0 makes it a goodbye.
base::Result<Bytes> make_response(std::string_view peer_name, const PeerId& local,
                                  const std::vector<Multiaddr>& addrs, std::chrono::seconds ttl);

// Whether a question asks for what we answer: "_p2p._udp.local" PTR (or ANY),
// or our own TXT record by its full name.
bool asks_for_peers(const DnsMessage& query, std::string_view peer_name);

struct FoundAddress {
    PeerAddress entry;
    std::uint32_t ttl;  // seconds
};

// The (peer, address) pairs of an answer: every "dnsaddr=" TXT string of a
// record named <label>._p2p._udp.local, in the answer or additional section,
// that holds a TCP multiaddr ending in /p2p/<peer>. Our own peer, other
// transports and malformed strings are skipped.
std::vector<FoundAddress> read_response(const DnsMessage& response, const PeerId& local);

// An IPv4 subnet of a local interface.
struct Subnet {
    std::uint32_t network;  // host byte order, already masked
    std::uint32_t mask;

    bool contains(const asio::ip::address_v4& a) const { return (a.to_uint() & mask) == network; }
};

// The subnets of the machine's IPv4 interfaces that are up.
std::vector<Subnet> local_subnets();

// RFC 6762 11: mDNS packets are taken only from the local link, that is from
// a source inside one of `subnets`. The socket is bound to 0.0.0.0:5353, so
// without this check a unicast datagram from anywhere that can reach the
// port could plant peers.
bool on_local_link(const asio::ip::address& source, const std::vector<Subnet>& subnets);

// ------------------------------------------------------------------ service

class Mdns : public std::enable_shared_from_this<Mdns> {
public:
    using Observer = std::function<void(const Event&)>;
    // The addresses to announce, asked for each time an answer is built;
    // must be callable on the service's strand.
    using AddressSource = std::function<std::vector<Multiaddr>()>;

    Mdns(Executor strand, PeerId local_peer, AddressSource addresses, Config config = {});
    ~Mdns();

    // A service announcing the swarm's listen addresses (a 0.0.0.0 listener
    // appears there as the addresses of the machine's interfaces), running
    // on the swarm's strand. New listen addresses are announced as they
    // appear, so the service may start before the swarm listens.
    static std::shared_ptr<Mdns> for_swarm(const std::shared_ptr<Swarm>& swarm, Config config = {});

    void add_observer(Observer observer) { observers_.push_back(std::move(observer)); }

    // Opens the socket, joins the multicast group on every IPv4 interface
    // that supports multicast, sends the first question (which we answer
    // ourselves when it loops back, or unasked after 250 ms if it does not),
    // and starts listening. An error means no socket could be opened, bound or
    // joined; the service is then unusable.
    base::Result<void> start();
    // Sends a goodbye (our records with time to live 0) and closes the socket.
    void stop();

    // Multicasts our answer unasked (within the one-answer-a-second
    // spacing), for example because the listen addresses changed.
    void announce() { answer_soon(); }

    const std::string& peer_name() const { return peer_name_; }
    const Config& config() const { return config_; }
    // The pairs currently known.
    std::vector<PeerAddress> discovered() const;

private:
    using Clock = std::chrono::steady_clock;
    using Udp = asio::ip::udp;

    Task<void> receive_loop();
    void handle_packet(BytesView packet, const Udp::endpoint& from);
    void handle_query(const DnsMessage& query);
    void handle_response(const DnsMessage& response);
    void refresh_interfaces();
    void send_query();
    void send_answer(std::chrono::seconds ttl);
    void answer_soon();
    void multicast(BytesView packet);
    void schedule_query();
    void schedule_expiry();
    void expire();
    void emit(const Event& ev);

    Executor strand_;
    PeerId local_peer_;
    AddressSource addresses_;
    Config config_;
    std::string peer_name_;
    std::string full_name_;  // <peer name>._p2p._udp.local
    std::shared_ptr<spdlog::logger> log_;
    std::vector<Observer> observers_;

    std::unique_ptr<Udp::socket> socket_;
    // One address per interface we joined the group on; answers and
    // questions go out of each.
    std::map<std::string, asio::ip::address_v4> interfaces_;
    bool default_interface_ = false;  // joined without naming an interface
    std::vector<Subnet> subnets_;
    Clock::time_point subnets_read_{};
    bool running_ = false;

    asio::steady_timer query_timer_;
    asio::steady_timer answer_timer_;
    asio::steady_timer announce_timer_;
    asio::steady_timer expiry_timer_;
    bool answer_pending_ = false;
    Clock::time_point last_answer_{};
    Clock::time_point started_at_{};

    std::map<PeerAddress, Clock::time_point> entries_;
    std::unordered_map<PeerId, std::size_t> per_peer_;
};

}  // namespace p2p::mdns
