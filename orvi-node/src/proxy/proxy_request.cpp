#include "orvi-node/src/proxy/proxy_request.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "orvi-core/src/names.hpp"
#include "orvi-node/src/text.hpp"

namespace orvi {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII comparison without regard to case, as header names and the
// connection options are compared.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_absolute_http(std::string_view target) {
    return target.size() >= 7 && equal_ignoring_case(target.substr(0, 7), "http://");
}

std::string_view strip_http_prefixes(std::string_view s) {
    while (is_absolute_http(s)) s.remove_prefix(7);
    return s;
}

// The words of a request line: method, target, version and any more.
std::vector<std::string_view> request_line_words(std::string_view request) {
    std::string_view first_line = request.substr(0, request.find('\n'));
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < first_line.size()) {
        while (i < first_line.size() && is_space(first_line[i])) ++i;
        const std::size_t start = i;
        while (i < first_line.size() && !is_space(first_line[i])) ++i;
        if (i > start) parts.push_back(first_line.substr(start, i - start));
    }
    return parts;
}

// The value of the first Host header of `request`, trimmed.
std::string_view host_header(std::string_view request) {
    std::size_t pos = 0;
    while (pos < request.size()) {
        std::size_t end = request.find('\n', pos);
        if (end == std::string_view::npos) end = request.size();
        const std::string_view line = request.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() >= 5 && equal_ignoring_case(line.substr(0, 5), "host:")) return trim(line.substr(5));
    }
    return {};
}

// Where a request with `target` goes: the authority of an absolute-form
// target, whatever the Host header says, else the Host header's value; and
// the path in origin form.
struct Destination {
    std::string_view authority;
    std::string path;
};
Destination destination(std::string_view request, std::string_view target) {
    if (!is_absolute_http(target)) return {host_header(request), std::string(target)};
    const std::string_view rest = strip_http_prefixes(target);
    const std::size_t end = rest.find_first_of("/?");
    if (end == std::string_view::npos) return {rest, "/"};
    std::string path(rest.substr(end));
    if (path.starts_with('?')) path.insert(0, "/");
    return {rest.substr(0, end), std::move(path)};
}

// Characters of a host name or IPv4 address in a URL (RFC 3986 reg-name,
// without percent-encoding, which names no host the resolver knows).
bool is_host_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_ipv6_char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// Host and port of a URL authority ("host", "host:port", "[v6]:port"); the
// port is `default_port` when missing or empty. Nothing when the host is
// empty or holds characters no host has (user information, white space,
// control characters), or the port is not a number from 1 to 65535.
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view authority,
                                                                   std::string_view default_port) {
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), is_ipv6_char)) return std::nullopt;
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return std::nullopt;
    }
    if (port.empty()) return std::pair{std::string(host), std::string(default_port)};
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535 ||
        !std::isdigit(static_cast<unsigned char>(port.front()))) {
        return std::nullopt;
    }
    return std::pair{std::string(host), std::to_string(value)};
}

// A Content-Length value: decimal digits only, no larger than 2^64 - 1.
std::optional<std::uint64_t> content_length(std::string_view value) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
        !std::isdigit(static_cast<unsigned char>(value.front()))) {
        return std::nullopt;
    }
    return n;
}

// Whether a comma-separated header value lists `option`.
bool lists_option(std::string_view value, std::string_view option) {
    for (;;) {
        const std::size_t comma = value.find(',');
        if (equal_ignoring_case(trim(value.substr(0, comma)), option)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

// Whether the client of the complete request `head` (request line and
// headers) reads a further answer on the same connection.
bool keeps_alive(std::string_view head, std::string_view method, std::string_view version) {
    if (method != "GET") return false;  // a HEAD answer has no body; other methods may carry one
    bool close = false;
    bool keep = false;
    std::size_t pos = head.find('\n') + 1;  // past the request line
    while (pos < head.size()) {
        std::size_t end = head.find('\n', pos);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (equal_ignoring_case(name, "connection")) {
            close = close || lists_option(value, "close");
            keep = keep || lists_option(value, "keep-alive");
        } else if (equal_ignoring_case(name, "content-length")) {
            if (value != "0") return false;  // a body, which the proxy does not read
        } else if (equal_ignoring_case(name, "transfer-encoding")) {
            return false;
        }
    }
    if (version == "HTTP/1.1") return !close;
    if (version == "HTTP/1.0") return keep && !close;
    return false;
}

}  // namespace

std::size_t request_head_end(std::string_view bytes) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) return std::string_view::npos;
        std::string_view line = bytes.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() && pos > 0) return end + 1;
        pos = end + 1;
    }
}

