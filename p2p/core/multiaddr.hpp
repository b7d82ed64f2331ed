// Multiaddrs: self-describing network addresses such as
// /ip4/198.51.100.7/tcp/4001/p2p/12D3KooW...
//
// A Multiaddr owns its binary form (a sequence of <uvarint code><value>,
// where variable-size values carry a uvarint length first) and is immutable;
// copies may be used from any thread. Both constructors validate every
// component, so a Multiaddr in hand always has a text form that parses back
// to the same bytes. Anything that fails validation (unknown protocol, bad
// value, truncated or non-minimal binary) is an error value, never a crash.
//
// Text form details:
// - "/ipfs/<id>" is read as "/p2p/<id>"; "/p2p/" is always written.
// - ip6 is written in the compressed form inet_ntop gives (::1, ::ffff:1.2.3.4).
// - p2p values are base58btc peer IDs (the CID text form is not read).
// - unix holds an absolute path. It is written as one percent-encoded
//   segment (/unix/%2Frun%2Fnode.sock) so other components may follow it;
//   on input a value not starting with %2F takes the rest of the text as the
//   path (/unix/run/node.sock is the path "/run/node.sock").
// - certhash holds a multihash; it is read from multibase text with the
//   'u' (base64url) or 'z' (base58btc) prefix and written with 'u'.
// - memory holds an unsigned 64-bit number, written in decimal; in binary it
//   is 8 big-endian bytes behind a length prefix (the protocol table gives
//   it a variable size).
// - One trailing '/' is accepted on input and not written back.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/peer_id.hpp"

namespace boost::asio::ip {
class address;
}

namespace p2p {

// Protocol codes this module understands.
namespace multiaddr_code {
inline constexpr std::uint64_t ip4 = 4;
inline constexpr std::uint64_t tcp = 6;
inline constexpr std::uint64_t udp = 273;
inline constexpr std::uint64_t ip6 = 41;
inline constexpr std::uint64_t ip6zone = 42;
inline constexpr std::uint64_t dns = 53;
inline constexpr std::uint64_t dns4 = 54;
inline constexpr std::uint64_t dns6 = 55;
inline constexpr std::uint64_t dnsaddr = 56;
inline constexpr std::uint64_t unix_path = 400;
inline constexpr std::uint64_t p2p = 421;
inline constexpr std::uint64_t tls = 448;
inline constexpr std::uint64_t sni = 449;
inline constexpr std::uint64_t noise = 454;
inline constexpr std::uint64_t quic = 460;
inline constexpr std::uint64_t quic_v1 = 461;
inline constexpr std::uint64_t webtransport = 465;
inline constexpr std::uint64_t certhash = 466;
inline constexpr std::uint64_t ws = 477;
inline constexpr std::uint64_t wss = 478;
inline constexpr std::uint64_t http = 480;
inline constexpr std::uint64_t p2p_circuit = 290;
inline constexpr std::uint64_t webrtc_direct = 280;
inline constexpr std::uint64_t webrtc = 281;
inline constexpr std::uint64_t memory = 777;
}  // namespace multiaddr_code

// Where to open a TCP connection, taken from an address of the shape
// /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>[/p2p/<id>]. A link-local address
// written /ip6zone/<zone>/ip6/<a>/tcp/<port> gives kind ip6 and host "<a>%<zone>".
struct TcpTarget {
    enum class Kind { ip4, ip6, dns, dns4, dns6 };
    Kind kind;
    std::string host;  // the address text or the domain name, unresolved
    std::uint16_t port;

    bool operator==(const TcpTarget&) const = default;
};

class Multiaddr {
  public:
    struct Component {
        std::uint64_t code;
        std::string_view name;  // canonical name ("p2p", never "ipfs")
        Bytes value;            // binary value, without its length prefix
        std::string text;       // value as written in text; empty when the protocol has none
    };

    // The empty address: no components, to_string() is "". parse() and
    // from_bytes() never return it; without_peer_id() of "/p2p/<id>" does.
    Multiaddr() = default;

    static base::Result<Multiaddr> parse(std::string_view text);
    static base::Result<Multiaddr> from_bytes(BytesView bytes);
    // /ip4/<a>/tcp/<port> or /ip6/<a>/tcp/<port>; an IPv6 address with a
    // scope ID gets /ip6zone/<scope ID> in front.
    static Multiaddr from_tcp(const boost::asio::ip::address& ip, std::uint16_t port);
    // /memory/<port>: an address of the in-memory transport.
    static Multiaddr from_memory(std::uint64_t port);

    const Bytes& bytes() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }
    std::string to_string() const;
    std::vector<Component> components() const;

    // The peer ID in a trailing /p2p/ component, if the address ends in one.
    std::optional<PeerId> peer_id() const;
    // This address with a trailing /p2p/ component removed (a copy when there
    // is none).
    Multiaddr without_peer_id() const;
    // This address ending in /p2p/<id>; a trailing /p2p/ with another ID is
    // replaced, so check peer_id() first where a mismatch matters.
    Multiaddr with_peer_id(const PeerId& id) const;

    // Whether the address runs through a relay: it has a /p2p-circuit
    // component.
    bool is_relayed() const;

    std::optional<TcpTarget> tcp_target() const;
    // The port of an address of the shape /memory/<port>[/p2p/<id>].
    std::optional<std::uint64_t> memory_port() const;

    auto operator<=>(const Multiaddr&) const = default;
    bool operator==(const Multiaddr&) const = default;

  private:
    explicit Multiaddr(Bytes b) : bytes_(std::move(b)) {}
    Bytes bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::Multiaddr> {
    std::size_t operator()(const p2p::Multiaddr& a) const noexcept {
        return std::hash<std::string_view>{}(p2p::as_chars(a.bytes()));
    }
};
