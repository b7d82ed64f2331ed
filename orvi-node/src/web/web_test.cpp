// The web side: fixed texts, path confinement, host and origin checks,
// proxy request classification and the settings read from the
// environment; then site fetches through the browse route and the proxy,
// and the WebSocket actions, against real nodes over loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "base/src/temp_dir.hpp"
#include "orvi-core/src/names.hpp"
#include "orvi-node/src/proxy/proxy.hpp"
#include "orvi-node/src/test_support.hpp"
#include "orvi-node/src/web/browse.hpp"
#include "orvi-node/src/web/clients.hpp"
#include "orvi-node/src/web/notices.hpp"
#include "orvi-node/src/web/pages.hpp"
#include "orvi-node/src/web/server.hpp"
#include "orvi-node/src/web/ws_actions.hpp"

namespace orvi::web {
namespace {

using namespace std::chrono_literals;
using testing::BarePeer;
using testing::Network;
using testing::take_all;
using testing::TestNode;
using testing::text_of;

TEST(WebPages, ProxyPacIsByteExact) {
    EXPECT_EQ(proxy_pac(9080),
              "function FindProxyForURL(url, host) {\n"
              "    if (shExpMatch(host, \"*.orvi\") || dnsDomainIs(host, \".orvi\")) {\n"
              "        return \"PROXY localhost:9080\";\n"
              "    }\n"
              "    return \"DIRECT\";\n"
              "}");
}

TEST(WebPages, FailurePagesEscapeTheName) {
    const std::string nr = browse_not_resolved_page("a<b>&\"'");
    EXPECT_TRUE(nr.starts_with(
              "<!DOCTYPE html><html><head><title>a&lt;b&gt;&amp;&quot;&#39;.orvi</title>\n"));
    EXPECT_NE(nr.find("\n                            <style>"), std::string::npos);
    EXPECT_NE(nr.find(".c h1{color:#f85149;}"), std::string::npos);
    EXPECT_TRUE(nr.ends_with("<body><div class=\"c\"><h1>a&lt;b&gt;&amp;&quot;&#39;.orvi</h1><p>Could not "
                             "resolve this name. The peer may be offline or the name may not be "
                             "registered.</p></div></body></html>"));
    const std::string to = browse_timed_out_page("bob");
    EXPECT_NE(to.find("\n                    .c{text-align:center;}.c h1{color:#e3b341;}"), std::string::npos);
    EXPECT_EQ(to.find("\n                     "), std::string::npos);
    EXPECT_TRUE(to.ends_with("<h1>bob.orvi</h1><p>Request timed out. The peer may be slow or "
                             "unreachable.</p></div></body></html>"));
    EXPECT_EQ(proxy_timed_out_page("bob"),
              "<html><body style='font-family:system-ui;background:#0d1117;color:#e6edf3;display:flex;"
              "justify-content:center;align-items:center;height:100vh;margin:0'><div "
              "style='text-align:center'><h1 style='color:#e3b341'>bob.orvi</h1><p "
              "style='color:#7d8590'>Request timed out.</p></div></body></html>");
}

TEST(WebPaths, FilesStayInsideTheRoot) {
    const std::filesystem::path root = "/srv/site";
    struct Case {
        const char* request;
        bool decode;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"index.html", true, "/srv/site/index.html"},
        {"/etc/passwd", false, "/srv/site/etc/passwd"},
        {"//etc//passwd", false, "/srv/site/etc/passwd"},
        {"a/./b", true, "/srv/site/a/b"},
        {"a%2Fb%20c", true, "/srv/site/a/b c"},
        {"%2e%2e/x", true, nullptr},
        {"..foo", true, nullptr},
        {"a/../b", false, nullptr},
        {"a%5cb", true, nullptr},
        {"a\\b", false, nullptr},
        {"a%00b", true, nullptr},
        {"%zz", true, nullptr},
        {"%4", true, nullptr},
        {"", true, "/srv/site"},
    };
    for (const Case& c : cases) {
        auto got = confined_path(root, c.request, c.decode);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got) << c.request;
        } else {
            ASSERT_TRUE(got) << c.request;
            EXPECT_EQ(got->string(), c.expected) << c.request;
        }
    }
}

TEST(WebChecks, LoopbackHosts) {
    for (const char* h : {"localhost", "LOCALHOST:8080", "127.0.0.1:1", "[::1]", "[::1]:8080"}) {
        EXPECT_TRUE(is_loopback_host(h)) << h;
    }
    for (const char* h : {"evil.com", "localhost.evil.com", "127.0.0.2", "[::2]", "[::1]x", "", "localhost:x", ":80"}) {
        EXPECT_FALSE(is_loopback_host(h)) << h;
    }
}


