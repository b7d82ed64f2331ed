#include "orvi-node/src/proxy/proxy_request.hpp"

#include <cctype>
#include <vector>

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

std::string_view strip_http_prefixes(std::string_view s) {
    while (s.starts_with("http://")) s.remove_prefix(7);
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
    if (parts.size() < 3) return r;
    const std::string_view method = parts[0];
    const std::string_view target = parts[1];
    if (method == "CONNECT") {
        r.kind = target.find(".orvi") != std::string_view::npos ? ProxyRequest::Kind::connect_orvi
                                                                 : ProxyRequest::Kind::connect;
        r.target = std::string(target);
        return r;
    }
    std::string host;
    if (target.starts_with("http://")) {
        std::string_view rest = strip_http_prefixes(target);
        rest = rest.substr(0, rest.find('/'));
        host = std::string(rest.substr(0, rest.find(':')));
    } else {
        std::size_t pos = 0;
        while (pos < request.size()) {
            std::size_t end = request.find('\n', pos);
            if (end == std::string_view::npos) end = request.size();
            std::string_view line = request.substr(pos, end - pos);
            pos = end + 1;
            if (line.size() >= 5) {
                if (equal_ignoring_case(line.substr(0, 5), "host:")) {
                    const std::string_view value = trim(line.substr(line.find(':') + 1));
                    host = std::string(value.substr(0, value.find(':')));
                    break;
                }
            }
        }
    }
    if (host.ends_with(".orvi")) {
        r.kind = ProxyRequest::Kind::orvi;
        r.keep_alive = head_end != std::string_view::npos && keeps_alive(request, method, parts[2]);
        r.name = core::lowercase(remove_all(host, ".orvi"));
        std::string_view path = target;
        if (target.starts_with("http://")) {
            const std::string_view rest = strip_http_prefixes(target);
            const std::size_t slash = rest.find('/');
            path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        }
        // "/", "//" and the like all name the site's root.
        while (path.starts_with('/')) path.remove_prefix(1);
        r.file = path.empty() ? std::string("index.html") : std::string(path);
        return r;
    }
    r.kind = ProxyRequest::Kind::http;
    r.host = std::move(host);
    return r;
}

}  // namespace orvi
