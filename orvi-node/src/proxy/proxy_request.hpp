// Reading what a browser sends the local proxy: the request line, the Host
// header and a CONNECT target. Pure functions over the first bytes of a
// connection, so the proxy and its tests share them.
#pragma once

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
};
ProxyRequest classify_proxy_request(const std::string& request);

// Splits a CONNECT target "host:port" (or "[v6]:port"); the port is "443"
// when missing.
std::pair<std::string, std::string> split_target(std::string_view target);

}  // namespace orvi
