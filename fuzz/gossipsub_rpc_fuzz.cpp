// Feeds arbitrary bytes to the GossipSub RPC reader. An accepted RPC must
// keep within every bound, read back unchanged after being written out,
// split into frames that read back too, and be safe to hand to message
// validation and to a router.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/src/utf8.hpp"
#include "p2p/protocols/gossipsub/router.hpp"

namespace {

namespace gs = p2p::gossipsub;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_bounds(const gs::Rpc& rpc) {
    check(rpc.subscriptions.size() <= gs::kMaxSubscriptions);
    check(rpc.publish.size() <= gs::kMaxMessages);
    for (const auto& s : rpc.subscriptions) {
        if (s.topic) check(s.topic->size() <= gs::kMaxTopicSize && base::is_valid_utf8(*s.topic));
    }
    for (const auto& m : rpc.publish) check(m.topic.size() <= gs::kMaxTopicSize && base::is_valid_utf8(m.topic));
    if (!rpc.control) return;
    const auto& c = *rpc.control;
    check(c.entries() <= gs::kMaxControlEntries);
    for (const auto& h : c.ihave) {
        check(h.message_ids.size() <= gs::kMaxIdsPerEntry);
        for (const auto& id : h.message_ids) check(id.size() <= gs::kMaxMessageIdSize);
    }
    for (const auto& w : c.iwant) check(w.message_ids.size() <= gs::kMaxIdsPerEntry);
    for (const auto& p : c.prune) check(p.peers.size() <= gs::kMaxPrunePeers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rpc = gs::decode_rpc(p2p::BytesView(data, size));
    if (!rpc) return 0;
    check(size <= gs::kMaxTransmitSize);
    check_bounds(*rpc);

    // Re-encoding drops unknown fields, repeats and non-minimal varints and
    // merges control fields, so it never grows.
    const p2p::Bytes wire = gs::encode(*rpc);
    check(wire.size() <= size);
    auto back = gs::decode_rpc(wire);
    check(back.has_value() && *back == *rpc);
    check(gs::encode(*back) == wire);

    for (const auto& frame : gs::split_rpc(*rpc, 1024)) {
        check(frame.size() <= 1024);
        check(gs::decode_rpc(frame).has_value());
    }
    for (const auto& m : rpc->publish) {
        (void)gs::validate_message(m);
        (void)gs::message_id(m);
    }

    // A router that knows the sender and is in a few topics.
    static const p2p::PeerId local = p2p::PeerId::from_public_key(p2p::Ed25519PublicKey{1});
    static const p2p::PeerId remote = p2p::PeerId::from_public_key(p2p::Ed25519PublicKey{2});
    gs::Router router(gs::Config{}, local, 1);
    router.add_peer(remote, false);
    const auto now = gs::TimePoint() + std::chrono::hours(1);
    router.subscribe("t", now);
    router.subscribe("orvi/chat/room/global", now);
    router.handle_rpc(remote, std::move(*rpc), now);
    router.heartbeat(now + std::chrono::seconds(5));
    (void)router.take_outbound();
    (void)router.take_events();
    return 0;
}