std::pair<std::string, std::string> split_target(std::string_view target) {
    if (target.starts_with('[')) {
        const std::size_t close = target.find(']');
        if (close != std::string_view::npos) {
            std::string host(target.substr(1, close - 1));
            std::string_view rest = target.substr(close + 1);
            if (rest.starts_with(':')) return {host, std::string(rest.substr(1))};
            return {host, "443"};
        }
    }
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return {std::string(target), "443"};
    return {std::string(target.substr(0, colon)), std::string(target.substr(colon + 1))};
}

ProxyRequest classify_proxy_request(const std::string& whole) {
    ProxyRequest r;
    // Only the first request counts when more follow it.
    const std::size_t head_end = request_head_end(whole);
    const std::string_view request = std::string_view(whole).substr(0, head_end);
    const std::vector<std::string_view> parts = request_line_words(request);
    if (parts.size() < 3) return r;
    const std::string_view method = parts[0];
    const std::string_view target = parts[1];
    if (method == "CONNECT") {
        r.kind = target.find(".orvi") != std::string_view::npos ? ProxyRequest::Kind::connect_orvi
                                                                 : ProxyRequest::Kind::connect;
        r.target = std::string(target);
        return r;
    }
    Destination to = destination(request, target);
    const std::string_view host = to.authority.substr(0, to.authority.find(':'));
    if (host.ends_with(".orvi")) {
        r.kind = ProxyRequest::Kind::orvi;
        r.keep_alive = head_end != std::string_view::npos && keeps_alive(request, method, parts[2]);
        r.name = core::lowercase(remove_all(host, ".orvi"));
        // "/", "//" and the like all name the site's root.
        std::string_view path = to.path;
        while (path.starts_with('/')) path.remove_prefix(1);
        r.file = path.empty() ? std::string("index.html") : std::string(path);
        return r;
    }
    r.kind = ProxyRequest::Kind::http;
    if (auto host_port = split_authority(to.authority, "80")) std::tie(r.host, r.port) = std::move(*host_port);
    return r;
}

UpstreamRequest upstream_request(std::string_view head) {
    UpstreamRequest u;
    u.refusal = "400 Bad Request";
    const std::vector<std::string_view> parts = request_line_words(head);
    if (parts.size() != 3) return u;
    Destination to = destination(head, parts[1]);
    auto host_port = split_authority(to.authority, "80");
    if (!host_port) return u;
    std::tie(u.host, u.port) = std::move(*host_port);
    u.head = fmt::format("{} {} {}\r\nHost: {}\r\n", parts[0], to.path, parts[2], to.authority);
    std::optional<std::uint64_t> length;
    std::size_t pos = head.find('\n') + 1;  // past the request line
    while (pos < head.size()) {
        std::size_t end = head.find('\n', pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;  // the end of the head
        // A line folded onto the one before, one without a field name, or
        // a CR or NUL inside a line (which some servers take for a line's
        // end) would be read differently by the server than here.
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() ||
            std::any_of(name.begin(), name.end(), [](char c) { return c < 0x21 || c > 0x7E; }) ||
            line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
            return u;
        }
        const std::string_view value = trim(line.substr(colon + 1));
        if (equal_ignoring_case(name, "transfer-encoding")) {
            u.refusal = "411 Length Required";
            return u;
        }
        if (equal_ignoring_case(name, "content-length")) {
            const auto n = content_length(value);
            if (!n || (length && *length != *n)) return u;
            length = n;
        }
        if (equal_ignoring_case(name, "host") || equal_ignoring_case(name, "connection") ||
            equal_ignoring_case(name, "proxy-connection") || equal_ignoring_case(name, "keep-alive")) {
            continue;
        }
        u.head.append(line);
        u.head.append("\r\n");
    }
    u.head.append("Connection: close\r\n\r\n");
    u.body_length = length.value_or(0);
    u.refusal = {};
    return u;
}

}  // namespace orvi
