// Reading what a browser sends the local proxy: the request line, the Host
// header, whether the connection may carry a further request, a CONNECT
// target, and the head a plain HTTP request is relayed upstream with. Pure
// functions over the bytes of a connection, so the proxy and its tests
// share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orvi {

// Where a request goes, from its first bytes: what the proxy does after its
// one read. The host comes from an absolute-form target ("http://host/...",
// the scheme in any case) when the request line has one, whatever a Host
// header says (RFC 9112, 3.2.2); from the first Host header otherwise.
struct ProxyRequest {
    enum class Kind { none, connect_orvi, connect, orvi, http };
    Kind kind = Kind::none;
    std::string target;  // CONNECT target
    std::string host;    // plain HTTP host; empty when it is missing or malformed
    std::string port;    // plain HTTP port: the one named, else "80"; empty with the host
    std::string name;    // ".orvi" name, lower case without the suffix
    std::string file;    // ".orvi" file path
    // The client will read a further answer on this connection: a GET whose
    // head arrived whole, HTTP/1.1 without "Connection: close" or HTTP/1.0
    // with "Connection: keep-alive", and no body (no Content-Length but 0,
    // no Transfer-Encoding). Only then is it safe to know where the next
    // request starts.
    bool keep_alive = false;
};
// Classifies the first request in `bytes`: its head alone once that has
// arrived whole, all of `bytes` before.
ProxyRequest classify_proxy_request(const std::string& bytes);

// Where the head of the first request in `bytes` ends (just past the empty
// line after its headers; a line may end in CRLF or LF alone), or npos while
// that line has not arrived.
std::size_t request_head_end(std::string_view bytes);

// What the relay sends upstream for a plain HTTP request, from its whole
// head: the request line with its target in origin form, one Host header
// naming the authority the request goes to (as ProxyRequest finds it, so
// the server sees the host that was connected to), the client's other
// headers as they came except its connection options, and
// "Connection: close": a relayed exchange is the connection's last, so no
// further request of the client can reach this server by mistake.
struct UpstreamRequest {
    // When not empty, the answer the client gets instead: "400 Bad Request"
    // for a head that names no host or port the relay can use, has a header
    // line it cannot read or Content-Length values that are not one number;
    // "411 Length Required" for a body sent in chunks, whose end the relay
    // would have to find.
    std::string_view refusal;
    std::string host;
    std::string port;
    std::string head;
    std::uint64_t body_length = 0;  // bytes of body after the head (its Content-Length)
};
UpstreamRequest upstream_request(std::string_view head);

// Splits a CONNECT target "host:port" (or "[v6]:port"); the port is "443"
// when missing.
std::pair<std::string, std::string> split_target(std::string_view target);

}  // namespace orvi
