// Feeds arbitrary bytes to the Identify message reader. An accepted message
// must read back unchanged after being written out, its strings must be
// UTF-8, and its listen addresses must be safe to hand to the multiaddr
// reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/src/utf8.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/protocols/identify/identify_message.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = p2p::decode_identify(p2p::BytesView(data, size));
    if (!m) return 0;
    check(size <= p2p::kMaxIdentifyMessage);
    for (const auto& p : m->protocols) check(base::is_valid_utf8(p));
    if (m->agent_version) check(base::is_valid_utf8(*m->agent_version));
    if (m->protocol_version) check(base::is_valid_utf8(*m->protocol_version));

    const p2p::Bytes wire = p2p::encode(*m);
    // Re-encoding drops unknown fields and repeated optionals, so it never grows.
    check(wire.size() <= size);
    auto back = p2p::decode_identify(wire);
    check(back.has_value() && *back == *m);
    check(p2p::encode(*back) == wire);

    for (const auto& a : m->listen_addrs) (void)p2p::Multiaddr::from_bytes(a);
    if (m->observed_addr) (void)p2p::Multiaddr::from_bytes(*m->observed_addr);
    return 0;
}
