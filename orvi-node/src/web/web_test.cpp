// The web side without sockets: fixed texts, path confinement, host and
// origin checks, proxy request classification, site fetches against a
// stand-in for the main loop, and the WebSocket actions on real queues.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "chat/src/protocol.hpp"
#include "orvi-core/src/names.hpp"
#include "orvi-node/src/proxy/proxy.hpp"
#include "orvi-node/src/test_support.hpp"
#include "orvi-node/src/web/browse.hpp"
#include "orvi-node/src/web/fetch.hpp"
#include "orvi-node/src/web/pages.hpp"
#include "orvi-node/src/web/server.hpp"
#include "orvi-node/src/web/ws_actions.hpp"

namespace orvi::web {
namespace {

using namespace std::chrono_literals;
using p2p::Executor;
using p2p::Task;
using testing::TestNode;
using testing::make_peer;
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

TEST(WebChecks, LoopbackHostsAndOrigins) {
    for (const char* h : {"localhost", "LOCALHOST:8080", "127.0.0.1:1", "[::1]", "[::1]:8080"}) {
        EXPECT_TRUE(is_loopback_host(h)) << h;
    }
    for (const char* h : {"evil.com", "localhost.evil.com", "127.0.0.2", "[::2]", "[::1]x", ""}) {
        EXPECT_FALSE(is_loopback_host(h)) << h;
    }
    EXPECT_TRUE(origin_allowed(std::nullopt, "localhost:8080"));
    EXPECT_TRUE(origin_allowed("http://localhost:8080", "localhost:8080"));
    EXPECT_TRUE(origin_allowed("https://LocalHost:8080/", "localhost:8080"));
    EXPECT_FALSE(origin_allowed("null", "localhost:8080"));
    EXPECT_FALSE(origin_allowed("http://localhost:8081", "localhost:8080"));
    EXPECT_FALSE(origin_allowed("http://evil.com", "localhost:8080"));
    EXPECT_FALSE(origin_allowed("http://", ""));
}

TEST(WebEnv, ProxyPortAndSiteDirectory) {
    struct Case {
        const char* value;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"abc", 9080}, Case{"70000", 9080}, Case{"+8000", 8000},
                          Case{"-1", 9080}, Case{"", 9080}, Case{"65535", 65535}}) {
        ::setenv("ORVI_PROXY_PORT", c.value, 1);
        EXPECT_EQ(proxy_port_from_env(), c.port) << c.value;
    }
    ::unsetenv("ORVI_PROXY_PORT");
    EXPECT_EQ(proxy_port_from_env(), 9080);