TEST(WebEnv, SettingsFromTheEnvironment) {
    struct Case {
        const char* value;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"abc", 9080}, Case{"70000", 9080}, Case{"+8000", 8000}, Case{"-1", 9080},
                          Case{"", 9080}, Case{"65535", 65535}, Case{"\xff", 9080}}) {
        ::setenv("ORVI_PROXY_PORT", c.value, 1);
        EXPECT_EQ(WebSettings::from_env(1).proxy_port, c.port) << c.value;
    }
    ::unsetenv("ORVI_PROXY_PORT");
    ::unsetenv("ORVI_TLS_CERT");
    ::unsetenv("ORVI_TLS_KEY");
    ::unsetenv("ORVI_PUBLIC");
    WebSettings plain = WebSettings::from_env(8081);
    EXPECT_EQ(plain.port, 8081);
    EXPECT_EQ(plain.proxy_port, 9080);
    EXPECT_FALSE(plain.tls_cert);
    EXPECT_FALSE(plain.tls_key);
    EXPECT_FALSE(plain.public_interface);
    EXPECT_TRUE(plain.public_hosts.empty());

    ::setenv("ORVI_TLS_CERT", "/c.pem", 1);
    ::setenv("ORVI_TLS_KEY", "/k.pem", 1);
    ::setenv("ORVI_PUBLIC", "", 1);  // present, even empty
    ::setenv("ORVI_PUBLIC_HOSTS", " Node.LAN, 10.0.0.5,,fe80::1 ", 1);
    ::setenv("ORVI_DATA_DIR", "/var/orvi", 1);
    WebSettings set = WebSettings::from_env(8081);
    EXPECT_EQ(set.tls_cert, "/c.pem");
    EXPECT_EQ(set.tls_key, "/k.pem");
    EXPECT_TRUE(set.public_interface);
    EXPECT_EQ(set.public_hosts, (std::vector<std::string>{"node.lan", "10.0.0.5", "[fe80::1]"}));
    EXPECT_EQ(set.data_dir, "/var/orvi");
    for (const char* name : {"ORVI_TLS_CERT", "ORVI_TLS_KEY", "ORVI_PUBLIC", "ORVI_PUBLIC_HOSTS", "ORVI_DATA_DIR"}) {
        ::unsetenv(name);
    }
}

