// Where a request through the proxy goes and what the relay sends upstream
// for it: the request line's absolute form wins over the Host header for
// ".orvi" names and other hosts alike, a named port is kept, and the head
// sent on names the host connected to and nothing the server could read
// another way.
#include "orvi-node/src/proxy/proxy_request.hpp"

#include <gtest/gtest.h>

namespace orvi {
namespace {

// Each request is classified on its own, and its expected kind decides which pair of fields is
// checked. A scheme in any letter case still counts as absolute form, and that form wins over the
// Host header; a missing or empty port becomes "80".
TEST(ProxyRequest, TheRequestLineWinsAndItsPortIsKept) {
    using K = ProxyRequest::Kind;
    // One case shape serves both kinds, so the meaning of the last two strings depends on `kind`.
    struct Case {
        std::string request;
        K kind;
        // The host for K::http, or the ".orvi" name for K::orvi, lower case and without the
        // suffix: "bob.orvi" gives "bob".
        std::string host_or_name;
        std::string port_or_file;
    };
    // Rejected hosts still classify as K::http; a failed authority shows only as an empty host and
    // port. For example, both 99999 and 0 are refused as ports, and so are a sign, a letter, user
    // info, an unclosed bracket and a Host value with markup or a lone CR.
    const Case cases[] = {
        // The absolute form wins over the Host header, either way round.
        {"GET http://example.com:8081/ HTTP/1.1\r\nHost: bob.orvi\r\n\r\n", K::http, "example.com", "8081"},
        {"GET http://bob.orvi/a.html HTTP/1.1\r\nHost: example.com\r\n\r\n", K::orvi, "bob", "a.html"},
        {"GET HTTP://example.com/ HTTP/1.1\r\nHost: bob.orvi\r\n\r\n", K::http, "example.com", "80"},
        {"GET Http://bob.orvi/x HTTP/1.1\r\nHost: example.com\r\n\r\n", K::orvi, "bob", "x"},
        // The port of the target, or of the Host header in origin form.
        {"GET http://example.com/ HTTP/1.1\r\n\r\n", K::http, "example.com", "80"},
        {"GET http://example.com:/ HTTP/1.1\r\n\r\n", K::http, "example.com", "80"},
        {"GET http://127.0.0.1:8081 HTTP/1.1\r\n\r\n", K::http, "127.0.0.1", "8081"},
        {"GET http://[::1]:8081/x HTTP/1.1\r\n\r\n", K::http, "::1", "8081"},
        {"GET http://[::1]/x HTTP/1.1\r\n\r\n", K::http, "::1", "80"},
        {"GET /x HTTP/1.1\r\nHost: example.com:8081\r\n\r\n", K::http, "example.com", "8081"},
        {"GET http://example.com?q=1 HTTP/1.1\r\n\r\n", K::http, "example.com", "80"},
        {"GET http://bob.orvi?q=1 HTTP/1.1\r\n\r\n", K::orvi, "bob", "?q=1"},
        // No host the relay could connect to.
        {"GET http://example.com:99999/ HTTP/1.1\r\n\r\n", K::http, "", ""},
        {"GET http://example.com:0/ HTTP/1.1\r\n\r\n", K::http, "", ""},
        {"GET http://example.com:+80/ HTTP/1.1\r\n\r\n", K::http, "", ""},
        {"GET http://example.com:8o/ HTTP/1.1\r\n\r\n", K::http, "", ""},
        {"GET http://user@example.com/ HTTP/1.1\r\n\r\n", K::http, "", ""},
        {"GET http://[::1/ HTTP/1.1\r\n\r\n", K::http, "", ""},
        {"GET http://[::1]x/ HTTP/1.1\r\n\r\n", K::http, "", ""},
        {"GET http:/// HTTP/1.1\r\n\r\n", K::http, "", ""},
        {"GET / HTTP/1.1\r\nHost: <b>x</b>\r\n\r\n", K::http, "", ""},
        {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", K::http, "", ""},
    };
    // Streaming the request into each expectation names the failing case in the test output.
    for (const Case& c : cases) {
        const ProxyRequest r = classify_proxy_request(c.request);
        EXPECT_EQ(r.kind, c.kind) << c.request;
        // Only the pair that belongs to the expected kind is compared; the other pair is left
        // unchecked.
        if (c.kind == K::http) {
            EXPECT_EQ(r.host, c.host_or_name) << c.request;
            EXPECT_EQ(r.port, c.port_or_file) << c.request;
        } else {
            EXPECT_EQ(r.name, c.host_or_name) << c.request;
            EXPECT_EQ(r.file, c.port_or_file) << c.request;
        }
    }
}

// Feeds whole heads to upstream_request. For refused heads only the refusal text matters; for the
// rest, the exact bytes sent upstream and the body length are checked too.
TEST(ProxyRequest, UpstreamHeadNamesTheServerConnectedTo) {
    using namespace std::string_literals;
    struct Case {
        std::string head;
        std::string refusal;
        std::string host;
        std::string port;
        // Exact bytes of the rebuilt head. Lines end in CRLF even when the client used LF alone.
        // Host is rebuilt from the target: the port is written only when it is not 80, and an IPv6
        // address gets its brackets back ("[::1]:8081").
        std::string sent;  // the head sent upstream
        // Content-Length as parsed. Repeated equal values pass (12 and 12 give 12), and
        // 18446744073709551615 is accepted while one more is refused.
        std::uint64_t body_length;
    };
    // The case with an embedded NUL uses the `s` literal suffix, so the std::string keeps the
    // bytes after the NUL instead of stopping at it.
    const Case cases[] = {
        {"GET http://example.com:8081/a?b=1 HTTP/1.1\r\nHost: other.example\r\nAccept: */*\r\n\r\n", "",
         "example.com", "8081", "GET /a?b=1 HTTP/1.1\r\nHost: example.com:8081\r\nAccept: */*\r\nConnection: close\r\n\r\n",
         0},
        // Every Host header goes, and with the connection options.
        {"GET http://example.com HTTP/1.0\nhost: a\nHOST: b\nConnection: keep-alive\nProxy-Connection: "
         "keep-alive\nKeep-Alive: 5\nX-A: 1\n\n",
         "", "example.com", "80", "GET / HTTP/1.0\r\nHost: example.com\r\nX-A: 1\r\nConnection: close\r\n\r\n", 0},
        {"GET /p HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", "", "127.0.0.1", "9",
         "GET /p HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\n\r\n", 0},
        {"GET http://example.com?x HTTP/1.1\r\n\r\n", "", "example.com", "80",
         "GET /?x HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n", 0},
        {"POST http://[::1]:8081/f HTTP/1.1\r\nContent-Length: 12\r\ncontent-length: 12\r\n\r\n", "", "::1",
         "8081", "POST /f HTTP/1.1\r\nHost: [::1]:8081\r\nContent-Length: 12\r\ncontent-length: 12\r\nConnection: close\r\n\r\n",
         12},
        {"PUT http://a.example/ HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", "", "a.example", "80",
         "PUT / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 18446744073709551615\r\nConnection: close\r\n\r\n",
         18446744073709551615u},
        // What the relay cannot pass on as it is.
        {"POST http://a.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "411 Length Required", "", "", "", 0},
        {"POST http://a.example/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         "411 Length Required", "", "", "", 0},
        {"POST http://a.example/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", "400 Bad Request", "",
         "", "", 0},
        {"POST http://a.example/ HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n", "400 Bad Request", "", "", "", 0},
        {"POST http://a.example/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 Bad Request", "", "", "", 0},
        {"POST http://a.example/ HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "400 Bad Request", "",
         "", "", 0},
        {"GET http://a.example/ HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", "400 Bad Request", "", "", "", 0},
        {"GET http://a.example/ HTTP/1.1\r\nX-A : 1\r\n\r\n", "400 Bad Request", "", "", "", 0},
        {"GET http://a.example/ HTTP/1.1\r\nno colon\r\n\r\n", "400 Bad Request", "", "", "", 0},
        {"GET http://a.example/ HTTP/1.1\r\nX-A: 1\rContent-Length: 5\r\n\r\n", "400 Bad Request", "", "", "", 0},
        {"GET http://a.example/ HTTP/1.1\r\nX-A: 1\0b\r\n\r\n"s, "400 Bad Request", "", "", "", 0},
        {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request", "", "", "", 0},
        {"GET / HTTP/1.1\r\nHost: <script>alert(1)</script>\r\n\r\n", "400 Bad Request", "", "", "", 0},
        {"GET http://a.example:http/ HTTP/1.1\r\n\r\n", "400 Bad Request", "", "", "", 0},
        {"GET http://a.example/ HTTP/1.1 extra\r\n\r\n", "400 Bad Request", "", "", "", 0},
    };
    // Each case is run separately, and the head goes into every failure message.
    for (const Case& c : cases) {
        const UpstreamRequest u = upstream_request(c.head);
        EXPECT_EQ(u.refusal, c.refusal) << c.head;
        // Refused cases carry empty placeholders for the remaining fields, so comparing them would
        // prove nothing.
        if (!c.refusal.empty()) continue;
        EXPECT_EQ(u.host, c.host) << c.head;
        EXPECT_EQ(u.port, c.port) << c.head;
        // Compared byte for byte, so header order, the dropped connection options and the trailing
        // "Connection: close" all count.
        EXPECT_EQ(u.head, c.sent) << c.head;
        EXPECT_EQ(u.body_length, c.body_length) << c.head;
    }
}

}  // namespace
}  // namespace orvi
