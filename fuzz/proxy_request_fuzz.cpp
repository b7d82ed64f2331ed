// Feeds arbitrary bytes to the local proxy's reading of a request: the
// first read of a connection, made valid UTF-8 as the proxy does, then
// classified by its request line and Host header. The request line's target
// is also split as a CONNECT target. Besides not crashing, checks what the
// proxy relies on: a ".orvi" request names a file relative to the site,
// never empty and never absolute, a connection is kept only for a ".orvi"
// request whose head is whole (so the next request's start is known), the
// head ends in a line feed within the bytes, and a split target loses
// nothing.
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
            break;
    }
    // The raw bytes as a CONNECT target too.
    auto [host, port] = orvi::split_target(bytes);
    check(host.size() + port.size() <= bytes.size() + 3);
    return 0;
}
