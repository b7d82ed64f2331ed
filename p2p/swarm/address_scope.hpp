// What an address says about where it leads, for the limits that keep one
// host, or what one peer says, from steering the node: the swarm counts
// inbound connections per host, and a lookup checks the addresses other
// peers name before it dials them. Pure functions of the address.
#pragma once

#include <optional>
#include <string>

#include "p2p/core/multiaddr.hpp"

namespace p2p {

enum class AddressScope {
    // 127/8, ::1 and the name "localhost"; also 0.0.0.0/8 and ::, which a
    // dial on Linux takes to the local host as well.
    loopback,
    // 169.254/16 and fe80::/10: the link the node sits on.
    link_local,
    // Every other address, and addresses without an IP (memory, unix, DNS
    // names other than localhost).
    other,
};

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is taken as its IPv4 address.
AddressScope address_scope(const Multiaddr& addr);

// The host an address leads to, as a key for counts per host: an IPv4
// address ("4:127.0.0.1"), an IPv6 /64 ("6:" and the prefix in hex: one
// host or site is usually given a whole /64, so counting single IPv6
// addresses would let it take any number of places), or a DNS name ("dns:"
// and the name in lower case). Nothing for addresses without a host
// (memory, unix).
std::optional<std::string> address_host(const Multiaddr& addr);

}  // namespace p2p
