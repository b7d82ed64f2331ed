/*
 * Decides whether an HTTP request to the web interface may go ahead. route_kind sorts paths into
 * passive, acting and WebSocket routes, and judge_cross_site uses the Origin and Sec-Fetch headers
 * to refuse acting requests that another site's page started. judge_access checks the access token
 * taken from a link or a cookie, and host_allowed checks Host against loopback and the configured
 * names. The helpers parse cookies, split the token out of a request target and normalise the
 * configured host list. Secrets are compared with sodium_memcmp.
 */
#include "orvi-node/src/web/request_guard.hpp"

#include <sodium.h>

#include <algorithm>

#include "orvi-node/src/web/http_input.hpp"

namespace orvi::web {
namespace {

// Only ASCII letters are folded; other bytes must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The four-iterator form also requires equal lengths, so a prefix does not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); });
}

// "scheme://host[:port]" of an Origin value, without any path; nothing
// for "null" and other values without a scheme.
std::optional<std::string_view> origin_authority(std::string_view origin) {
    const std::size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::size_t end = origin.find('/', scheme + 3);
    const std::string_view out = origin.substr(0, end);
    if (out.size() == scheme + 3) return std::nullopt;
    return out;
}

bool is_own_origin(std::string_view origin, std::span<const std::string> own_origins) {
    const auto authority = origin_authority(origin);
    if (!authority) return false;
    return std::any_of(own_origins.begin(), own_origins.end(),
                       [&](const std::string& own) { return equal_ignoring_case(*authority, own); });
}

}  // namespace

RouteKind route_kind(std::string_view path, bool upgrade) {
    if (path == "/ws" && upgrade) return RouteKind::websocket;
    // Every other path is passive, including /ws without an upgrade.
    if (path == "/" || path == "/chat" || path == "/browse" || path.starts_with("/browse/")) {
        return RouteKind::acting;
    }
    return RouteKind::passive;
}

Verdict judge_cross_site(RouteKind kind, const RequestOrigin& request, std::span<const std::string> own_origins) {
    if (kind == RouteKind::passive) return {true, "no network work"};
    // A foreign Origin refuses the request before fetch metadata is consulted, even when
    // Sec-Fetch-Site claims same-origin.
    if (request.origin && !is_own_origin(*request.origin, own_origins)) {
        return {false, "the request comes from another origin"};
    }
    // A request without Sec-Fetch-Site and without a foreign Origin passes.
    if (!request.sec_fetch_site) return {true, "no fetch metadata and no foreign origin"};
    const std::string_view site = *request.sec_fetch_site;
    if (equal_ignoring_case(site, "same-origin")) return {true, "same origin"};
    if (equal_ignoring_case(site, "none")) return {true, "the user's own act (address bar, bookmark)"};
    // A WebSocket is allowed only as same-origin or the user's own act.
    if (kind == RouteKind::websocket) return {false, "a WebSocket from another site"};
    const bool navigate = request.sec_fetch_mode && equal_ignoring_case(*request.sec_fetch_mode, "navigate");
    const bool document = request.sec_fetch_dest && equal_ignoring_case(*request.sec_fetch_dest, "document");
    const bool reads = request.method == "GET" || request.method == "HEAD";
    // A link clicked on another site (navigate, document, GET) passes. A cross-site POST form or
    // an iframe load is refused.
    if (navigate && document && reads) return {true, "a top-level navigation from another site"};
    return {false, "another site's page may not make the node use the network"};
}

std::vector<std::string> own_origins_for(std::optional<std::string_view> host) {
    // With no Host there are no own origins, so any Origin header fails is_own_origin.
    if (!host || host->empty()) return {};
    return {"http://" + std::string(*host), "https://" + std::string(*host)};
}

bool same_secret(std::string_view a, std::string_view b) {
    // Different lengths fail at once; equal-length contents are compared by sodium_memcmp.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Access judge_access(const AccessRequest& request, std::string_view token) {
    // A valid link wins even where none is needed, so the token leaves the
    // address bar at once.
    if (!token.empty() && request.link_token && same_secret(*request.link_token, token)) return Access::link;
    // An empty token means no access control. A loopback connection passes only when Host also
    // names loopback; one naming a public host still needs the cookie.
    if (token.empty() || (request.from_loopback && request.loopback_host)) return Access::open;
    if (request.cookie_token && same_secret(*request.cookie_token, token)) return Access::granted;
    return Access::refused;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    std::optional<std::string_view> out;
    for_each_item(header, ';', [&](std::string_view item) {
        const std::size_t eq = item.find('=');
        // Names are compared exactly after trimming. The first matching cookie wins, because
        // returning true stops for_each_item. Items without "=" are skipped.
        if (eq == std::string_view::npos || trim_blanks(item.substr(0, eq)) != name) return false;
        std::string_view value = trim_blanks(item.substr(eq + 1));
        // One pair of surrounding quotes is removed: token="ab" gives ab.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        out = value;
        return true;
    });
    return out;
}

TokenLink take_token(std::string_view target) {
    TokenLink out;
    const std::size_t q = target.find('?');
    out.target = std::string(target.substr(0, q));
    // The target becomes a Location: only a path on this server, never
    // "//elsewhere", "/\\elsewhere" (browsers read a backslash as a slash)
    // or a whole address.
    if (!out.target.starts_with('/') || out.target.starts_with("//") || out.target.find('\\') != std::string::npos) {
        out.target = "/";
    }
    if (q == std::string_view::npos) return out;
    std::string kept;
    for_each_item(target.substr(q + 1), '&', [&](std::string_view item) {
        // Every token= item leaves the query, and only the first supplies the token.
        // "/chat?token=ab&x=1&token=cd" gives target "/chat?x=1" and token "ab".
        if (item.starts_with("token=")) {
            if (!out.token) out.token = item.substr(6);
        } else if (!item.empty()) {
            if (!kept.empty()) kept += '&';
            kept += item;
        }
        return false;
    });
    if (!kept.empty()) out.target += "?" + kept;
    return out;
}

std::vector<std::string> parse_host_list(std::string_view text) {
    std::vector<std::string> out;
    for_each_item(text, ',', [&](std::string_view item) {
        item = trim_blanks(item);
        if (item.empty()) return false;
        std::string name = ascii_lower(item);
        // Any entry holding a colon and not starting with "[" is bracketed to match host_name's
        // form: "2001:DB8::1" becomes "[2001:db8::1]".
        if (name.find(':') != std::string::npos && !name.starts_with('[')) name = "[" + name + "]";
        out.push_back(std::move(name));
        return false;
    });
    return out;
}

bool host_allowed(std::string_view host, std::span<const std::string> public_hosts) {
    // Loopback is allowed whatever the list holds.
    if (is_loopback_host(host)) return true;
    const auto name = host_name(host);
    // host_name drops the port and lowers case, so "Example:8080" matches "example". A Host that
    // host_name rejects is refused.
    return name && std::find(public_hosts.begin(), public_hosts.end(), *name) != public_hosts.end();
}

}  // namespace orvi::web
