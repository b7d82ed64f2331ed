// Feeds arbitrary bytes to the DNS message reader that mDNS discovery uses
// on every multicast packet. An accepted message must keep within the
// reader's bounds, be writable again, read back the same after a second
// trip, and be safe to hand to the discovery code that reads answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/discovery/mdns/dns_message.hpp"
#include "p2p/discovery/mdns/mdns.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const p2p::PeerId& local_peer() {
    static const p2p::PeerId id = p2p::PeerId::from_public_key(p2p::Ed25519Keypair::generate().public_key());
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace p2p::mdns;
    const DecodeLimits limits;
    auto message = decode_message(p2p::BytesView(data, size), limits);
    if (!message) return 0;

    check(message->questions.size() <= limits.max_questions);
    const std::size_t records = message->answers.size() + message->authorities.size() + message->additionals.size();
    check(records <= limits.max_records);
    std::size_t strings = 0;
    for (const auto* section : {&message->answers, &message->authorities, &message->additionals}) {
        for (const auto& r : *section) {
            strings += r.strings.size();
            for (const auto& s : r.strings) check(s.size() <= 255);
            check(r.address.empty() || r.address.size() == 4 || r.address.size() == 16);
            check(r.ttl <= 0x7fffffffu);
        }
    }
    check(strings <= limits.max_txt_strings);

    // Whatever was read can be written, and the written form is stable.
    auto written = encode_message(*message);
    check(written.has_value());
    auto again = decode_message(*written, limits);
    check(again.has_value());
    auto rewritten = encode_message(*again);
    check(rewritten.has_value());
    auto third = decode_message(*rewritten, limits);
    check(third.has_value() && *third == *again);

    for (const auto& f : read_response(*message, local_peer())) {
        check(f.entry.peer != local_peer());
        check(f.entry.address.tcp_target().has_value());
        check(!f.entry.address.peer_id().has_value());
    }
    (void)asks_for_peers(*message, "fuzz");
    return 0;
}