    ::unsetenv("ORVI_SITE_DIR");
    ::unsetenv("ORVI_DATA_DIR");
    EXPECT_EQ(site_dir_from_env(), "./site");
    ::setenv("ORVI_DATA_DIR", "/d", 1);
    EXPECT_EQ(site_dir_from_env(), "/d/site");
    ::setenv("ORVI_SITE_DIR", "/s", 1);
    EXPECT_EQ(site_dir_from_env(), "/s");
    ::unsetenv("ORVI_SITE_DIR");
    ::unsetenv("ORVI_DATA_DIR");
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

// Takes the next command, waiting for it.
Task<core::NetworkCommand> next_command(core::CommandReceiver& rx) {
    auto c = co_await rx.receive();
    EXPECT_TRUE(c.has_value());
    co_return std::move(*c);
}

Task<void> fetch_into(SharedWebState state, FetchResult* out, int* finished) {
    *out = co_await fetch_site_file(std::move(state), "bob", "index.html");
    ++*finished;
}

TEST(SiteFetch, ConcurrentFetchesOfOnePageEachGetTheirAnswer) {
    TestNode node;
    const p2p::PeerId bob = make_peer();
    EXPECT_TRUE(p2p::testing::run_task([&](Executor ex) -> Task<void> {
        {
            auto w = co_await node.state.web->write();
            w->resolved_names["bob"] = bob.to_base58();
        }
        std::vector<FetchResult> results(2);
        int finished = 0;
        for (auto& result : results) {
            auto fetch = fetch_into(node.state.web, &result, &finished);
            boost::asio::co_spawn(ex, std::move(fetch), boost::asio::detached);
        }
        std::vector<core::RequestTag> tags;
        for (int i = 0; i < 2; ++i) {
            core::NetworkCommand c = co_await next_command(node.commands);
            auto* send = std::get_if<core::command::SendDirectMessage>(&c);
            EXPECT_TRUE(send && send->tag);
            if (!send || !send->tag) co_return;
            EXPECT_EQ(send->peer, bob);
            EXPECT_EQ(send->message.msg_type, "content_request");
            EXPECT_EQ(text_of(send->message.payload), "index.html");
            tags.push_back(*send->tag);
        }
        EXPECT_NE(tags[0], tags[1]);
        {
            auto w = co_await node.state.web->write();
            EXPECT_EQ(w->pending_content.count("bob:index.html"), 2u);
            // Answer the later request first.
            EXPECT_TRUE(w->complete_pending_content(tags[1], ContentResult{"text/html", testing::bytes_of("two"), 200}));
            EXPECT_TRUE(w->complete_pending_content(tags[0], ContentResult{"text/html", testing::bytes_of("one"), 200}));
        }
        while (finished < 2) co_await p2p::testing::sleep_for(5ms);
        std::set<std::string> bodies;
        for (const auto& r : results) {
            EXPECT_EQ(r.outcome, FetchResult::Outcome::answered);
            bodies.insert(text_of(r.content.data));
        }
        EXPECT_EQ(bodies, (std::set<std::string>{"one", "two"}));
    }));
}

TEST(SiteFetch, UnresolvedInvalidAndTimedOut) {
    TestNode node;
    const FetchLimits quick{3, 1ms, 50ms};
    EXPECT_TRUE(p2p::testing::run_task([&](Executor) -> Task<void> {
        FetchResult r = co_await fetch_site_file(node.state.web, "nobody", "index.html", quick);
        EXPECT_EQ(r.outcome, FetchResult::Outcome::not_resolved);
        auto commands = node.take_commands();
        EXPECT_EQ(commands.size(), 1u);
        auto* get = commands.empty() ? nullptr : std::get_if<core::command::GetRecord>(&commands[0]);
        EXPECT_TRUE(get);
        if (get) {
            const auto key = core::NameRecord::dht_key("nobody");
            EXPECT_EQ(get->key, p2p::Bytes(key.begin(), key.end()));
        }
        {
            auto w = co_await node.state.web->write();
            w->resolved_names["bad"] = "not a peer id";
            w->resolved_names["bob"] = make_peer().to_base58();
        }
        r = co_await fetch_site_file(node.state.web, "bad", "index.html", quick);
        EXPECT_EQ(r.outcome, FetchResult::Outcome::invalid_peer_id);
        r = co_await fetch_site_file(node.state.web, "bob", "index.html", quick);
        EXPECT_EQ(r.outcome, FetchResult::Outcome::timed_out);
        auto rd = co_await node.state.web->read();
        EXPECT_TRUE(rd->pending_content.empty());
    }));
    // A name known already sends no lookup; the browse answer is the page.
    EXPECT_TRUE(p2p::testing::run_task([&](Executor) -> Task<void> {
        (void)node.take_commands();
        HtmlAnswer a = co_await handle_browse("Bob.orvi/", node.state.web, quick);
        EXPECT_EQ(a.status, 504);
        EXPECT_EQ(a.body, browse_timed_out_page("bob"));
        auto commands = node.take_commands();
        EXPECT_EQ(commands.size(), 1u);
        EXPECT_TRUE(!commands.empty() && std::holds_alternative<core::command::SendDirectMessage>(commands[0]));
        a = co_await handle_browse("bad/x", node.state.web, quick);
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, "<h1>Error: Invalid PeerId</h1>");
        a = co_await handle_browse("Alice.ORVI", node.state.web, quick);
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, browse_not_resolved_page("alice.orvi"));
        std::string response = co_await fetch_orvi_content(node.state.web, "bad", "index.html", quick);
        EXPECT_EQ(response,
                  "HTTP/1.1 500 Error\r\nContent-Type: text/html\r\nContent-Length: 30\r\nConnection: "
                  "close\r\n\r\n<h1>Error: Invalid PeerId</h1>");
    }));
}