TEST(Proxy, RequestsAreClassifiedFromTheirFirstBytes) {
    using K = ProxyRequest::Kind;
    struct Case {
        const char* request;
        K kind;
        const char* host_or_name;
        const char* file_or_target;
    };
    const Case cases[] = {
        {"GET http://mysite.orvi/ HTTP/1.1\r\nHost: mysite.orvi\r\n\r\n", K::orvi, "mysite", "index.html"},
        {"GET http://mysite.orvi HTTP/1.1\r\n\r\n", K::orvi, "mysite", "index.html"},
        {"GET http://mysite.orvi:8080/blog/post.html?x=1 HTTP/1.1\r\n\r\n", K::orvi, "mysite",
         "blog/post.html?x=1"},
        {"GET http://http://mysite.orvi//a/ HTTP/1.1\r\n\r\n", K::orvi, "mysite", "a/"},
        {"GET /a.html HTTP/1.1\r\nHost: mysite.orvi:8080\r\n\r\n", K::orvi, "mysite", "a.html"},
        {"GET / HTTP/1.1\r\nhOsT:   mysite.orvi  \r\n\r\n", K::orvi, "mysite", "index.html"},
        // Found by fuzzing: only slashes named no file at all.
        {"GET // HTTP/.1\r\nHost: alice.orvi\r\n\r\n", K::orvi, "alice", "index.html"},
        {"GET http://alice.orvi/// HTTP/1.1\r\n\r\n", K::orvi, "alice", "index.html"},
        {"GET http://MYSITE.ORVI/ HTTP/1.1\r\n\r\n", K::http, "MYSITE.ORVI", ""},
        {"GET http://example.com:81/x HTTP/1.1\r\n\r\n", K::http, "example.com", ""},
        {"GET /x HTTP/1.1\r\n\r\n", K::http, "", ""},
        {"CONNECT mysite.orvi:443 HTTP/1.1\r\n\r\n", K::connect_orvi, "", "mysite.orvi:443"},
        {"CONNECT a.orvi.example.com:443 HTTP/1.1\r\n\r\n", K::connect_orvi, "", "a.orvi.example.com:443"},
        {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", K::connect, "", "example.com:443"},
        {"GET /\r\n\r\n", K::none, "", ""},
        {"", K::none, "", ""},
    };
    for (const Case& c : cases) {
        const ProxyRequest r = classify_proxy_request(c.request);
        EXPECT_EQ(r.kind, c.kind) << c.request;
        if (c.kind == K::orvi) {
            EXPECT_EQ(r.name, c.host_or_name) << c.request;
            EXPECT_EQ(r.file, c.file_or_target) << c.request;
        } else if (c.kind == K::http) {
            EXPECT_EQ(r.host, c.host_or_name) << c.request;
        } else if (c.kind != K::none) {
            EXPECT_EQ(r.target, c.file_or_target) << c.request;
        }
    }
}

// Where the first request's head ends, and whether its client keeps the
// connection for another: only a GET whose head is whole and that carries
// no body, HTTP/1.1 unless it says close, HTTP/1.0 only when it asks.
TEST(Proxy, KeptAliveOnlyWhenTheNextRequestCanBeFound) {
    const std::size_t incomplete = std::string::npos;
    struct Case {
        std::string request;
        std::size_t after_head;  // bytes after the head, or `incomplete`
        bool keep_alive;
    };
    const std::string get = "GET http://a.orvi/ HTTP/1.1\r\n";
    const std::string next = "GET http://a.orvi/b HTTP/1.1\r\n\r\n";
    const Case cases[] = {
        {get + "\r\n", 0, true},
        {get + "Host: a.orvi\r\n\r\n", 0, true},
        {"GET /x HTTP/1.1\nHost: a.orvi\n\n", 0, true},  // lines ending in LF alone
        {get + "Connection: keep-alive\r\n\r\n", 0, true},
        {get + "Content-Length: 0\r\n\r\n", 0, true},
        // A second request after the first, whole or in part.
        {get + "\r\n" + next, next.size(), true},
        {get + "\r\nGET /b HT", 9, true},
        // The head not whole yet.
        {get, incomplete, false},
        {get + "Host: a.orvi\r\n", incomplete, false},
        {"", incomplete, false},
        // The client closes, or does not ask to keep the connection.
        {get + "Connection: close\r\n\r\n", 0, false},
        {get + "connection: Upgrade, CLOSE\r\n\r\n", 0, false},
        {get + "Connection: keep-alive\r\nConnection: close\r\n\r\n", 0, false},
        {"GET http://a.orvi/ HTTP/1.0\r\n\r\n", 0, false},
        {"GET http://a.orvi/ HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0, true},
        {"GET http://a.orvi/ HTTP/2.0\r\n\r\n", 0, false},
        // A body the proxy does not read, or an answer read without one.
        {get + "Content-Length: 5\r\n\r\nhello", 5, false},
        {get + "Transfer-Encoding: chunked\r\n\r\n", 0, false},
        {"POST http://a.orvi/ HTTP/1.1\r\n\r\n", 0, false},
        {"HEAD http://a.orvi/ HTTP/1.1\r\n\r\n", 0, false},
        // Not a ".orvi" request: never kept.
        {"GET http://example.com/ HTTP/1.1\r\n\r\n", 0, false},
        {"CONNECT a.orvi:443 HTTP/1.1\r\n\r\n", 0, false},
    };
    for (const Case& c : cases) {
        const std::size_t head_end = c.after_head == incomplete ? incomplete : c.request.size() - c.after_head;
        EXPECT_EQ(request_head_end(c.request), head_end) << c.request;
        EXPECT_EQ(classify_proxy_request(c.request).keep_alive, c.keep_alive) << c.request;
    }
    // The Host header of a request that follows says nothing of the first.
    const ProxyRequest r = classify_proxy_request("GET /x HTTP/1.1\r\n\r\nGET /y HTTP/1.1\r\nHost: a.orvi\r\n\r\n");
    EXPECT_EQ(r.kind, ProxyRequest::Kind::http);
    EXPECT_EQ(r.host, "");
}

// A node `a` that knows the name "bob" of a connected node `b` serving a
// small site.
struct SiteSetup : testing::Pair {
    SiteSetup() {
        Network::write_site_file(b, "index.html", "<p>hello</p>");
        Network::write_site_file(b, "one.html", "one");
        Network::write_site_file(b, "two.html", "two");
        b.node->register_name("bob");
        EXPECT_EQ(net.resolve(a, "bob"), b.peer());
    }
};

p2p::Task<void> fetch_into(std::shared_ptr<Node> node, std::string path, FetchResult* out, int* finished) {
    *out = co_await node->fetch("bob", std::move(path));
    ++*finished;
}

TEST(SiteFetch, ConcurrentFetchesEachGetTheirAnswer) {
    SiteSetup s;
    const std::vector<std::string> paths = {"one.html", "two.html", "one.html", "index.html", "missing"};
    std::vector<FetchResult> results(paths.size());
    int finished = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        p2p::asio::co_spawn(s.net.io, fetch_into(s.a.node, paths[i], &results[i], &finished), p2p::asio::detached);
    }
    ASSERT_TRUE(s.net.run_until([&] { return finished == static_cast<int>(paths.size()); }));
    const std::vector<std::string> bodies = {"one", "two", "one", "<p>hello</p>", "<h1>404 - Not Found</h1>"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(results[i].outcome, FetchResult::Outcome::answered) << paths[i];
        EXPECT_EQ(text_of(results[i].content.data), bodies[i]) << paths[i];
    }
}

// The browse route and the proxy answer each outcome of a fetch with their
// own page.
TEST(SiteFetch, BrowseAndProxyAnswerEveryOutcome) {
    SiteSetup s;
    Network& net = s.net;
    auto browse = [&](std::string tail) { return *net.run(handle_browse(std::move(tail), s.a.node)); };
    auto proxy = [&](std::string name, std::string path) {
        return *net.run(fetch_orvi_content(s.a.node, std::move(name), std::move(path)));
    };

    HtmlAnswer page = browse("Bob.orvi/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, "<p>hello</p>");
    page = browse("bob.orvi/one.html");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, "one");
    page = browse("bob.orvi/missing.html");
    EXPECT_EQ(page.status, 404u);
    EXPECT_EQ(page.body, "<h1>404 - Not Found</h1>");
    // The proxy's whole answer: status line, three headers, the body.
    auto http = [](std::string status, std::string type, std::string body, std::string connection = "close") {
        return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: " + connection + "\r\n\r\n" + body;
    };
    EXPECT_EQ(proxy("bob", "index.html"), http("200 OK", "text/html", "<p>hello</p>"));
    EXPECT_EQ(*net.run(fetch_orvi_content(s.a.node, "bob", "index.html", true)),
              http("200 OK", "text/html", "<p>hello</p>", "keep-alive"));
    EXPECT_EQ(proxy("bob", "../secret"), http("404 Not Found", "text/plain", "403 Forbidden"));

    // Nobody holds the name.
    page = browse("Alice.ORVI");
    EXPECT_EQ(page.status, 404u);
    EXPECT_EQ(page.body, browse_not_resolved_page("alice.orvi"));
    EXPECT_EQ(proxy("alice", "index.html"), http("404 Not Found", "text/html", proxy_not_resolved_page("alice")));

    // The owner is known but gone.
    s.b.node->stop();
    ASSERT_TRUE(net.run_until([&] { return !s.a.reports_connected(s.b.id()); }));
    page = browse("bob.orvi/index.html");
    EXPECT_EQ(page.status, 504u);
    EXPECT_EQ(page.body, browse_timed_out_page("bob"));
    EXPECT_EQ(proxy("bob", "index.html"), http("504 Gateway Timeout", "text/html", proxy_timed_out_page("bob")));

    // The node's own names are served from its own site.
    Network::write_site_file(s.a, "index.html", "<p>mine</p>");
    s.a.node->register_name("alice");
    page = browse("ALICE.orvi");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, "<p>mine</p>");
}

