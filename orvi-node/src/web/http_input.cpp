/*
 * Parses and checks pieces of HTTP requests: lower-casing, a single byte range, ETag lists,
 * request paths kept under a root directory, and Host values. Malformed input gets a plain
 * fallback rather than an error. parse_range answers whole, confined_path and host_name answer
 * nullopt, and etag_listed answers false.
 */
#include "orvi-node/src/web/http_input.hpp"

#include <algorithm>

namespace orvi::web {
namespace {

// Returns -1 for a non-hex character, which confined_path treats as a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Only ASCII A–Z change; every other byte, including UTF-8, passes through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

RangeOutcome parse_range(std::string_view value, std::uint64_t size, std::uint64_t& first,
                         std::uint64_t& last) {
    if (!value.starts_with("bytes=")) return RangeOutcome::whole;
    value.remove_prefix(6);
    // A list of several ranges is ignored and the whole body is served.
    if (value.find(',') != std::string_view::npos) return RangeOutcome::whole;  // one range only
    const std::size_t dash = value.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::whole;
    auto number = [](std::string_view t, std::uint64_t& out) {
        // At most 18 digits keeps out * 10 + digit below 10^18, well within uint64, so the value
        // cannot overflow.
        if (t.empty() || t.size() > 18) return false;
        out = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    const std::string_view a = value.substr(0, dash);
    const std::string_view b = value.substr(dash + 1);
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    // Example with size 1000: "bytes=-200" gives 800..999, and "bytes=-5000" gives the whole file
    // as 0..999.
    if (a.empty()) {  // suffix: the last y bytes
        if (!number(b, y)) return RangeOutcome::whole;
        // A suffix of zero bytes, or any suffix of an empty file, selects nothing.
        if (y == 0 || size == 0) return RangeOutcome::unsatisfiable;
        first = y >= size ? 0 : size - y;
        last = size - 1;
        return RangeOutcome::partial;
    }
    if (!number(a, x)) return RangeOutcome::whole;
    if (b.empty()) {
        // An open end such as "bytes=500-" runs to the last byte. With size 0, y becomes 0 and the
        // check below answers unsatisfiable.
        y = size == 0 ? 0 : size - 1;
    } else if (!number(b, y) || y < x) {
        return RangeOutcome::whole;
    }
    // Example with size 1000: "bytes=1000-" is unsatisfiable, and "bytes=900-5000" is clamped to
    // 900..999.
    if (x >= size) return RangeOutcome::unsatisfiable;
    first = x;
    last = std::min(y, size - 1);
    return RangeOutcome::partial;
}

bool etag_listed(std::string_view list, std::string_view etag) {
    // A "*" anywhere in the list matches every tag.
    if (list.find('*') != std::string_view::npos) return true;
    bool found = false;
    for_each_item(list, ',', [&](std::string_view item) {
        item = trim_blanks(item);
        // Dropping "W/" lets a weak tag match the same tag sent strong. The rest is compared byte
        // for byte with etag, quotes included.
        if (item.starts_with("W/")) item.remove_prefix(2);
        found = item == etag;
        return found;
    });
    return found;
}

// Only spaces and tabs are trimmed.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::filesystem::path> confined_path(const std::filesystem::path& root,
                                                   std::string_view request_path, bool decode) {
    std::string text;
    if (decode) {
        for (std::size_t i = 0; i < request_path.size(); ++i) {
            char c = request_path[i];
            if (c == '%') {
                // A "%" needs two more characters, so "a%4" is rejected.
                if (i + 2 >= request_path.size()) return std::nullopt;
                const int hi = hex_value(request_path[i + 1]);
                const int lo = hex_value(request_path[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                // Decoding happens before splitting, so "%2F" becomes a separator and "%2e%2e"
                // becomes a ".." segment that the check below rejects.
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
            text.push_back(c);
        }
    } else {
        text = request_path;
    }
    std::filesystem::path out = root;
    std::size_t pos = 0;
    // The "<=" also visits the text after the last slash; pos becomes size + 1 after it, which
    // ends the loop.
    while (pos <= text.size()) {
        std::size_t slash = text.find('/', pos);
        if (slash == std::string::npos) slash = text.size();
        const std::string_view seg = std::string_view(text).substr(pos, slash - pos);
        pos = slash + 1;
        // Empty segments from "//" or a trailing slash, and "." segments, add nothing.
        if (seg.empty() || seg == ".") continue;
        // Every segment starting with "..", such as "..x", is rejected, as is any segment holding
        // a backslash or a NUL byte.
        if (seg.starts_with("..") || seg.find('\\') != std::string_view::npos ||
            seg.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        out /= std::string(seg);
    }
    return out;
}

std::optional<std::string> host_name(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    // "[::1]:8080" splits into the name "[::1]" and the port "8080". Anything after "]" other than
    // a port is rejected.
    if (name.starts_with('[')) {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        port = rest.empty() ? rest : rest.substr(1);
        name = name.substr(0, close + 1);
    } else if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        port = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    if (name.empty()) return std::nullopt;
    // An empty port, as in "host:", passes this loop.
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // The characters of a DNS name or an IPv4 address; of an IPv6 address
    // within the brackets. Anything else is no name.
    const bool bracketed = name.starts_with('[');
    const std::string_view inner = bracketed ? name.substr(1, name.size() - 2) : name;
    if (inner.empty()) return std::nullopt;
    for (char c : inner) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool ok = bracketed ? (alnum || c == ':' || c == '.')
                                  : (alnum || c == '-' || c == '.' || c == '_' || c == '~' || c == '%');
        if (!ok) return std::nullopt;
    }
    // The name comes back lower-cased without its port, brackets kept.
    return ascii_lower(name);
}

bool is_loopback_host(std::string_view host) {
    const auto name = host_name(host);
    // The lower-cased name is compared, so "LocalHost:3000" and "[::1]:80" both count as loopback.
    return name && (*name == "localhost" || *name == "127.0.0.1" || *name == "[::1]");
}

}  // namespace orvi::web