// Runs one action given as JSON text.
void act(TestNode& node, std::string_view json) {
    auto value = base::parse_json_members(json);
    ASSERT_TRUE(value) << json;
    EXPECT_TRUE(p2p::testing::run_task([&](Executor) -> Task<void> {
        co_await handle_ws_action(*value, node.state.web);
    }));
}

TEST(WsActions, EachActionSendsItsCommandAndEvents) {
    TestNode node;
    auto client = make_queue<std::string>(kClientQueueCapacity);
    const p2p::PeerId p1 = make_peer();
    const p2p::PeerId p2 = make_peer();
    EXPECT_TRUE(p2p::testing::run_task([&](Executor) -> Task<void> {
        auto w = co_await node.state.web->write();
        w->clients.push_back(client.first);
        w->peers = {p1.to_base58(), node.state.my_peer_id, "junk", p2.to_base58()};
    }));
    bool ended = false;

    // Ignored: no command, no event.
    for (const char* ignored : {R"({"action":"dm","peer_id":"nope","text":"x"})", R"({"action":"dm","text":"x"})",
                                R"({"action":"fly"})", R"({"action":1})", "[1]", R"({"action":"register","name":"alice.orvi"})",
                                R"({"action":"chat"})", R"({"action":"join_room","room":3})"}) {
        act(node, ignored);
        EXPECT_TRUE(node.take_commands().empty()) << ignored;
        EXPECT_FALSE(client.second.try_receive(ended)) << ignored;
    }

    act(node, R"({"action":"dm","peer_id":")" + p1.to_base58() + R"(","text":"hi"})");
    auto commands = node.take_commands();
    ASSERT_EQ(commands.size(), 1u);
    auto& dm = std::get<core::command::SendDirectMessage>(commands[0]);
    EXPECT_EQ(dm.peer, p1);
    EXPECT_EQ(text_of(dm.message.payload), "hi");
    EXPECT_EQ(dm.message.msg_type, "dm");
    EXPECT_EQ(dm.message.from, node.state.my_peer_id);
    EXPECT_EQ(client.second.try_receive(ended),
              R"({"text":"hi","to":")" + p1.to_base58() + R"(","type":"dm_sent"})");

    // A room given as a number is the global room; one message per peer.
    act(node, R"({"action":"chat","text":"yo","room":5})");
    commands = node.take_commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(std::get<core::command::SendDirectMessage>(commands[0]).peer, p1);
    EXPECT_EQ(std::get<core::command::SendDirectMessage>(commands[1]).peer, p2);
    EXPECT_EQ(text_of(std::get<core::command::SendDirectMessage>(commands[0]).message.payload),
              R"({"room":"global","sender":")" + node.state.my_peer_id +
                  R"(","sender_name":null,"text":"yo","type":"room_msg"})");
    EXPECT_FALSE(client.second.try_receive(ended));
    // Marked as seen, so a copy relayed back is not shown again.
    EXPECT_FALSE(node.state.seen_rooms->first_sighting("global", node.state.my_peer_id.substr(0, 12), "yo"));

    act(node, R"({"action":"register","name":"Alice"})");
    commands = node.take_commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto key = core::NameRecord::dht_key("alice");
    EXPECT_EQ(std::get<core::command::PutRecord>(commands[0]).key, p2p::Bytes(key.begin(), key.end()));
    EXPECT_EQ(client.second.try_receive(ended), R"({"name":"alice","type":"name_registered"})");

    act(node, R"({"action":"resolve","name":"Alice.ORVI"})");
    act(node, R"({"action":"msg","name":"ALICE","text":"later"})");
    commands = node.take_commands();
    ASSERT_EQ(commands.size(), 2u);
    for (auto& c : commands) {
        EXPECT_EQ(std::get<core::command::GetRecord>(c).key, p2p::Bytes(key.begin(), key.end()));
    }
    act(node, R"({"action":"join_room","room":"dev"})");
    commands = node.take_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<core::command::Subscribe>(commands[0]).topic, "orvi/chat/room/dev");

    EXPECT_EQ(identity_event("P", std::nullopt), R"({"name":null,"peer_id":"P","type":"identity"})");
    EXPECT_EQ(peer_greeting_event("12D3KooWABCDEFGHIJ"),
              R"({"display":"12D3KooWABCD","peer_id":"12D3KooWABCDEFGHIJ","type":"peer_discovered"})");
}

}  // namespace
}  // namespace orvi::web
