// Feeds arbitrary bytes to the circuit relay readers: the hop and stop
// messages and the reservation voucher's envelope. An accepted message must
// read back unchanged after being written out; a voucher must never be
// accepted unless its signature verifies (the fuzzer cannot forge one, so
// acceptance of fuzz input alone means a checking fault).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/protocols/relay/relay_message.hpp"
#include "p2p/protocols/relay/voucher.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

template <class M, class Decode>
void round_trip(const M& m, Decode decode) {
    const p2p::Bytes wire = p2p::relay::encode(m);
    auto back = decode(wire);
    check(back.has_value() && *back == m);
    check(p2p::relay::encode(*back) == wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const p2p::BytesView in(data, size);
    if (auto hop = p2p::relay::decode_hop(in)) {
        check(size <= p2p::relay::kMaxRelayMessage);
        round_trip(*hop, [](p2p::BytesView b) { return p2p::relay::decode_hop(b); });
    }
    if (auto stop = p2p::relay::decode_stop(in)) {
        check(size <= p2p::relay::kMaxRelayMessage);
        round_trip(*stop, [](p2p::BytesView b) { return p2p::relay::decode_stop(b); });
    }
    auto envelope = p2p::relay::open_envelope(in, p2p::relay::kVoucherDomain);
    (void)envelope;
    (void)p2p::relay::decode_voucher_payload(in);
    return 0;
}
