// Feeds arbitrary bytes to the web server's readings of a request: the
// static path (percent-decoded or not), the Host check, a Range
// header against a file size and an If-None-Match list. The first byte
// picks which; the rest is the header value or path. Besides not crashing,
// checks that a confined path never leaves its root and that a range is
// always inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "orvi-node/src/web/http_input.hpp"

namespace {

using namespace orvi::web;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_confined(std::string_view input, bool decode) {
    const std::filesystem::path root = "/srv/site";
    auto path = confined_path(root, input, decode);
    if (!path) return;
    // Every part below the root is a plain name.
    auto it = path->begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++it) {
        check(it != path->end() && *it == *r);
    }
    for (; it != path->end(); ++it) {
        const std::string part = it->string();
        check(!part.empty() && part != "." && !part.starts_with(".."));
        check(part.find('/') == std::string::npos && part.find('\\') == std::string::npos);
        check(part.find('\0') == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0:
            check_confined(input, true);
            break;
        case 1:
            check_confined(input, false);
            break;
        case 2: {
            // A Host value: its name has no port left, is in lower case and
            // holds nothing a name cannot.
            if (auto name = host_name(input)) {
                check(!name->empty() && ascii_lower(*name) == *name);
                if (!name->starts_with('[')) check(name->find(':') == std::string::npos);
                check(name->find_first_of("/@?#\\ \t\r\n") == std::string::npos);
            }
            if (is_loopback_host(input)) check(host_name(input).has_value());
            break;
        }
        case 3: {
            // Eight bytes of file size, then the Range value.
            if (input.size() < 8) break;
            std::uint64_t file_size = 0;
            std::memcpy(&file_size, input.data(), 8);
            std::uint64_t first = 0, last = 0;
            if (parse_range(input.substr(8), file_size, first, last) == RangeOutcome::partial) {
                check(first <= last && last < file_size);
            }
            break;
        }
        case 4: {
            // If-None-Match list, line feed, our ETag.
            const std::size_t nl = input.find('\n');
            const std::string_view list = input.substr(0, nl);
            const std::string_view etag = nl == std::string_view::npos ? "\"0-0\"" : input.substr(nl + 1);
            (void)etag_listed(list, etag);
            break;
        }
    }
    return 0;
}
