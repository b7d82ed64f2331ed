#include "p2p/swarm/address_scope.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace p2p {

namespace {

// The IP or DNS component that says where an address leads (a zone in
// front of an IPv6 address skipped); nothing for other addresses.
std::optional<Multiaddr::Component> host_component(const Multiaddr& addr) {
    auto parts = addr.components();
    std::size_t i = 0;
    // Only one zone, and only in front, is skipped.
    if (i < parts.size() && parts[i].code == multiaddr_code::ip6zone) ++i;
    if (i >= parts.size()) return std::nullopt;
    switch (parts[i].code) {
        case multiaddr_code::ip4:
            // A value of the wrong length gives nothing, as for an address without a host; this
            // also keeps the fixed indexes used below (up to v[15]) in range.
            if (parts[i].value.size() == 4) return std::move(parts[i]);
            return std::nullopt;
        case multiaddr_code::ip6:
            if (parts[i].value.size() == 16) return std::move(parts[i]);
            return std::nullopt;
        case multiaddr_code::dns:
        case multiaddr_code::dns4:
        case multiaddr_code::dns6:
            return std::move(parts[i]);
        default:
            return std::nullopt;
    }
}

bool is_v4_mapped(const Bytes& ip6) {
    return std::all_of(ip6.begin(), ip6.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           ip6[10] == 0xff && ip6[11] == 0xff;
}

AddressScope scope_v4(const std::uint8_t* ip) {
    // Only the first byte is checked, so all of 127/8 and 0/8 match.
    if (ip[0] == 127 || ip[0] == 0) return AddressScope::loopback;
    if (ip[0] == 169 && ip[1] == 254) return AddressScope::link_local;
    return AddressScope::other;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

AddressScope address_scope(const Multiaddr& addr) {
    const auto host = host_component(addr);
    if (!host) return AddressScope::other;
    const Bytes& v = host->value;
    switch (host->code) {
        case multiaddr_code::ip4:
            return scope_v4(v.data());
        case multiaddr_code::ip6: {
            if (is_v4_mapped(v)) return scope_v4(v.data() + 12);
            const bool zero_prefix =
                std::all_of(v.begin(), v.begin() + 15, [](std::uint8_t b) { return b == 0; });
            if (zero_prefix && (v[15] == 0 || v[15] == 1)) return AddressScope::loopback;  // :: and ::1
            // The top ten bits are 1111111010, so fe80 through febf match.
            if (v[0] == 0xfe && (v[1] & 0xc0) == 0x80) return AddressScope::link_local;
            return AddressScope::other;
        }
        default: {
            // Every DNS code (dns, dns4, dns6) lands here.
            const std::string name = lower(host->text);
            if (name == "localhost" || name.ends_with(".localhost")) return AddressScope::loopback;
            return AddressScope::other;
        }
    }
}

std::optional<std::string> address_host(const Multiaddr& addr) {
    const auto host = host_component(addr);
    if (!host) return std::nullopt;
    const Bytes& v = host->value;
    const auto v4 = [](const std::uint8_t* ip) {
        std::array<char, 24> buf{};
        std::snprintf(buf.data(), buf.size(), "4:%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
        return std::string(buf.data());
    };
    switch (host->code) {
        case multiaddr_code::ip4:
            return v4(v.data());
        case multiaddr_code::ip6: {
            if (is_v4_mapped(v)) return v4(v.data() + 12);
            // Only the /64 prefix goes into the key, so 2001:db8::1 and 2001:db8::2 give the same
            // key.
            return "6:" + to_hex(BytesView(v.data(), 8));
        }
        default:
            return "dns:" + lower(host->text);
    }
}

}  // namespace p2p
