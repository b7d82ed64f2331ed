// Feeds arbitrary bytes to the Kademlia message reader. An accepted message
// must keep within every bound, read back unchanged after being written out,
// and its peer ids and addresses must be safe to hand to their readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/src/utf8.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/kad_message.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_peers(const std::vector<p2p::KadPeer>& peers) {
    check(peers.size() <= p2p::kMaxKadPeers);
    for (const auto& p : peers) {
        check(p.id.size() <= p2p::kMaxKadPeerIdSize);
        check(p.addrs.size() <= p2p::kMaxKadPeerAddrs);
        check(static_cast<int>(p.connection) >= 0 && static_cast<int>(p.connection) <= 3);
        (void)p2p::PeerId::from_bytes(p.id);
        for (const auto& a : p.addrs) {
            check(a.size() <= p2p::kMaxKadAddrSize);
            (void)p2p::Multiaddr::from_bytes(a);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = p2p::decode_kad(p2p::BytesView(data, size));
    if (!m) return 0;
    check(size <= p2p::kMaxKadMessage);
    check(static_cast<int>(m->type) >= 0 && static_cast<int>(m->type) <= 5);
    if (m->record) check(base::is_valid_utf8(m->record->time_received));
    check_peers(m->closer_peers);
    check_peers(m->provider_peers);

    const p2p::Bytes wire = p2p::encode(*m);
    // Re-encoding drops unknown fields, repeats and non-minimal varints, but
    // may add an absent type (2 bytes) and widen a 5-byte negative cluster
    // level to its 10-byte form; nothing else grows.
    check(wire.size() <= size + 7);
    if (wire.size() > p2p::kMaxKadMessage) return 0;
    auto back = p2p::decode_kad(wire);
    check(back.has_value() && *back == *m);
    check(p2p::encode(*back) == wire);
    return 0;
}
