// Feeds arbitrary bytes to both multiaddr readers: as a binary address and
// as text. Whatever is accepted must survive the trip through the other form
// unchanged, and every accessor must work on it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/core/multiaddr.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Properties of any accepted address.
void check_address(const p2p::Multiaddr& a) {
    const std::string text = a.to_string();
    auto reparsed = p2p::Multiaddr::parse(text);
    check(reparsed.has_value() && *reparsed == a && reparsed->to_string() == text);
    auto reread = p2p::Multiaddr::from_bytes(a.bytes());
    check(reread.has_value() && *reread == a);

    std::size_t total = 0;
    for (const auto& c : a.components()) total += c.value.size();
    check(total <= a.bytes().size());

    const auto id = a.peer_id();
    const p2p::Multiaddr bare = a.without_peer_id();
    check(!bare.peer_id() || id.has_value());
    if (id) {
        check(a.with_peer_id(*id) == a);
        check(bare.bytes().size() < a.bytes().size());
    } else {
        check(bare == a);
    }
    if (!bare.empty()) check(p2p::Multiaddr::from_bytes(bare.bytes()).has_value());
    if (const auto t = a.tcp_target()) check(!t->host.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const p2p::BytesView bytes(data, size);
    if (auto a = p2p::Multiaddr::from_bytes(bytes)) {
        check(a->bytes().size() == size &&
              std::equal(bytes.begin(), bytes.end(), a->bytes().begin()));
        check_address(*a);
    }
    if (auto a = p2p::Multiaddr::parse(p2p::as_chars(bytes))) check_address(*a);
    return 0;
}
