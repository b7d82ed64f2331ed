// Checks and readings of what a browser puts in an HTTP request: the path,
// the Host and Origin headers, Range and If-None-Match. Pure functions, so
// the server, its tests and the fuzz targets share them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::web {

// A request path confined to `root`: percent-decoded (when `decode`), split
// into segments, empty and "." segments dropped. Nothing when a segment
// starts with "..", holds a backslash or a NUL, or an escape is malformed.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& root,
                                                   std::string_view request_path, bool decode);

// Calls `fn` with each item of `text` between the `separator`s, in order,
// empty ones included, until it returns true.
template <class Fn>
void for_each_item(std::string_view text, char separator, Fn fn) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find(separator, pos);
        if (end == std::string_view::npos) end = text.size();
        if (fn(text.substr(pos, end - pos))) return;
        pos = end + 1;
    }
}

// `s` without the spaces and tabs around it.
std::string_view trim_blanks(std::string_view s);

// `s` with ASCII letters in lower case (header names and host names are
// compared so; other bytes are kept).
std::string ascii_lower(std::string_view s);

// The name in a Host header value, lower case, without the port: "example",
// "10.0.0.1" or "[2001:db8::1]" (IPv6 in brackets). Nothing when the value
// is not a name with an optional port (other characters, an IPv6 address
// without brackets, a port that is not digits).
std::optional<std::string> host_name(std::string_view host);

// True when the Host header value names the loopback interface (localhost,
// 127.0.0.1 or [::1], with or without a port).
bool is_loopback_host(std::string_view host);

// A byte range of a file of `size` bytes, from a Range header value: one
// range "bytes=a-b", "bytes=a-" or "bytes=-n". Anything else is the whole
// file; on `partial`, first..last (inclusive) lie within the file.
enum class RangeOutcome { whole, partial, unsatisfiable };
RangeOutcome parse_range(std::string_view value, std::uint64_t size, std::uint64_t& first,
                         std::uint64_t& last);

// True when an If-None-Match list names `etag` (weak or strong) or is "*".
bool etag_listed(std::string_view list, std::string_view etag);

}  // namespace orvi::web
