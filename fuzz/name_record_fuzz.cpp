// Name records arrive from any peer through the hash table. Decoding must
// never crash, and whatever decodes must encode and decode back to itself,
// with the second encoding identical to the first.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "orvi-core/src/names.hpp"

using orvi::core::NameRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same bytes as a user-typed name: lower-casing must cope with
    // anything, UTF-8 or not.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)NameRecord::is_valid_name(text);

    auto record = NameRecord::from_bytes({data, size});
    if (!record) return 0;

    (void)NameRecord::dht_key(record->name);
    auto encoded = NameRecord::to_bytes(*record);
    if (!encoded) std::abort();
    auto decoded = NameRecord::from_bytes(*encoded);
    if (!decoded || !(*decoded == *record)) std::abort();
    auto again = NameRecord::to_bytes(*decoded);
    if (!again || *again != *encoded) std::abort();
    return 0;
}
