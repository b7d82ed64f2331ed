// Feeds arbitrary bytes to the AutoNAT message reader, and an accepted dial
// request to the dial-back policy. An accepted message must read back
// unchanged after being written out; the policy must only ever pick
// addresses on the IP the request came from, at most max_addrs of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/core/keys.hpp"
#include "p2p/protocols/autonat/autonat_message.hpp"
#include "p2p/protocols/autonat/server_policy.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace p2p;
    auto m = autonat::decode_message(BytesView(data, size));
    if (!m) return 0;
    check(size <= autonat::kMaxMessage);

    const Bytes wire = autonat::encode(*m);
    // Re-encoding drops unknown fields and repeated optionals, so it never grows.
    check(wire.size() <= size);
    auto back = autonat::decode_message(wire);
    check(back.has_value() && *back == *m);

    if (m->dial && m->dial->peer) {
        static const PeerId requester =
            PeerId::from_public_key(Ed25519Keypair::generate().public_key());
        static const Multiaddr observed = *Multiaddr::parse("/ip4/198.51.100.7/tcp/50000");
        static const std::vector<Multiaddr> local{*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")};
        autonat::Dial dial = *m->dial;
        dial.peer->id.reset();
        autonat::ServerPolicy policy;
        const auto d = policy.decide(requester, observed, dial, local,
                                     std::chrono::steady_clock::time_point{});
        check(d.addrs.size() <= policy.config().max_addrs);
        for (const auto& a : d.addrs) {
            const auto parts = a.components();
            // The same host may be written as an IPv4-mapped IPv6 address.
            const bool same_ip =
                (parts[0].code == multiaddr_code::ip4 && parts[0].text == "198.51.100.7") ||
                (parts[0].code == multiaddr_code::ip6 && parts[0].text == "::ffff:198.51.100.7");
            check(parts.size() == 2 && same_ip && parts[1].code == multiaddr_code::tcp);
        }
    }
    return 0;
}
