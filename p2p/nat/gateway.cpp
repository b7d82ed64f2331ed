/*
 * Asks the home router for a TCP port mapping, through UPnP IGD or NAT-PMP, and checks what the
 * router answers before returning a Mapping. map_upnp discovers a gateway and records its control
 * URL, service type and our LAN address, then add_upnp adds the mapping and reads the external
 * address. map_natpmp first asks for the public address, then for the mapping, and then checks the
 * granted ports and lease. Whenever a check fails after the router has granted a mapping, the
 * mapping is removed before the error is returned. renew repeats the add or the whole NAT-PMP
 * request, and unmap deletes by the fields a Mapping keeps.
 */
#include "p2p/nat/gateway.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <sys/select.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace p2p::nat {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::address_v4;

// A lease shorter than this would have us renewing all the time; some
// routers grant only a few minutes, which is still fine.
constexpr std::chrono::seconds kMinLease{60};

// strupnperror may have no text for a code, so a fallback is used. The numeric code is always
// appended.
std::string upnp_error(const char* what, int code) {
    const char* text = strupnperror(code);
    return fmt::format("UPnP {}: {} ({})", what, text ? text : "unknown error", code);
}

// Checks run in order: it must parse, must not be unspecified, and then must be public.
// allow_private_external lifts only the last check.
base::Result<address_v4> checked_external(const std::string& text, const GatewayConfig& config) {
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address_v4(text, ec);
    if (ec) return base::Error(fmt::format("router gave an unreadable external address"));
    if (ip.is_unspecified()) return base::Error("router has no external address");
    if (!config.allow_private_external && !is_public_ipv4(ip))
        return base::Error(fmt::format("external address {} is not public (another NAT beyond the router)",
                                       ip.to_string()));
    return ip;
}

// The lease the router granted, capped to what we asked for. Zero from a
// UPnP router that accepted a lease means it ignores leases (an IGDv1
// quirk): the mapping then lasts until removed, and we renew as if our own
// lease applied.
base::Result<std::chrono::seconds> checked_lease(std::chrono::seconds granted,
                                                 const GatewayConfig& config) {
    if (granted.count() == 0) return config.lease;
    // With a 3600 s request, a grant of 7200 gives 3600, a grant of 1800 gives 1800, and a grant
    // of 30 fails because it is under 60.
    const auto lease = std::min(granted, config.lease);
    if (lease < kMinLease) return base::Error(fmt::format("lease of {} s is too short", lease.count()));
    return lease;
}

// Lets a unique_ptr free the discovery list on every return path of map_upnp.
struct DevlistFree {
    void operator()(UPNPDev* d) const { freeUPNPDevlist(d); }
};

// FreeUPNPUrls runs only when `owned` was set after UPNP_GetValidIGD filled the URLs.
struct UpnpSession {
    UPNPUrls urls{};
    IGDdatas data{};
    bool owned = false;
    ~UpnpSession() {
        if (owned) FreeUPNPUrls(&urls);
    }
};

// Used both to create and to renew a UPnP mapping. The external port equals the internal one, and
// the lease is sent as decimal seconds. On success the Mapping records config.lease, because the
// router's granted lease is not read back here.
base::Result<Mapping> add_upnp(Mapping m, const GatewayConfig& config) {
    const std::string port = std::to_string(m.internal_port);
    const std::string ext_port = std::to_string(m.external_port);
    const std::string lease = std::to_string(config.lease.count());
    int rc = UPNP_AddPortMapping(m.control_url.c_str(), m.service_type.c_str(), ext_port.c_str(),
                                 port.c_str(), m.lan_address.c_str(), config.description.c_str(),
                                 "TCP", nullptr, lease.c_str());
    if (rc == 725) {
        // OnlyPermanentLeasesSupported: an IGDv1 router; ask for a mapping
        // without a lease and remove it ourselves at stop.
        rc = UPNP_AddPortMapping(m.control_url.c_str(), m.service_type.c_str(), ext_port.c_str(),
                                 port.c_str(), m.lan_address.c_str(), config.description.c_str(),
                                 "TCP", nullptr, "0");
    }
    if (rc != UPNPCOMMAND_SUCCESS) return base::Error(upnp_error("AddPortMapping", rc));

    std::array<char, 40> ext_ip{};
    rc = UPNP_GetExternalIPAddress(m.control_url.c_str(), m.service_type.c_str(), ext_ip.data());
    if (rc != UPNPCOMMAND_SUCCESS) {
        // The mapping was already added, so it is removed again rather than left on the router
        // without a usable address.
        Mapping partial = m;
        (void)unmap(partial, config);
        return base::Error(upnp_error("GetExternalIPAddress", rc));
    }
    // Forces a terminator whatever the router wrote into the 40-byte buffer.
    ext_ip.back() = '\0';
    auto ip = checked_external(ext_ip.data(), config);
    if (!ip) {
        (void)unmap(m, config);
        return std::move(ip).error();
    }
    m.external_ip = *ip;
    m.lease = config.lease;
    return m;
}