// A JSON text as a value, for comparing answers that carry made-up ids.
base::OrderedJson json(const std::string& text) {
    auto value = base::parse_json_members(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : base::OrderedJson();
}

// The texts of `got` whose "type" is `type`, as values.
std::vector<base::OrderedJson> of_type(const std::vector<std::string>& got, std::string_view type) {
    std::vector<base::OrderedJson> out;
    for (const auto& text : got) {
        auto j = json(text);
        if (j.is_object() && j.value("type", "") == type) out.push_back(std::move(j));
    }
    return out;
}

// A browser of node `a`, with `b` and two bare peers connected to it, and a
// second browser watching.
struct WsSetup {
    explicit WsSetup(std::function<void(NodeSettings&)> adjust_a = nullptr) : a(net.add(std::move(adjust_a))) {
        net.connect(a, b);
        net.connect(a, m);
        net.connect(a, r);
    }
    Network net;
    TestNode& a;
    TestNode& b = net.add();
    BarePeer& m = net.add_bare();
    BarePeer& r = net.add_bare();
    std::shared_ptr<ClientHub> hub = std::make_shared<ClientHub>(a.node);
    ClientHub::Client browser = hub->add();
    ClientHub::Client other = hub->add();

    // Runs one action sent by `browser`.
    void act(std::string_view json) {
        auto value = base::parse_json_members(json);
        ASSERT_TRUE(value) << json;
        EXPECT_TRUE(net.run(handle_ws_action(*value, hub, browser.id))) << json;
    }
    // The notices both browsers got; they are the same.
    std::vector<std::string> notices() {
        auto got = take_all(browser.outgoing);
        EXPECT_EQ(take_all(other.outgoing), got);
        return got;
    }
    // Runs the network until `browser` got a text of `type`; everything it
    // got until then, in order.
    std::vector<std::string> until(std::vector<std::string>& got, ClientHub::Client& who, std::string_view type) {
        EXPECT_TRUE(net.run_until([&] {
            for (auto& t : take_all(who.outgoing)) got.push_back(std::move(t));
            return !of_type(got, type).empty();
        })) << "no " << type;
        return got;
    }
    // Runs the network until both browsers got a text of `type`: what they
    // got until then, the same for both.
    std::vector<std::string> notices_until(std::string_view type) {
        std::vector<std::string> got;
        std::vector<std::string> seen;
        until(got, browser, type);
        until(seen, other, type);
        EXPECT_EQ(seen, got);
        return got;
    }
};

TEST(WsActions, IncompleteOrUnknownActionsAreIgnored) {
    WsSetup w;
    w.notices();
    w.a.events.clear();
    for (const char* ignored :
         {R"({"action":"dm","peer_id":"nope","text":"x"})", R"({"action":"dm","text":"x"})", R"({"action":"fly"})",
          R"({"action":1})", "[1]", R"({"action":"register","name":"alice.orvi"})",
          R"({"action":"register","name":"ab"})", R"({"action":"chat"})", R"({"action":"msg","name":"bob"})",
          R"({"action":"resolve"})", R"({"action":"join_room","room":3})"}) {
        w.act(ignored);
        EXPECT_TRUE(w.notices().empty()) << ignored;
    }
    EXPECT_TRUE(w.a.events.empty());
    EXPECT_TRUE(w.a.node->names().my_names().empty());
    // The first message the peers get is one sent after.
    w.act(R"({"action":"dm","peer_id":")" + w.b.id() + R"(","text":"after"})");
    ASSERT_TRUE(w.net.run_until([&] { return w.b.direct_messages_from(w.a, "after") == 1; }));
    EXPECT_EQ(w.b.count<node_event::DirectMessage>(), 1u);
    EXPECT_EQ(w.b.count<node_event::RoomMessage>(), 0u);
    EXPECT_TRUE(w.m.received.empty());
}

TEST(WsActions, DmChatRegisterAndJoinRoom) {
    WsSetup w;
    w.notices();

    // dm: the browser that sent it learns its id at once; every browser is
    // told "dm_sent" once the peer has acknowledged it.
    w.act(R"({"action":"dm","peer_id":")" + w.b.id() + R"(","text":"hi"})");
    const auto accepted = take_all(w.browser.outgoing);
    ASSERT_EQ(accepted.size(), 1u);
    const auto id = json(accepted[0])["id"].get<std::string>();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(accepted[0], dm_accepted_reply(id, w.b.id(), "hi"));
    std::vector<std::string> got;
    w.until(got, w.other, "dm_sent");
    ASSERT_EQ(got.size(), 1u);
    auto sent = json(got[0]);
    EXPECT_EQ(sent["id"], id);
    EXPECT_EQ(sent["to"], w.b.id());
    EXPECT_EQ(sent["text"], "hi");
    EXPECT_EQ(sent["state"], "delivered");
    EXPECT_EQ(take_all(w.browser.outgoing), got);
    EXPECT_EQ(w.b.direct_messages_from(w.a, "hi"), 1u);

    // chat: a room given as a number is the global room; one message per
    // peer, with no name before one is registered, and no notice.
    w.act(R"({"action":"chat","text":"yo","room":5})");
    const std::string unnamed =
        R"({"room":"global","sender":")" + w.a.id() + R"(","sender_name":null,"text":"yo","type":"room_msg"})";
    for (BarePeer* p : {&w.m, &w.r}) {
        ASSERT_TRUE(w.net.run_until([&] { return p->received.size() == 1; }));
        EXPECT_EQ(p->payloads(), std::vector<std::string>{unnamed});
        p->received.clear();
    }
    ASSERT_TRUE(w.net.run_until([&] { return w.b.count<node_event::RoomMessage>() == 1; }));
    EXPECT_TRUE(w.notices().empty());

    // register: lower-cased, and every browser is told once a lookup has
    // found the name free.
    w.act(R"({"action":"register","name":"Alice"})");
    EXPECT_EQ(w.notices_until("name_registered"),
              std::vector<std::string>{R"({"name":"alice","type":"name_registered"})"});
    EXPECT_TRUE(w.a.node->is_own_name("alice"));
    EXPECT_EQ(w.net.resolve(w.b, "alice"), w.a.peer());
    // Room messages now carry the name ("room_message" is chat too).
    w.act(R"({"action":"room_message","text":"named","room":"dev"})");
    ASSERT_TRUE(w.net.run_until([&] { return w.m.received.size() == 1; }));
    EXPECT_EQ(w.m.payloads(), std::vector<std::string>{R"({"room":"dev","sender":")" + w.a.id() +
                                                       R"(","sender_name":"alice","text":"named","type":"room_msg"})"});

    // join_room: the node takes part in the room's gossip.
    w.act(R"({"action":"join_room","room":"dev"})");
    EXPECT_TRUE(w.net.run_until([&] {
        for (const auto& s : w.m.subscriptions) {
            if (s.peer == w.a.peer() && s.topic == "orvi/chat/room/dev") return true;
        }
        return false;
    }));
}

