// Answers peers' requests for files of the node's hosted site.
//
// Pure apart from reading the file; call it off the network strand.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orvi-core/src/network/direct_message.hpp"

namespace orvi::core {

struct ContentAnswer {
    std::uint16_t status{};   // as in the encoded response
    std::string clean_path;   // the path as looked up under the site directory
    std::string mime;         // set when the file is served
    std::size_t file_size{};  // bytes of the file served
    p2p::Bytes encoded;       // the DirectMessageResponse as sent
};

// The answer to a request for `requested_path` (already decoded from the
// request payload). Leading "/" are dropped and an empty path means
// "index.html"; a path holding ".." anywhere is refused with 403; a path
// that cannot be read as a file gets 404. A file whose answer would exceed
// what a requester reads (kMaxResponseBytes) gets 413 instead of an answer
// that could only fail on the way. The file is read in chunks, each encoded
// while it is in cache, so it is never held whole besides its encoding.
ContentAnswer serve_content(const std::filesystem::path& site_dir, std::string_view requested_path);

}  // namespace orvi::core