// One NAT-PMP request/response exchange within `limit`, retransmitting as
// libnatpmp decides but never past the limit.
base::Result<natpmpresp_t> natpmp_exchange(natpmp_t& session, std::chrono::milliseconds limit) {
    // Each pass waits on the socket for the smaller of the time left and libnatpmp's own
    // retransmit timer, then lets readnatpmpresponseorretry either read an answer or retransmit.
    // For example, with 2000 ms allowed and the library asking for 250 ms, the wait is 250 ms;
    // with 100 ms left, it is 100 ms.
    const auto deadline = Clock::now() + limit;
    natpmpresp_t response{};
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return base::Error("NAT-PMP: no answer from the gateway in time");
        timeval wait{};
        if (getnatpmprequesttimeout(&session, &wait) < 0) return base::Error("NAT-PMP: no pending request");
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        const auto lib_wait = std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec);
        const auto step = std::max(std::chrono::microseconds(0), std::min(left, lib_wait));
        wait.tv_sec = static_cast<time_t>(step.count() / 1000000);
        wait.tv_usec = static_cast<suseconds_t>(step.count() % 1000000);
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(session.s, &fds);
        // An interrupted select falls through to the read, which then either finds an answer or
        // retries.
        if (select(session.s + 1, &fds, nullptr, nullptr, &wait) < 0 && errno != EINTR)
            return base::Error::from_errno(errno).context("NAT-PMP: select");
        const int rc = readnatpmpresponseorretry(&session, &response);
        if (rc == NATPMP_TRYAGAIN) continue;
        if (rc < 0) return base::Error(fmt::format("NAT-PMP: request failed ({})", rc));
        return response;
    }
}

// closenatpmp runs only after initnatpmp succeeded and set `open`.
struct NatpmpSession {
    natpmp_t s{};
    bool open = false;
    ~NatpmpSession() {
        if (open) closenatpmp(&s);
    }
};

base::Result<natpmpresp_t> natpmp_request_mapping(NatpmpSession& session, std::uint16_t internal,
                                                  std::uint16_t external, std::uint32_t lifetime,
                                                  const GatewayConfig& config) {
    if (sendnewportmappingrequest(&session.s, NATPMP_PROTOCOL_TCP, internal, external, lifetime) < 0)
        return base::Error("NAT-PMP: cannot send the mapping request");
    auto response = natpmp_exchange(session.s, config.natpmp_timeout);
    if (!response) return response;
    if (response->type != NATPMP_RESPTYPE_TCPPORTMAPPING)
        return base::Error("NAT-PMP: answer of the wrong type");
    return response;
}

}  // namespace

std::string_view method_name(Method m) {
    return m == Method::upnp ? "UPnP" : "NAT-PMP";
}

// Each row is a network prefix and its length in bits. The mask keeps that many top bits: 12 bits
// gives ~0 << 20 = 0xfff00000. No row has 0 bits, so the shift stays below 32.
bool is_public_ipv4(const address_v4& ip) {
    const std::uint32_t a = ip.to_uint();
    struct Range {
        std::uint32_t net;
        int bits;
    };
    static constexpr Range kNotPublic[] = {
        {0x00000000, 8},   // this network
        {0x0a000000, 8},   // private
        {0x64400000, 10},  // shared (carrier-grade NAT)
        {0x7f000000, 8},   // loopback
        {0xa9fe0000, 16},  // link-local
        {0xac100000, 12},  // private
        {0xc0000000, 24},  // protocol assignments
        {0xc0000200, 24},  // documentation
        {0xc0a80000, 16},  // private
        {0xc6120000, 15},  // benchmarking
        {0xc6336400, 24},  // documentation
        {0xcb007100, 24},  // documentation
        {0xe0000000, 4},   // multicast
        {0xf0000000, 4},   // reserved and broadcast
    };
    for (const auto& r : kNotPublic) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.bits);
        if ((a & mask) == r.net) return false;
    }
    return true;
}

