// Feeds arbitrary bytes to the local proxy's reading of a request: the
// first read of a connection, made valid UTF-8 as the proxy does, then
// classified by its request line and Host header. The request line's target
// is also split as a CONNECT target. Besides not crashing, checks what the
// proxy relies on: a ".orvi" request names a file relative to the site,
// never empty and never absolute, a connection is kept only for a ".orvi"
// request whose head is whole (so the next request's start is known), the
// head ends in a line feed within the bytes, and a split target loses
// nothing. The head of the request is also rewritten as the relay sends it
// upstream: when it is not refused, it is one head of lines that each end in
// CRLF and hold no other CR or LF, with exactly one Host header, naming a
// host and a port.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/src/utf8.hpp"
#include "orvi-node/src/proxy/proxy_request.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_upstream(std::string_view head) {
    const orvi::UpstreamRequest u = orvi::upstream_request(head);
    if (!u.refusal.empty()) return;
    check(!u.host.empty() && !u.port.empty());
    check(u.head.ends_with("\r\n\r\n") && orvi::request_head_end(u.head) == u.head.size());
    std::size_t hosts = 0;
    std::size_t start = 0;
    while (start < u.head.size()) {
        const std::size_t end = u.head.find("\r\n", start);
        check(end != std::string::npos);
        const std::string_view line = std::string_view(u.head).substr(start, end - start);
        check(line.find_first_of("\r\n") == std::string_view::npos);
        if (line.size() >= 5) {
            std::string name(line.substr(0, 5));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            hosts += name == "host:";
        }
        start = end + 2;
    }
    check(hosts == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string request = base::utf8_lossy(bytes);
    const orvi::ProxyRequest r = orvi::classify_proxy_request(request);
    using Kind = orvi::ProxyRequest::Kind;
    const std::size_t head_end = orvi::request_head_end(request);
    check(head_end == std::string::npos || (head_end <= request.size() && request[head_end - 1] == '\n'));
    check(!r.keep_alive || (r.kind == Kind::orvi && head_end != std::string::npos));
    check(orvi::request_head_end(bytes) == std::string::npos || head_end != std::string::npos);
    switch (r.kind) {
        case Kind::none:
            break;
        case Kind::connect_orvi:
            check(r.target.find(".orvi") != std::string::npos);
            break;
        case Kind::connect: {
            auto [host, port] = orvi::split_target(r.target);
            check(!port.empty() || r.target.ends_with(':'));
            check(host.size() + port.size() <= r.target.size() + 3);
            break;
        }
        case Kind::orvi:
            check(!r.file.empty() && !r.file.starts_with('/'));
            break;
        case Kind::http:
            check(!r.host.ends_with(".orvi"));
            check(r.host.empty() == r.port.empty());
            break;
    }
    if (head_end != std::string::npos) check_upstream(std::string_view(request).substr(0, head_end));
    if (const std::size_t raw_end = orvi::request_head_end(bytes); raw_end != std::string::npos) {
        check_upstream(bytes.substr(0, raw_end));
    }
    // The raw bytes as a CONNECT target too.
    auto [host, port] = orvi::split_target(bytes);
    check(host.size() + port.size() <= bytes.size() + 3);
    return 0;
}
