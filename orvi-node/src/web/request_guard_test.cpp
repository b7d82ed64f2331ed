// Who may make the web interface act: the cross-site rule as browsers send
// their fetch metadata, the access token with its link and cookie, the host
// names beyond loopback, and the token file.
#include "orvi-node/src/web/request_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "orvi-node/src/web/public_access.hpp"

namespace orvi::web {
namespace {

// Route kinds are decided on the raw path, with no normalizing or decoding. Only "/browse" and
// paths under it, the root and the exact "/chat" are acting, so "/chat/", "//browse/x" and the
// percent-encoded "/%62rowse/x" all fall to passive. "/ws" is the WebSocket only when the request
// asks to upgrade.
TEST(RequestGuard, RouteKinds) {
    struct Case {
        const char* path;
        bool upgrade;
        RouteKind kind;
    };
    const Case cases[] = {
        {"/browse/alice.orvi/x.html", false, RouteKind::acting},
        {"/browse/alice", false, RouteKind::acting},
        {"/browse", false, RouteKind::acting},
        {"/", false, RouteKind::acting},
        {"/chat", false, RouteKind::acting},
        {"/ws", true, RouteKind::websocket},
        // What the router serves as files or texts.
        {"/ws", false, RouteKind::passive},
        {"/browser.html", false, RouteKind::passive},
        {"/chat/", false, RouteKind::passive},
        {"/proxy.pac", false, RouteKind::passive},
        {"/site/index.html", false, RouteKind::passive},
        {"/static/a.css", false, RouteKind::passive},
        {"//browse/x", false, RouteKind::passive},
        {"/%62rowse/x", false, RouteKind::passive},
    };
    // The path is streamed on failure so a broken case names itself.
    for (const Case& c : cases) EXPECT_EQ(route_kind(c.path, c.upgrade), c.kind) << c.path;
}

// Requests as Chromium sends them (seen in tests/browser), and as curl and
// older browsers do, against a node reached as localhost:8080.
TEST(RequestGuard, CrossSiteRequestsMayNotMakeTheNodeAct) {
    // Built from Host "localhost:8080", so both http and https on that host and port count as own;
    // the WebSocket cases below rely on the https one.
    const std::vector<std::string> own = own_origins_for("localhost:8080");
    using K = RouteKind;
    using O = std::optional<std::string_view>;
    // An empty optional stands for a header the request does not carry.
    const O none;
    struct Case {
        const char* what;
        K kind;
        const char* method;
        O site, mode, dest, origin;
        bool allowed;
    };
    // Fields run kind, method, Sec-Fetch-Site, -Mode, -Dest, Origin, expected verdict. For
    // example, a cross-site GET with mode navigate and destination document passes as a top-level
    // navigation, but the same request with destination iframe, or sent as POST, is refused.
    // Header values are matched ignoring case, while a Sec-Fetch-Site value outside the known set
    // is refused.
    const Case cases[] = {
        // Allowed: no network work, or the user's own act.
        {"another site's image of a site file", K::passive, "GET", "cross-site", "no-cors", "image", none, true},
        {"curl", K::acting, "GET", none, none, none, none, true},
        {"an old browser's image", K::acting, "GET", none, none, none, none, true},
        {"typed in the address bar", K::acting, "GET", "none", "navigate", "document", none, true},
        {"the chat page's fetch()", K::acting, "GET", "same-origin", "cors", "empty", "http://localhost:8080", true},
        {"a link on the chat page", K::acting, "GET", "same-origin", "navigate", "document", none, true},
        {"a link on a browsed (sandboxed) page", K::acting, "GET", "cross-site", "navigate", "document", none, true},
        {"a link on another site", K::acting, "GET", "cross-site", "navigate", "document", none, true},
        {"a link on another port of this host", K::acting, "HEAD", "same-site", "navigate", "document", none, true},
        {"header values in other case", K::acting, "GET", "Cross-Site", "NAVIGATE", "Document", none, true},
        {"same origin in other case", K::acting, "GET", "Same-Origin", "no-cors", "image", none, true},
        // Refused: another site's page acts without the user.
        {"another site's image", K::acting, "GET", "cross-site", "no-cors", "image", none, false},
        {"another site's script", K::acting, "GET", "cross-site", "no-cors", "script", none, false},
        {"another site's frame", K::acting, "GET", "cross-site", "navigate", "iframe", none, false},
        {"another site's frame of the chat page", K::acting, "GET", "same-site", "navigate", "frame", none, false},
        {"an old browser's nested navigation", K::acting, "GET", "cross-site", "nested-navigate", "iframe", none,
         false},
        {"another site's object", K::acting, "GET", "cross-site", "navigate", "object", none, false},
        {"another site's no-cors fetch()", K::acting, "GET", "same-site", "no-cors", "empty", none, false},
        {"another site's fetch()", K::acting, "GET", "cross-site", "cors", "empty", "http://evil.example", false},
        {"a browsed page's fetch()", K::acting, "GET", "cross-site", "cors", "empty", "null", false},
        {"another site's form posted", K::acting, "POST", "cross-site", "navigate", "document", "http://evil.example",
         false},
        {"a form posted without an Origin", K::acting, "POST", "cross-site", "navigate", "document", none, false},
        {"a value browsers do not send", K::acting, "GET", "elsewhere", "no-cors", "image", none, false},
        {"an old browser with a foreign Origin", K::acting, "POST", none, none, none, "http://evil.example", false},
        {"another port as Origin", K::acting, "GET", none, none, none, "http://localhost:8081", false},
        // The WebSocket: Chromium sends an Origin and no fetch metadata.
        {"the chat page's WebSocket", K::websocket, "GET", none, none, none, "http://localhost:8080", true},
        {"over TLS", K::websocket, "GET", none, none, none, "https://localhost:8080", true},
        {"the Origin in other case, with a path", K::websocket, "GET", none, none, none, "https://LocalHost:8080/",
         true},
        {"a WebSocket client without Origin", K::websocket, "GET", none, none, none, none, true},
        {"another site's WebSocket", K::websocket, "GET", none, none, none, "http://evil.example", false},
        {"another port's WebSocket", K::websocket, "GET", none, none, none, "http://localhost:8081", false},
        {"a browsed page's WebSocket", K::websocket, "GET", none, none, none, "null", false},
        {"an Origin without a host", K::websocket, "GET", none, none, none, "http://", false},
        {"another host that ends the same", K::websocket, "GET", none, none, none, "http://evil-localhost:8080",
         false},
        {"a cross-site WebSocket with fetch metadata", K::websocket, "GET", "cross-site", "websocket", "websocket",
         none, false},
        {"a same-origin WebSocket with fetch metadata", K::websocket, "GET", "same-origin", "websocket", "websocket",
         "http://localhost:8080", true},
    };
    // Each case is judged against the same own origins, and a failure reports the case's
    // description.
    for (const Case& c : cases) {
        const RequestOrigin r{c.method, c.site, c.mode, c.dest, c.origin};
        const Verdict v = judge_cross_site(c.kind, r, own);
        EXPECT_EQ(v.allowed, c.allowed) << c.what;
        // Allowed verdicts carry a reason too, not only refusals.
        EXPECT_FALSE(v.reason.empty()) << c.what;
    }
    // Without a Host there is no own origin: any Origin is foreign.
    EXPECT_TRUE(own_origins_for(std::nullopt).empty());
    // With an empty own-origin list, even the interface's own page Origin is foreign, so the
    // WebSocket is refused.
    const RequestOrigin from_page{"GET", std::nullopt, std::nullopt, std::nullopt, "http://localhost:8080"};
    EXPECT_FALSE(judge_cross_site(K::websocket, from_page, {}).allowed);
}

// The wrong token differs from the real one only in its last byte, so a comparison must look at
// every byte to tell them apart.
TEST(RequestGuard, AccessTokenFromLinkOrCookie) {
    const std::string token(64, 'a');
    const std::string wrong = std::string(63, 'a') + "b";
    using O = std::optional<std::string_view>;
    const O none;
    struct Case {
        const char* what;
        bool from_loopback, loopback_host;
        O link, cookie;
        std::string_view configured;
        Access access;
    };
    // Fields are from_loopback, loopback_host, link, cookie, configured token, expected access. An
    // empty configured token is open whatever else is sent. A loopback client is open only under a
    // loopback name, and there a valid link still yields link so the cookie gets set. A wrong link
    // does not spoil a good cookie, and neither a prefix of the token nor an empty value matches.
    const Case cases[] = {
        {"interface on loopback only", false, false, none, none, "", Access::open},
        {"loopback client, loopback name", true, true, none, none, token, Access::open},
        {"loopback client, loopback name, wrong link", true, true, wrong, none, token, Access::open},
        {"loopback client, valid link", true, true, token, none, token, Access::link},
        {"loopback client under a public name", true, false, none, none, token, Access::refused},
        {"other machine naming loopback", false, true, none, none, token, Access::refused},
        {"other machine, nothing", false, false, none, none, token, Access::refused},
        {"other machine, cookie", false, false, none, token, token, Access::granted},
        {"other machine, link", false, false, token, none, token, Access::link},
        {"other machine, wrong link, cookie", false, false, wrong, token, token, Access::granted},
        {"other machine, wrong cookie", false, false, none, wrong, token, Access::refused},
        {"other machine, cookie of the token's start", false, false, none, token.substr(0, 32), token,
         Access::refused},
        {"other machine, empty cookie and link", false, false, "", "", token, Access::refused},
    };
    for (const Case& c : cases) {
        // Braced initialization fills AccessRequest in field order: from_loopback, loopback_host,
        // link_token, cookie_token.
        EXPECT_EQ(judge_access({c.from_loopback, c.loopback_host, c.link, c.cookie}, c.configured), c.access)
            << c.what;
    }
    // Two empty strings are equal, and strings of different length are never equal, even when one
    // starts with the other.
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_TRUE(same_secret(token, token));
    EXPECT_FALSE(same_secret(token, wrong));
    EXPECT_FALSE(same_secret(token, token + "a"));
}

TEST(RequestGuard, CookiesAndTokenLinks) {
    struct CookieCase {
        const char* header;
        const char* value;  // nullptr: none
    };
    // Surrounding spaces and double quotes are stripped from the value. The first of repeated
    // names wins, and a present but empty value counts as a value. The name must match exactly,
    // with no prefix or suffix, and a bare name with no "=" gives nothing.
    const CookieCase cookies[] = {
        {"orvi_access_8080=abc", "abc"},
        {"a=1; orvi_access_8080=abc; b=2", "abc"},
        {"  orvi_access_8080 = \"abc\" ;", "abc"},
        {"orvi_access_8080=", ""},
        {"orvi_access_8080=abc; orvi_access_8080=def", "abc"},
        {"xorvi_access_8080=abc", nullptr},
        {"orvi_access_80801=abc", nullptr},
        {"orvi_access_8081=abc", nullptr},
        {"orvi_access_8080", nullptr},
        {"", nullptr},
        {";;;", nullptr},
    };
    for (const CookieCase& c : cookies) {
        const auto got = cookie_value(c.header, "orvi_access_8080");
        // A null expected value means the cookie must be absent, not merely empty.
        if (c.value == nullptr) {
            EXPECT_FALSE(got) << c.header;
        } else {
            EXPECT_EQ(got, std::optional<std::string_view>(c.value)) << c.header;
        }
    }

    struct LinkCase {
        const char* target;
        const char* token;  // nullptr: none
        const char* rest;
    };
    // The first "token" parameter is taken and every "token" parameter is removed. Other
    // parameters keep their order, an empty query left over is dropped ("/a?&&" becomes "/a"), and
    // names that only contain "token" stay.
    const LinkCase links[] = {
        {"/?token=abc", "abc", "/"},
        {"/chat?x=1&token=abc&y=2", "abc", "/chat?x=1&y=2"},
        {"/browse/a.orvi/?token=abc&token=def", "abc", "/browse/a.orvi/"},
        {"/?token=", "", "/"},
        {"/", nullptr, "/"},
        {"/a?tokens=1&xtoken=2", nullptr, "/a?tokens=1&xtoken=2"},
        {"/a?&&", nullptr, "/a"},
        // Never a way elsewhere.
        {"//evil.example/?token=abc", "abc", "/"},
        {"/\\evil.example/?token=abc", "abc", "/"},
        {"http://evil.example/?token=abc", "abc", "/"},
        {"?token=abc", "abc", "/"},
    };
    for (const LinkCase& c : links) {
        const TokenLink got = take_token(c.target);
        if (c.token == nullptr) {
            EXPECT_FALSE(got.token) << c.target;
        } else {
            EXPECT_EQ(got.token, std::optional<std::string_view>(c.token)) << c.target;
        }
        // The rest is checked in every case, whether or not a token was found.
        EXPECT_EQ(got.target, c.rest) << c.target;
    }
}

TEST(RequestGuard, HostNamesBeyondLoopback) {
    // Items are trimmed and lowercased, and empty items are dropped. A bare IPv6 address gains
    // brackets; an already bracketed one is kept as is.
    const std::vector<std::string> hosts = parse_host_list(" Node.LAN ,10.0.0.5,, 2001:db8::5 ,[2001:db8::6]");
    EXPECT_EQ(hosts, (std::vector<std::string>{"node.lan", "10.0.0.5", "[2001:db8::5]", "[2001:db8::6]"}));
    EXPECT_TRUE(parse_host_list("").empty());
    struct Case {
        const char* host;
        bool allowed;
    };
    // Names match ignoring case and with any numeric port. Loopback names are allowed though
    // absent from the list. A suffix or a longer address does not match, a non-numeric port is
    // refused, an unbracketed IPv6 host is refused, and an empty host or a bare port names
    // nothing.
    const Case cases[] = {
        {"node.lan", true},
        {"NODE.lan:8080", true},
        {"10.0.0.5:8080", true},
        {"[2001:db8::5]:8080", true},
        {"[2001:DB8::6]", true},
        {"localhost:8080", true},
        {"127.0.0.1", true},
        {"[::1]:1", true},
        // DNS rebinding: a name the interface is not known by.
        {"attacker.example", false},
        {"node.lan.attacker.example", false},
        {"10.0.0.55", false},
        {"10.0.0.5:x", false},
        {"2001:db8::5", false},
        {"", false},
        {":8080", false},
    };
    for (const Case& c : cases) EXPECT_EQ(host_allowed(c.host, hosts), c.allowed) << c.host;
}

// The token file: made owner-only, kept across starts, replaced when others
// could read it, when it is not this user's regular file or holds no token.
TEST(AccessTokenFile, KeptWhileSafeReplacedOtherwise) {
    // The directory name includes the process id so concurrent runs do not share a token file, and
    // it is cleared first so the run starts with no file.
    const auto dir = std::filesystem::temp_directory_path() / ("orvi-token-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto path = dir / kAccessTokenFile;
    // lstat, not stat, so a symbolic link at the path reports as a link; the S_ISREG check below
    // then fails if the link was left in place.
    auto mode = [&] {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st.st_mode;
    };
    auto first = load_or_create_access_token(dir);
    ASSERT_TRUE(first);
    // A fresh token is 64 lowercase hex characters.
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(mode() & 0777, 0600u);
    // Loading again with a well-formed owner-only file returns the same token, which is how it
    // survives restarts.
    auto again = load_or_create_access_token(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    const auto elsewhere = dir / "elsewhere";
    struct Spoil {
        const char* what;
        std::function<void()> spoil;
    };
    // Each spoil leaves the file unfit in one way only. The symbolic link points at a 0600 file
    // holding a well-formed 64-character token, so only the link itself can trigger the
    // replacement.
    const Spoil spoils[] = {
        {"readable by group", [&] { std::filesystem::permissions(path, std::filesystem::perms(0640)); }},
        {"writable by others", [&] { std::filesystem::permissions(path, std::filesystem::perms(0602)); }},
        {"holds no token", [&] { std::ofstream(path) << "not a token\n"; }},
        {"a symbolic link",
         [&] {
             std::ofstream(elsewhere) << std::string(64, 'b') << "\n";
             ::chmod(elsewhere.c_str(), 0600);
             std::filesystem::remove(path);
             std::filesystem::create_symlink(elsewhere, path);
         }},
    };
    // Each replacement is compared with the token before it, not the first one, since the spoils
    // run in sequence on the same path.
    std::string previous = *first;
    for (const Spoil& s : spoils) {
        s.spoil();
        auto replaced = load_or_create_access_token(dir);
        ASSERT_TRUE(replaced) << s.what;
        EXPECT_NE(*replaced, previous) << s.what;
        EXPECT_EQ(replaced->size(), 64u) << s.what;
        EXPECT_TRUE(S_ISREG(mode())) << s.what;
        EXPECT_EQ(mode() & 0777, 0600u) << s.what;
        // The replaced file must itself be kept on the next load, not replaced again.
        EXPECT_EQ(*load_or_create_access_token(dir), *replaced) << s.what;
        previous = *replaced;
    }
    // The link's target was replaced, not written through.
    std::ifstream in(elsewhere);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, std::string(64, 'b'));
    // Changing the owner needs root. The file is given to uid 65534 and must come back replaced
    // and owned by the effective user, root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        auto replaced = load_or_create_access_token(dir);
        ASSERT_TRUE(replaced);
        EXPECT_NE(*replaced, previous);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
    // Where no token can be written: an error, not an interface without one.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    std::filesystem::create_directory(path / "inside");
    EXPECT_FALSE(load_or_create_access_token(dir));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvi::web
