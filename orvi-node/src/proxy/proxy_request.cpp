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

}  // namespace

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

ProxyRequest classify_proxy_request(const std::string& request) {
    ProxyRequest r;
    std::string_view first_line = std::string_view(request).substr(0, request.find('\n'));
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
            if (end == std::string::npos) end = request.size();
            std::string_view line = std::string_view(request).substr(pos, end - pos);
            pos = end + 1;
            if (line.size() >= 5) {
                std::string head(line.substr(0, 5));
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (head == "host:") {
                    const std::string_view value = trim(line.substr(line.find(':') + 1));
                    host = std::string(value.substr(0, value.find(':')));
                    break;
                }
            }
        }
    }
    if (host.ends_with(".orvi")) {
        r.kind = ProxyRequest::Kind::orvi;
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
