// Feeds arbitrary bytes to the web interface's guards: the cross-site rule
// (route kind, method, fetch metadata, Origin, Host), the access decision,
// the Cookie header, the token link and the host list. The first byte
// picks which; the rest is split into fields at line feeds. Besides not
// crashing, checks that passive routes are always served, that an allowed
// Origin is one of the Host's own, that a link is only taken with the
// token, and that the address a token link redirects to stays on this
// server and has lost its token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orvi-node/src/web/http_input.hpp"
#include "orvi-node/src/web/request_guard.hpp"

namespace {

using namespace orvi::web;

void check(bool ok) {
    if (!ok) std::abort();
}

// Fields separated by line feeds; a field that is exactly "-" is absent.
std::vector<std::optional<std::string_view>> fields(std::string_view input, std::size_t count) {
    std::vector<std::optional<std::string_view>> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t nl = input.find('\n');
        const std::string_view f = input.substr(0, nl);
        out.push_back(f == "-" ? std::nullopt : std::optional<std::string_view>(f));
        input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (pick % 5) {
        case 0: {
            // Path, method, Sec-Fetch-Site, -Mode, -Dest, Origin, Host.
            auto f = fields(input, 7);
            const std::string_view path = f[0].value_or("");
            const RouteKind kind = route_kind(path, pick & 0x80);
            const auto own = own_origins_for(f[6]);
            const RequestOrigin r{f[1].value_or(""), f[2], f[3], f[4], f[5]};
            const Verdict v = judge_cross_site(kind, r, own);
            check(!v.reason.empty());
            if (kind == RouteKind::passive) check(v.allowed);
            if (v.allowed && r.origin && kind != RouteKind::passive) {
                const std::string origin = ascii_lower(*r.origin);
                const std::string host = ascii_lower(f[6].value_or(""));
                check(!host.empty());
                const bool http = origin.starts_with("http://" + host);
                const bool https = origin.starts_with("https://" + host);
                check(http || https);
            }
            break;
        }
        case 1: {
            // Token, link token, cookie token.
            auto f = fields(input, 3);
            const std::string_view token = f[0].value_or("");
            const AccessRequest r{static_cast<bool>(pick & 0x40), static_cast<bool>(pick & 0x80), f[1], f[2]};
            const Access a = judge_access(r, token);
            if (token.empty()) check(a == Access::open);
            if (a == Access::link) check(r.link_token == token);
            if (a == Access::granted) check(r.cookie_token == token);
            check(same_secret(token, token));
            break;
        }
        case 2: {
            // Cookie header, cookie name.
            auto f = fields(input, 2);
            const std::string_view name = f[1].value_or("orvi_access_8080");
            if (auto value = cookie_value(f[0].value_or(""), name)) {
                check(value->find(';') == std::string_view::npos);
            }
            break;
        }
        case 3: {
            const TokenLink link = take_token(input);
            const std::size_t q = link.target.find('?');
            const std::string path = link.target.substr(0, q);
            check(path.starts_with('/') && !path.starts_with("//") && path.find('\\') == std::string::npos);
            if (q != std::string::npos) {
                const std::string query = "&" + link.target.substr(q + 1);
                check(query.find("&token=") == std::string::npos);
            }
            if (link.token) check(input.find("token=") != std::string_view::npos);
            break;
        }
        case 4: {
            // Host list, Host header.
            auto f = fields(input, 2);
            const std::vector<std::string> hosts = parse_host_list(f[0].value_or(""));
            for (const std::string& h : hosts) {
                check(!h.empty() && h.find(',') == std::string::npos);
                check(ascii_lower(h) == h);
            }
            const std::string_view host = f[1].value_or("");
            if (is_loopback_host(host)) check(host_allowed(host, hosts));
            (void)host_allowed(host, hosts);
            break;
        }
    }
    return 0;
}
