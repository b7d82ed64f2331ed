// Answers peers' requests for files of the node's hosted site, and opens
// the site's files for them and for the local web interface alike.
//
// Pure apart from reading the file; call it off the network strand.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/unique_fd.hpp"
#include "orvi-core/src/network/direct_message.hpp"

namespace orvi::core {

struct ContentAnswer {
    std::uint16_t status{};   // as in the encoded response
    std::string clean_path;   // the path as looked up under the site directory
    std::string mime;         // set when the file is served
    std::size_t file_size{};  // bytes of the file served
    p2p::Bytes encoded;       // the DirectMessageResponse as sent
};

// Opens what `path` names inside `site_dir` for reading (without blocking,
// so a FIFO cannot hold the reader), with every component of the path, and
// of each symbolic link met on the way, resolved inside the directory: a
// link that leads out (through "..", or absolute, even one pointing back
// in), and ".." above the top, are refused, so a link placed in the site
// cannot hand a peer /etc/shadow. Links that stay inside are followed.
// Leading "/" of `path` are ignored; an empty path names the directory
// itself. Nothing (with errno set) when refused or missing. Uses openat2
// with RESOLVE_BENEATH where the kernel has it, the walk below elsewhere.
base::UniqueFd open_in_site(const std::filesystem::path& site_dir, std::string_view path);

// The same, resolved here one component at a time: each opened with
// O_NOFOLLOW below the one before, each link read and its target walked in
// its place, at most 40 links. What open_in_site falls back to where
// openat2 is missing (kernels before 5.6) or refused (some sandboxes).
base::UniqueFd open_in_site_by_walk(const std::filesystem::path& site_dir, std::string_view path);

// The answer to a request for `requested_path` (already decoded from the
// request payload). Leading "/" are dropped and an empty path means
// "index.html"; a path holding ".." anywhere is refused with 403; a path
// that cannot be opened inside the site (see open_in_site) or read as a
// file gets 404. A file whose answer would exceed
// what a requester reads (kMaxResponseBytes) gets 413 instead of an answer
// that could only fail on the way. The file is read in chunks, each encoded
// while it is in cache, so it is never held whole besides its encoding.
ContentAnswer serve_content(const std::filesystem::path& site_dir, std::string_view requested_path);

}  // namespace orvi::core
