// Reading what a browser sends the local proxy: the request line, the Host
// header, whether the connection may carry a further request, and a CONNECT
// target. Pure functions over the bytes of a connection, so the proxy and
// its tests share them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace orvi {

// Where a request goes, from its first bytes: what the proxy does after its
// one read.
struct ProxyRequest {
    enum class Kind { none, connect_orvi, connect, orvi, http };
    Kind kind = Kind::none;
    std::string target;  // CONNECT target
    std::string host;    // plain HTTP host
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

// Splits a CONNECT target "host:port" (or "[v6]:port"); the port is "443"
// when missing.
std::pair<std::string, std::string> split_target(std::string_view target);

}  // namespace orvi
