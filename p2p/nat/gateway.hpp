// Blocking conversations with the home router about a TCP port mapping:
// UPnP IGD (through libminiupnpc) and NAT-PMP (through libnatpmp).
//
// Every function here blocks its caller for a bounded time and must never
// run on an event loop; PortMapper calls them on its worker thread. Bounds:
// - UPnP discovery waits `discover_timeout` for SSDP answers; the SOAP
//   requests that follow use libminiupnpc's own socket time limits (a few
//   seconds each), and at most five of them are made per call.
// - NAT-PMP waits at most `natpmp_timeout` per request, however many
//   retransmissions libnatpmp would still like to make.
//
// Nothing read from the router is trusted: an external address that does
// not parse, is unspecified, or lies in a private or shared range (a router
// behind another NAT) gives no mapping; a lease is capped to what we asked
// for, and a lease too short to be useful gives no mapping.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/src/result.hpp"

namespace p2p::nat {

enum class Method { upnp, natpmp };

std::string_view method_name(Method m);

struct GatewayConfig {
    std::chrono::seconds lease{3600};
    std::string description = "orvi-node";
    std::chrono::milliseconds discover_timeout{2000};
    std::chrono::milliseconds natpmp_timeout{2000};
    // Only tests on an isolated network turn this on.
    bool allow_private_external = false;
};

// A mapping the router has granted. The UPnP fields name where to renew or
// delete it without another discovery.
struct Mapping {
    Method method = Method::upnp;
    boost::asio::ip::address_v4 external_ip;
    std::uint16_t external_port = 0;
    std::uint16_t internal_port = 0;
    std::chrono::seconds lease{0};
    std::string control_url;   // UPnP only
    std::string service_type;  // UPnP only
    std::string lan_address;   // UPnP only: our address as the router sees it
};

// Whether an address can be reached from the internet at large.
bool is_public_ipv4(const boost::asio::ip::address_v4& ip);

// Maps `port` (external port = internal port) for `lease`; an error names
// what went wrong, for a debug log.
base::Result<Mapping> map_upnp(std::uint16_t port, const GatewayConfig& config);
base::Result<Mapping> map_natpmp(std::uint16_t port, const GatewayConfig& config);

// Asks the router that granted `mapping` to extend it for another lease.
base::Result<Mapping> renew(const Mapping& mapping, const GatewayConfig& config);

// Removes the mapping; an error only describes why it may remain until its
// lease runs out.
base::Result<void> unmap(const Mapping& mapping, const GatewayConfig& config);

}  // namespace p2p::nat
