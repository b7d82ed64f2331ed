// Decodes arbitrary bytes as both direct-message records. Any input must give
// a value or an error, never a crash; a decoded value must encode to bytes
// that decode to the same value, and that encoding must be stable.
#include <cstddef>
#include <cstdint>

#include "orvi-core/src/network/direct_message.hpp"

namespace {

template <class T, class Decode>
void check_round_trip(const T& value, Decode decode) {
    const p2p::Bytes encoded = orvi::core::encode(value);
    auto again = decode(p2p::BytesView(encoded));
    if (!again || !(*again == value)) __builtin_trap();
    if (orvi::core::encode(*again) != encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const p2p::BytesView in(data, size);
    if (auto m = orvi::core::decode_direct_message(in)) {
        check_round_trip(*m, orvi::core::decode_direct_message);
    }
    if (auto r = orvi::core::decode_direct_message_response(in)) {
        check_round_trip(*r, orvi::core::decode_direct_message_response);
    }
    return 0;
}