// "resolve" starts a lookup, whose outcome every browser is told; "msg"
// sends once the name resolves, or tells the browser that asked that
// nobody holds the name.
TEST(WsActions, ResolveAndMsgByName) {
    WsSetup w;
    for (const char* name : {"bob", "carl", "probe"}) w.b.node->register_name(name);
    ASSERT_EQ(w.net.resolve(w.a, "probe"), w.b.peer());
    w.notices();

    w.act(R"({"action":"resolve","name":"Bob.ORVI"})");
    ASSERT_TRUE(w.net.run_until([&] { return w.a.count<node_event::NameResolved>() == 2; }));
    EXPECT_EQ(w.a.events_of<node_event::NameResolved>().back().name, "bob");
    EXPECT_EQ(w.notices(), std::vector<std::string>{R"({"name":"bob","peer_id":")" + w.b.id() +
                                                    R"(","trust":"verified","type":"name_resolved"})"});

    w.act(R"({"action":"msg","name":"CARL.orvi","text":"later"})");
    ASSERT_TRUE(w.net.run_until([&] { return w.b.direct_messages_from(w.a, "later") == 1; }));
    std::vector<std::string> got;
    w.until(got, w.browser, "dm_sent");
    const auto accepted = of_type(got, "dm_accepted");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]["to"], w.b.id());
    EXPECT_EQ(of_type(got, "dm_sent").at(0)["id"], accepted[0]["id"]);
    std::vector<std::string> others;
    w.until(others, w.other, "dm_sent");
    EXPECT_TRUE(of_type(others, "dm_accepted").empty());

    w.act(R"({"action":"msg","name":"nobody","text":"lost"})");
    // A resolve of the same name shares the lookup and ends with it; one
    // more lookup after it lets the action's wait end too.
    auto nobody = w.net.run(w.a.node->resolve("nobody", 10s));
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(*nobody);
    EXPECT_TRUE(w.net.run(w.a.node->resolve("nobody-either", 10s)));
    EXPECT_EQ(take_all(w.browser.outgoing),
              std::vector<std::string>{error_reply("msg", "nobody.orvi was not found: the message was not sent")});
    EXPECT_TRUE(take_all(w.other.outgoing).empty());
    EXPECT_EQ(w.b.direct_messages_from(w.a, "lost"), 0u);
}

