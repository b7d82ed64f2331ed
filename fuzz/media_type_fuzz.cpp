// Feeds arbitrary bytes as the content type of another peer's answer to the
// check the proxy writes it through. Besides not crashing, checks what the
// response header relies on: what comes out is the input or the fallback,
// never longer than the bound, holds only printable ASCII and spaces (no CR,
// LF or other control character to end the header line), is itself passed
// unchanged, and starts with a type and a subtype.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvi-core/src/content.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view supplied(reinterpret_cast<const char*>(data), size);
    const std::string_view type = orvi::core::safe_media_type(supplied);
    check(type == supplied || type == "application/octet-stream");
    check(type.size() <= orvi::core::kMaxMediaTypeSize);
    for (const char c : type) check(c >= 0x20 && c <= 0x7E);
    check(orvi::core::safe_media_type(type) == type);
    const std::size_t slash = type.find('/');
    check(slash != std::string_view::npos && slash > 0 && slash + 1 < type.size());
    check(type.find_first_of(" ;") == std::string_view::npos || type.find_first_of(" ;") > slash + 1);
    return 0;
}
