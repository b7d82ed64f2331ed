// Content types of served site files, shared by the peer-facing content
// service and the local web interface so a page looks the same on both.
#pragma once

#include <string_view>

namespace orvi::core {

struct ContentResponse {
    // The MIME type for a path, chosen by its (case-sensitive) ending;
    // "application/octet-stream" when no known ending matches.
    static std::string_view mime_for_path(std::string_view path);
};

}  // namespace orvi::core