base::Result<Mapping> map_upnp(std::uint16_t port, const GatewayConfig& config) {
    int error = 0;
    // The timeout is clamped to 100..10000 ms: 2000 stays 2000, 50 becomes 100, and 60000 becomes
    // 10000.
    const int delay_ms = static_cast<int>(std::clamp<std::int64_t>(config.discover_timeout.count(), 100, 10000));
    std::unique_ptr<UPNPDev, DevlistFree> devices(
        upnpDiscover(delay_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error));
    if (!devices) return base::Error(fmt::format("UPnP: no device answered discovery ({})", error));

    UpnpSession session;
    std::array<char, 64> lan{};
#if MINIUPNPC_API_VERSION >= 18
    std::array<char, 64> wan{};
    const int igd = UPNP_GetValidIGD(devices.get(), &session.urls, &session.data, lan.data(),
                                     static_cast<int>(lan.size()), wan.data(), static_cast<int>(wan.size()));
#else
    const int igd = UPNP_GetValidIGD(devices.get(), &session.urls, &session.data, lan.data(),
                                     static_cast<int>(lan.size()));
#endif
    // Any nonzero result marks the URLs for freeing, even though only a result of 1 is accepted
    // below.
    session.owned = igd != 0;
    if (igd != 1) {
        return base::Error(igd == 0 ? "UPnP: no internet gateway device found"
                                    : "UPnP: the gateway found is not connected to the internet");
    }
    lan.back() = '\0';
    Mapping m;
    m.method = Method::upnp;
    m.internal_port = port;
    m.external_port = port;
    // The control URL may be null, so it becomes empty and is rejected by the check two lines
    // down.
    m.control_url = session.urls.controlURL ? session.urls.controlURL : "";
    m.service_type = session.data.first.servicetype;
    m.lan_address = lan.data();
    if (m.control_url.empty() || m.lan_address.empty()) return base::Error("UPnP: gateway description incomplete");
    return add_upnp(std::move(m), config);
}

base::Result<Mapping> map_natpmp(std::uint16_t port, const GatewayConfig& config) {
    NatpmpSession session;
    // Runs without a forced gateway address, so the default gateway is used.
    if (initnatpmp(&session.s, 0, 0) < 0) return base::Error("NAT-PMP: no default gateway");
    session.open = true;

    if (sendpublicaddressrequest(&session.s) < 0) return base::Error("NAT-PMP: cannot send a request");
    auto address = natpmp_exchange(session.s, config.natpmp_timeout);
    if (!address) return std::move(address).error();
    if (address->type != NATPMP_RESPTYPE_PUBLICADDRESS) return base::Error("NAT-PMP: answer of the wrong type");
    std::array<char, INET_ADDRSTRLEN> text{};
    // The binary address is turned into text so it goes through the same checks as a UPnP answer.
    inet_ntop(AF_INET, &address->pnu.publicaddress.addr, text.data(), text.size());
    auto ip = checked_external(text.data(), config);
    if (!ip) return std::move(ip).error();

    const auto lifetime = static_cast<std::uint32_t>(config.lease.count());
    auto mapped = natpmp_request_mapping(session, port, port, lifetime, config);
    if (!mapped) return std::move(mapped).error();
    Mapping m;
    m.method = Method::natpmp;
    m.external_ip = *ip;
    m.internal_port = port;
    // The router's chosen external port is kept even if it differs from `port`. Only a changed
    // private port or a zero external port is rejected.
    m.external_port = mapped->pnu.newportmapping.mappedpublicport;
    if (mapped->pnu.newportmapping.privateport != port || m.external_port == 0) {
        (void)unmap(m, config);
        return base::Error("NAT-PMP: the gateway mapped another port than asked");
    }
    auto lease = checked_lease(std::chrono::seconds(mapped->pnu.newportmapping.lifetime), config);
    if (!lease) {
        (void)unmap(m, config);
        return std::move(lease).error();
    }
    m.lease = *lease;
    return m;
}

base::Result<Mapping> renew(const Mapping& mapping, const GatewayConfig& config) {
    // A UPnP renewal re-adds the same port pair at the recorded control URL. A NAT-PMP renewal
    // repeats the whole of map_natpmp and returns a fresh Mapping.
    if (mapping.method == Method::upnp) return add_upnp(mapping, config);
    // NAT-PMP: asking again for the same pair extends the mapping; the
    // external address may have changed meanwhile, so it is asked for too.
    return map_natpmp(mapping.internal_port, config);
}

base::Result<void> unmap(const Mapping& mapping, const GatewayConfig& config) {
    if (mapping.method == Method::upnp) {
        // UPnP deletes by external port. NAT-PMP, below, opens a new session for each call and
        // names only the internal port.
        const std::string ext_port = std::to_string(mapping.external_port);
        const int rc = UPNP_DeletePortMapping(mapping.control_url.c_str(), mapping.service_type.c_str(),
                                              ext_port.c_str(), "TCP", nullptr);
        if (rc != UPNPCOMMAND_SUCCESS) return base::Error(upnp_error("DeletePortMapping", rc));
        return {};
    }
    NatpmpSession session;
    if (initnatpmp(&session.s, 0, 0) < 0) return base::Error("NAT-PMP: no default gateway");
    session.open = true;
    // A lifetime of zero deletes; the external port must be zero too.
    auto r = natpmp_request_mapping(session, mapping.internal_port, 0, 0, config);
    if (!r) return std::move(r).error();
    return {};
}

}  // namespace p2p::nat
