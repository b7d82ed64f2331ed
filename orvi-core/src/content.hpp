// Content types of served site files, shared by the peer-facing content
// service and the local web interface so a page looks the same on both, and
// the check of a content type another peer supplies.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvi::core {

struct ContentResponse {
    // The MIME type for a path, chosen by its (case-sensitive) ending;
    // "application/octet-stream" when no known ending matches.
    static std::string_view mime_for_path(std::string_view path);
};

// The longest content type taken from a peer.
inline constexpr std::size_t kMaxMediaTypeSize = 256;

// The content type to write into a response header for `supplied`, a type
// another peer's answer named: `supplied` itself when it is a media type
// (type "/" subtype, each a token, then any "; name=value" parameters whose
// value is a token or a quoted string, with spaces only around the ";" and
// at most kMaxMediaTypeSize bytes), else "application/octet-stream". So no
// CR, LF or other control character of a peer reaches a header line, where
// it would add headers (Set-Cookie) or a second response.
std::string_view safe_media_type(std::string_view supplied);

}  // namespace orvi::core