// "register" of a name another peer holds under its signed record is
// refused: every browser gets the error, and the name stays the other's.
TEST(WsActions, RegisterRefusesATakenName) {
    WsSetup w;
    w.b.node->register_name("bob");
    // Once `a` can ask `b`, which holds the record.
    ASSERT_EQ(w.net.resolve(w.a, "bob"), w.b.peer());
    w.notices();

    w.act(R"({"action":"register","name":"Bob"})");
    EXPECT_EQ(w.notices_until("error"),
              (std::vector<std::string>{name_resolved_notice("bob", w.b.id(), core::NameTrust::verified),
                                        R"({"action":"register","error":"Name already taken: bob.orvi",)"
                                        R"("type":"error"})"}));
    EXPECT_FALSE(w.a.node->is_own_name("bob"));
    EXPECT_EQ(w.a.count<node_event::NameRegistered>(), 0u);
    EXPECT_EQ(w.net.resolve(w.a, "bob"), w.b.peer());
}

// A store file of its own for one test, removed after it.
struct StoreDir {
    base::TempDir tmp{"orvi-web-store"};
    const std::filesystem::path& dir = tmp.path();
    std::function<void(NodeSettings&)> settings(std::function<void(NodeSettings&)> more = nullptr) {
        return [file = dir / "orvi.db", more](NodeSettings& s) {
            s.store_file = file;
            if (more) more(s);
        };
    }
};

