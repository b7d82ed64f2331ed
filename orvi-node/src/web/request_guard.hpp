// Who may make the web interface act, decided from what a request carries.
// Pure functions, shared by the server, its tests and a fuzz target; each is
// a few comparisons, cheap enough for every request on the event loop.
//
// Two hazards are guarded against:
//  - other sites: a page on any origin can point an image, a script, a
//    frame, a fetch() or a WebSocket at the interface, and the browser sends
//    it. Where that would make the node use the network (look a name up,
//    fetch from a peer, register a name) it is refused unless it is the
//    user's own visible act: a request from the interface's own pages, one
//    typed into the address bar, or a top-level navigation.
//  - other machines: beyond loopback the interface is reached only with a
//    secret access token, and only under the host names it is known by
//    (a page whose DNS name is rebound to the node's address is refused).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::web {

// What answering a request makes the node do.
enum class RouteKind {
    // Answers from the node's own texts and files: the proxy configuration,
    // the user's site and its files.
    passive,
    // Makes the node use the network: the browse route (a name lookup and a
    // fetch from a peer), and the chat pages, whose script opens the
    // WebSocket and joins a room as soon as the page loads.
    acting,
    // The WebSocket: reads every message the node receives and sends,
    // registers and looks up on the user's behalf.
    websocket,
};

// The kind of a request's path (without the query); `upgrade` when it asks
// for a WebSocket.
RouteKind route_kind(std::string_view path, bool upgrade);

// The headers that tell who caused a request, as browsers send them;
// nothing where a header is absent.
struct RequestOrigin {
    std::string_view method;
    std::optional<std::string_view> sec_fetch_site;
    std::optional<std::string_view> sec_fetch_mode;
    std::optional<std::string_view> sec_fetch_dest;
    std::optional<std::string_view> origin;
};

struct Verdict {
    bool allowed = true;
    // Why, in a few words: the body of a refusal.
    std::string_view reason;
};

// Whether a request of `kind` may be answered. `own_origins` are the
// origins the interface is reached by ("http://localhost:8080"); an Origin
// matches one when its scheme and host[:port] are the same, ignoring case.
//  - passive routes: always.
//  - an Origin header that is not an own origin ("null" included): refused.
//  - no Sec-Fetch-Site (curl, an old browser): allowed.
//  - Sec-Fetch-Site same-origin, or none (typed, a bookmark): allowed.
//  - otherwise (same-site, which includes another port of the same host,
//    or cross-site): on an acting route only a GET or HEAD top-level
//    navigation (mode navigate, destination document); never the WebSocket.
Verdict judge_cross_site(RouteKind kind, const RequestOrigin& request, std::span<const std::string> own_origins);

// The interface's own origins when the request's Host header is `host`
// (already checked as one of the interface's names): that host under http
// and https. Nothing without a Host.
std::vector<std::string> own_origins_for(std::optional<std::string_view> host);

// ------------------------------------------------------------ access token

// What a request brings towards the access token.
struct AccessRequest {
    // The connection comes from a loopback address.
    bool from_loopback = false;
    // The Host header names the loopback interface.
    bool loopback_host = false;
    // The "token" query parameter, and the access cookie.
    std::optional<std::string_view> link_token;
    std::optional<std::string_view> cookie_token;
};

enum class Access {
    // No token is needed: the interface is on loopback only, or the request
    // comes from loopback to a loopback name.
    open,
    // The access cookie holds the token.
    granted,
    // The link parameter holds the token: a GET answers with a redirect to
    // the same address without it that sets the cookie.
    link,
    // No token, or a wrong one: 401.
    refused,
};

// `token` is the interface's access token; empty when none is needed. The
// comparison takes the same time wherever the first difference is.
Access judge_access(const AccessRequest& request, std::string_view token);

// Equal byte strings, compared in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

// The value of the cookie `name` in a Cookie header value.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// A request target split into the value of its "token" query parameter and
// the target without that parameter (the other parameters kept in order),
// fit for a Location header: a path that is not "/...", or is "//..." or
// holds a backslash, becomes "/".
struct TokenLink {
    std::optional<std::string_view> token;
    std::string target;
};
TokenLink take_token(std::string_view target);

// ----------------------------------------------------------------- hosts

// A comma-separated list of host names and addresses, as ORVI_PUBLIC_HOSTS
// gives it: each trimmed and in lower case, an IPv6 address in brackets;
// empty items dropped.
std::vector<std::string> parse_host_list(std::string_view text);

// True when the Host header value names the loopback interface or one of
// `public_hosts` (entries as parse_host_list makes them), with any port.
bool host_allowed(std::string_view host, std::span<const std::string> public_hosts);

}  // namespace orvi::web