// A direct message to a peer the node cannot reach is "dm_queued", not
// "dm_sent"; once the peer is met it is delivered and reported so.
TEST(WsActions, DmToAnAbsentPeerIsQueuedThenDelivered) {
    StoreDir store;
    WsSetup w(store.settings([](NodeSettings& s) { s.outbox.first_retry = 100ms; }));
    TestNode& away = w.net.add();  // not connected: no address for it is known
    w.notices();

    w.act(R"({"action":"dm","peer_id":")" + away.id() + R"(","text":"wait for me"})");
    const auto accepted = take_all(w.browser.outgoing);
    ASSERT_EQ(accepted.size(), 1u);
    const auto id = json(accepted[0])["id"];
    std::vector<std::string> got;
    w.until(got, w.other, "dm_queued");
    EXPECT_TRUE(of_type(got, "dm_sent").empty());
    const auto queued = of_type(got, "dm_queued").at(0);
    EXPECT_EQ(queued["id"], id);
    EXPECT_EQ(queued["to"], away.id());
    EXPECT_EQ(queued["text"], "wait for me");
    EXPECT_EQ(queued["state"], "pending");
    EXPECT_EQ(queued["stored"], true);
    EXPECT_GT(queued["time_ms"].get<std::int64_t>(), 0);

    w.net.connect(w.a, away);
    w.until(got, w.other, "dm_delivered");
    const auto sent = of_type(got, "dm_sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["id"], id);
    EXPECT_EQ(of_type(got, "dm_delivered").at(0)["id"], id);
    EXPECT_EQ(away.direct_messages_from(w.a, "wait for me"), 1u);
    // The browser that sent it saw the same, after its own answer.
    std::vector<std::string> mine;
    w.until(mine, w.browser, "dm_delivered");
    EXPECT_EQ(mine.size(), got.size());
}

// One that is never acknowledged is reported failed when it expires, and
// never as sent.
TEST(WsActions, DmNeverAcknowledgedIsReportedFailed) {
    StoreDir store;
    WsSetup w(store.settings([](NodeSettings& s) {
        s.outbox.first_retry = 50ms;
        s.outbox.expiry = 300ms;
    }));
    const std::string nobody = testing::make_peer().to_base58();
    w.notices();
    w.act(R"({"action":"dm","peer_id":")" + nobody + R"(","text":"into the void"})");
    std::vector<std::string> got;
    w.until(got, w.other, "dm_failed");
    const auto failed = of_type(got, "dm_failed").at(0);
    EXPECT_EQ(failed["to"], nobody);
    EXPECT_EQ(failed["text"], "into the void");
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(of_type(got, "dm_queued").at(0)["id"], failed["id"]);
    EXPECT_TRUE(of_type(got, "dm_sent").empty());
    EXPECT_TRUE(of_type(got, "dm_delivered").empty());
}

// The store's history and conversations, to the browser that asked alone:
// newest first, paged by "before", in pages that say whether more remain.
TEST(WsActions, HistoryAndConversationsAnswerTheBrowserThatAsked) {
    StoreDir store;
    WsSetup w(store.settings());
    w.notices();
    w.act(R"({"action":"dm","peer_id":")" + w.b.id() + R"(","text":"one"})");
    std::vector<std::string> got;
    w.until(got, w.other, "dm_sent");
    w.b.node->send_text(w.a.peer(), "two");
    w.until(got, w.other, "dm_received");
    w.b.node->send_room_message("dev", "in dev", std::string("bob"), w.a.peer());
    w.until(got, w.other, "room_message");
    take_all(w.browser.outgoing);

    auto ask = [&](const std::string& action) {
        w.act(action);
        EXPECT_TRUE(take_all(w.other.outgoing).empty()) << action;
        auto answer = take_all(w.browser.outgoing);
        EXPECT_EQ(answer.size(), 1u) << action;
        return answer.empty() ? base::OrderedJson() : json(answer[0]);
    };
    auto texts = [](const base::OrderedJson& answer) {
        std::vector<std::string> out;
        for (const auto& m : answer["messages"]) out.push_back(m["text"].get<std::string>());
        return out;
    };

    auto all = ask(R"({"action":"history","conversation":")" + w.b.id() + R"("})");
    EXPECT_EQ(all["type"], "history");
    EXPECT_EQ(all["conversation"], w.b.id());
    EXPECT_EQ(texts(all), (std::vector<std::string>{"two", "one"}));
    EXPECT_EQ(all["more"], false);
    const auto& two = all["messages"][0];
    const auto& one = all["messages"][1];
    EXPECT_EQ(two["outgoing"], false);
    EXPECT_EQ(two["peer"], w.b.id());
    EXPECT_EQ(two["state"], "received");
    EXPECT_EQ(one["outgoing"], true);
    EXPECT_EQ(one["state"], "delivered");
    EXPECT_GT(two["seq"].get<std::int64_t>(), one["seq"].get<std::int64_t>());

    auto first = ask(R"({"action":"history","conversation":")" + w.b.id() + R"(","limit":1})");
    EXPECT_EQ(texts(first), std::vector<std::string>{"two"});
    EXPECT_EQ(first["more"], true);
    auto older = ask(R"({"action":"history","conversation":")" + w.b.id() + R"(","limit":1,"before":)" +
                     std::to_string(two["seq"].get<std::int64_t>()) + "}");
    EXPECT_EQ(texts(older), std::vector<std::string>{"one"});
    EXPECT_EQ(older["more"], false);

    auto room = ask(R"({"action":"history","conversation":"#dev"})");
    EXPECT_EQ(texts(room), std::vector<std::string>{"in dev"});
    EXPECT_EQ(room["messages"][0]["room"], "dev");
    EXPECT_EQ(texts(ask(R"({"action":"history","conversation":"#nowhere"})")), std::vector<std::string>{});

    auto list = ask(R"({"action":"conversations"})");
    EXPECT_EQ(list["type"], "conversations");
    ASSERT_EQ(list["conversations"].size(), 2u);
    EXPECT_EQ(list["conversations"][0]["conversation"], "#dev");
    EXPECT_EQ(list["conversations"][0]["last"]["text"], "in dev");
    EXPECT_EQ(list["conversations"][1]["conversation"], w.b.id());
    EXPECT_EQ(list["conversations"][1]["last"]["text"], "two");
    EXPECT_EQ(list["more"], false);
    EXPECT_EQ(ask(R"({"action":"conversations","limit":1})")["more"], true);

    // Bad input is answered with the reason, to the one browser.
    EXPECT_EQ(ask(R"({"action":"history","conversation":"dev"})"),
              json(error_reply("history", "\"conversation\" is neither a peer ID nor # and a room name", "dev")));
    EXPECT_EQ(ask(R"({"action":"conversations","limit":"all"})"),
              json(error_reply("conversations", "\"limit\" must be a whole number of at least 1")));
}

// Without a store there is no history: both actions say so, and the node
// goes on serving the browser.
TEST(WsActions, WithoutAStoreHistoryIsRefused) {
    WsSetup w;
    w.notices();
    for (const char* action : {R"({"action":"history","conversation":"#global"})", R"({"action":"conversations"})"}) {
        w.act(action);
        const auto answer = take_all(w.browser.outgoing);
        ASSERT_EQ(answer.size(), 1u) << action;
        EXPECT_EQ(json(answer[0])["type"], "error") << action;
        EXPECT_NE(answer[0].find("no history"), std::string::npos) << answer[0];
        EXPECT_TRUE(take_all(w.other.outgoing).empty());
    }
    w.act(R"({"action":"register","name":"still"})");
    EXPECT_EQ(w.notices_until("name_registered"),
              std::vector<std::string>{R"({"name":"still","type":"name_registered"})"});
}

}  // namespace
}  // namespace orvi::web
