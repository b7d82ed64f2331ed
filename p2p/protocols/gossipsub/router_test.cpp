/*
 * Exercises the gossipsub Router only through its public calls, with no network or clock. Each
 * test builds a Fixture, which gives the router a fixed seed and a set of fresh peers already
 * subscribed to topic "t", then clears what that setup queued. A test moves time by advancing
 * `now` and calling heartbeat, feeds RPCs with handle_rpc, and checks the RPCs it queued with
 * take() and the events it raised with messages_events or take_events. Defaults from Config (D =
 * 2, D_low = 1, D_high = 4, D_out = 1) decide most of the counts expected below.
 */
#include "p2p/protocols/gossipsub/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p::gossipsub {
namespace {

using namespace std::chrono_literals;

// A fresh Ed25519 key on every call, so peers never collide.
PeerId new_peer() { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); }

// Copies the characters into Bytes, without a terminator.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// With `on` false the RPC is an unsubscribe for `topic`.
Rpc subscribe_rpc(const std::string& topic, bool on = true) {
    Rpc r;
    r.subscriptions.push_back(SubOpts{on, topic});
    return r;
}

Rpc control_rpc(ControlMessage c) {
    Rpc r;
    r.control = std::move(c);
    return r;
}

// A router with `n` peers subscribed to "t"; peers[i] is outbound for the
// first `outbound` of them.
struct Fixture {
    // Time starts well past the clock's zero, and tests only ever add to this field.
    TimePoint now = TimePoint() + 1000h;
    PeerId self = new_peer();
    Router router;
    std::vector<PeerId> peers;

    // Seed 42 makes the router's random peer choices repeat from run to run. Peers with index
    // below `outbound` are marked as dialled by us.
    explicit Fixture(std::size_t n, std::size_t outbound = 0, Config c = {})
        : router(std::move(c), self, 42) {
        for (std::size_t i = 0; i < n; ++i) {
            peers.push_back(new_peer());
            router.add_peer(peers.back(), i < outbound);
            router.handle_rpc(peers.back(), subscribe_rpc("t"), now);
        }
        // Drops the subscription frames add_peer queued and the Subscribed events, so each test
        // sees only what it causes itself.
        router.take_outbound();
        router.take_events();
    }

    // The RPCs queued for `p` since the last take, merged.
    std::map<PeerId, Rpc> take() {
        std::map<PeerId, Rpc> out;
        for (auto& [p, r] : router.take_outbound()) {
            auto& m = out[p];
            for (auto& s : r.subscriptions) m.subscriptions.push_back(s);
            for (auto& msg : r.publish) m.publish.push_back(msg);
            if (r.control) {
                if (!m.control) m.control.emplace();
                for (auto& x : r.control->ihave) m.control->ihave.push_back(x);
                for (auto& x : r.control->iwant) m.control->iwant.push_back(x);
                for (auto& x : r.control->graft) m.control->graft.push_back(x);
                for (auto& x : r.control->prune) m.control->prune.push_back(x);
            }
        }
        return out;
    }

    // Counts only Message events. Subscribed and Unsubscribed ones are dropped, and since the
    // events are taken, the next call starts again at zero.
    std::size_t messages_events() {
        std::size_t n = 0;
        for (auto& e : router.take_events()) n += std::holds_alternative<event::Message>(e);
        return n;
    }
};

// Carries only topic and data: no author, sequence number or signature.
Message unsigned_message(const std::string& data, const std::string& topic = "t") {
    Message m;
    m.topic = topic;
    m.data = b(data);
    return m;
}

TEST(GossipsubRouter, JoinGraftsDPeersAndHeartbeatKeepsMeshWithinBounds) {
    // 10 peers, of which peers[0..5] are outbound and peers[6..9] are inbound.
    Fixture f(10, 6);
    ASSERT_TRUE(f.router.subscribe("t", f.now));
    EXPECT_FALSE(f.router.subscribe("t", f.now));
    EXPECT_EQ(f.router.mesh_peers("t").size(), 2u);
    auto out = f.take();
    // Everyone hears the subscription; mesh members get a GRAFT.
    EXPECT_EQ(out.size(), 10u);
    std::size_t grafts = 0;
    for (auto& [p, r] : out) {
        EXPECT_EQ(r.subscriptions.size(), 1u);
        if (r.control) grafts += r.control->graft.size();
    }
    EXPECT_EQ(grafts, 2u);

    // Every peer grafts us: outbound ones are accepted even past D_high,
    // inbound ones are refused there.
    for (const auto& p : f.peers) {
        ControlMessage c;
        c.graft.push_back(ControlGraft{"t"});
        f.router.handle_rpc(p, control_rpc(c), f.now);
    }
    const auto mesh = f.router.mesh_peers("t");
    // The mesh already holds 2. All 6 outbound grafts are taken, and inbound ones only while the
    // mesh is below D_high = 4. So the size is 6 when both first members were outbound, and up to
    // 8 when both were inbound.
    EXPECT_GE(mesh.size(), 6u);
    EXPECT_LE(mesh.size(), 8u);
    // An inbound peer that was refused must have been put in backoff.
    for (std::size_t i = 6; i < 10; ++i) {
        const bool in = std::find(mesh.begin(), mesh.end(), f.peers[i]) != mesh.end();
        if (!in) {
            EXPECT_TRUE(f.router.in_backoff("t", f.peers[i], f.now));
        }
    }
    // The heartbeat prunes back to D, keeping at least D_out outbound.
    f.now += 5s;
    f.router.heartbeat(f.now);
    const auto after = f.router.mesh_peers("t");
    // Back to D = 2 from as many as 8.
    EXPECT_EQ(after.size(), 2u);
    const auto outbound = std::count_if(after.begin(), after.end(), [&](const PeerId& p) {
        return std::find(f.peers.begin(), f.peers.begin() + 6, p) != f.peers.begin() + 6;
    });
    EXPECT_GE(outbound, 1);
    std::size_t prunes = 0;
    for (auto& [p, r] : f.take()) {
        if (!r.control) continue;
        for (auto& pr : r.control->prune) {
            ++prunes;
            // prune_backoff of 60 s, sent as whole seconds.
            EXPECT_EQ(pr.backoff, 60u);
        }
    }
    // Only a lower bound, since refused grafts also queued PRUNEs in the earlier take.
    EXPECT_GE(prunes, mesh.size() - 2);  // and the refused inbound grafts

    // A pruned peer that grafts again within its backoff is refused again.
    PeerId pruned = *std::find_if(mesh.begin(), mesh.end(), [&](const PeerId& p) {
        return std::find(after.begin(), after.end(), p) == after.end();
    });
    EXPECT_TRUE(f.router.in_backoff("t", pruned, f.now));
    ControlMessage c;
    c.graft.push_back(ControlGraft{"t"});
    // 10 s later is still inside the 60 s backoff.
    f.router.handle_rpc(pruned, control_rpc(c), f.now + 10s);
    auto again = f.take();
    ASSERT_TRUE(again[pruned].control);
    EXPECT_EQ(again[pruned].control->prune.size(), 1u);
    EXPECT_EQ(f.router.mesh_peers("t").size(), 2u);
}

TEST(GossipsubRouter, MeshRefillsBelowDLowAndRespectsBackoff) {
    // 3 peers and D = 2, so one peer stays outside the mesh.
    Fixture f(3);
    f.router.subscribe("t", f.now);
    auto mesh = f.router.mesh_peers("t");
    ASSERT_EQ(mesh.size(), 2u);
    // Both mesh peers prune us, one with an absurd backoff.
    ControlMessage huge;
    ControlPrune p1;
    p1.topic = "t";
    // Far past max_backoff; the router must cut it to one hour.
    p1.backoff = UINT64_MAX;
    huge.prune.push_back(p1);
    f.router.handle_rpc(mesh[0], control_rpc(huge), f.now);
    ControlMessage plain;
    // With no backoff given, prune_backoff (60 s) applies.
    plain.prune.push_back(ControlPrune{"t", {}, std::nullopt});
    f.router.handle_rpc(mesh[1], control_rpc(plain), f.now);
    EXPECT_TRUE(f.router.mesh_peers("t").empty());
    f.take();
    // The heartbeat grafts the one peer not backing off.
    f.now += 5s;
    // An empty mesh is below D_low = 1; only the third peer is free to graft.
    f.router.heartbeat(f.now);
    auto refilled = f.router.mesh_peers("t");
    ASSERT_EQ(refilled.size(), 1u);
    EXPECT_NE(refilled[0], mesh[0]);
    EXPECT_NE(refilled[0], mesh[1]);
    // Past the default backoff (60 s and a heartbeat) mesh[1] is eligible
    // again; mesh[0] stays out for its capped backoff of an hour.
    for (int i = 0; i < 14; ++i) {
        f.now += 5s;
        f.router.heartbeat(f.now);
    }
    EXPECT_FALSE(f.router.in_backoff("t", mesh[1], f.now));
    EXPECT_TRUE(f.router.in_backoff("t", mesh[0], f.now));
    // One hour and a second after the PRUNE, the capped backoff has run out.
    EXPECT_FALSE(f.router.in_backoff("t", mesh[0], f.now + 1h + 1s));
}

TEST(GossipsubRouter, GraftAndPruneForUnknownTopicsAreIgnored) {
    Fixture f(2);
    ControlMessage c;
    // 1000 unknown topics must raise no frame and no backoff entry.
    for (int i = 0; i < 1000; ++i) {
        c.graft.push_back(ControlGraft{"unknown-" + std::to_string(i)});
        c.prune.push_back(ControlPrune{"unknown-" + std::to_string(i), {}, 5});
    }
    f.router.handle_rpc(f.peers[0], control_rpc(c), f.now);
    EXPECT_TRUE(f.take().empty());
    EXPECT_FALSE(f.router.in_backoff("unknown-1", f.peers[0], f.now));
}

TEST(GossipsubRouter, SeenCacheDeliversOnceAndForwardsOnce) {
    // 4 peers with D = 2, so the source may or may not be in the mesh.
    Fixture f(4);
    f.router.subscribe("t", f.now);
    f.take();
    const auto mesh = f.router.mesh_peers("t");
    const PeerId from = f.peers[3];
    Rpc r;
    r.publish.push_back(unsigned_message("x"));
    f.router.handle_rpc(from, r, f.now);
    f.router.handle_rpc(f.peers[2], r, f.now);
    // Three copies from two peers give one event.
    f.router.handle_rpc(from, r, f.now);
    EXPECT_EQ(f.messages_events(), 1u);
    std::size_t forwarded = 0;
    for (auto& [p, rpc] : f.take()) {
        EXPECT_NE(p, from);
        EXPECT_TRUE(std::find(mesh.begin(), mesh.end(), p) != mesh.end());
        forwarded += rpc.publish.size();
    }
    // Each mesh peer but the source gets exactly one copy: 2 copies if the source is outside the
    // mesh, 1 if it is inside.
    EXPECT_EQ(forwarded, mesh.size() - (std::find(mesh.begin(), mesh.end(), from) != mesh.end()));
    // After the seen time the same id is new again.
    f.now += 61s;
    f.router.heartbeat(f.now);
    f.router.handle_rpc(from, r, f.now);
    EXPECT_EQ(f.messages_events(), 1u);
    // Messages of topics we are not in are neither delivered nor forwarded.
    Rpc other;
    other.publish.push_back(unsigned_message("y", "elsewhere"));
    f.take();
    f.router.handle_rpc(from, other, f.now);
    EXPECT_EQ(f.messages_events(), 0u);
    EXPECT_TRUE(f.take().empty());
}

TEST(GossipsubRouter, ForgedCopyDoesNotSuppressTheRealMessage) {
    // The forged copy keeps author and sequence number, so it has the real message's id. Because
    // its signature fails, it must not enter the seen cache, or the real one would be dropped as a
    // duplicate.
    Fixture f(2);
    f.router.subscribe("t", f.now);
    auto key = Ed25519Keypair::generate();
    const PeerId author = PeerId::from_public_key(key.public_key());
    const Message real = make_signed_message(key, author, "t", b("real"), 9);
    Message forged = real;
    forged.data = b("forged");
    Rpc bad, good;
    bad.publish.push_back(forged);
    good.publish.push_back(real);
    f.router.handle_rpc(f.peers[0], bad, f.now);
    EXPECT_EQ(f.messages_events(), 0u);
    f.router.handle_rpc(f.peers[1], good, f.now);
    auto events = f.router.take_events();
    ASSERT_EQ(events.size(), 1u);
    const auto& m = std::get<event::Message>(events[0]);
    EXPECT_EQ(m.message.data, b("real"));
    EXPECT_EQ(m.author, author);
    EXPECT_EQ(m.propagation_source, f.peers[1]);
    // Signed ids here are the author's base58 followed by the decimal sequence number.
    EXPECT_EQ(m.id, author.to_base58() + "9");
}

TEST(GossipsubRouter, IHaveIsBoundedPerHeartbeat) {
    Config c;
    // Caps ids asked of one peer per heartbeat at 100.
    c.max_ihave_length = 100;
    Fixture f(2, 0, c);
    f.router.subscribe("t", f.now);
    f.take();
    auto ihave = [&](int first, int n) {
        ControlMessage cm;
        ControlIHave h;
        h.topic = "t";
        for (int i = first; i < first + n; ++i) h.message_ids.push_back(b("id" + std::to_string(i)));
        cm.ihave.push_back(h);
        return control_rpc(cm);
    };
    auto asked = [&](const PeerId& p) {
        std::size_t n = 0;
        for (auto& [q, r] : f.take()) {
            if (q == p && r.control) {
                for (auto& w : r.control->iwant) n += w.message_ids.size();
            }
        }
        return n;
    };
    // 80 ids, then 80 more: only 100 are asked for this heartbeat.
    f.router.handle_rpc(f.peers[0], ihave(0, 80), f.now);
    EXPECT_EQ(asked(f.peers[0]), 80u);
    f.router.handle_rpc(f.peers[0], ihave(80, 80), f.now);
    // 80 + 80 = 160 offered, but only 100 − 80 = 20 remain in this heartbeat's quota.
    EXPECT_EQ(asked(f.peers[0]), 20u);
    // Ids already asked for are not asked of another peer within the
    // follow-up time.
    f.router.handle_rpc(f.peers[1], ihave(0, 50), f.now);
    // ids 0..49 are pending from peers[0] and still within the 3 s follow-up time.
    EXPECT_EQ(asked(f.peers[1]), 0u);
    // Past ten IHAVE messages in a heartbeat the rest are ignored.
    f.now += 5s;
    // The heartbeat resets the per-heartbeat counters.
    f.router.heartbeat(f.now);
    // 12 IHAVEs of 5 new ids each; only the first max_ihave_messages = 10 are read, so 50 ids.
    for (int i = 0; i < 12; ++i) f.router.handle_rpc(f.peers[1], ihave(1000 + 5 * i, 5), f.now);
    EXPECT_EQ(asked(f.peers[1]), 50u);
    // IHAVE for a topic we are not in is ignored.
    f.now += 5s;
    f.router.heartbeat(f.now);
    ControlMessage cm;
    cm.ihave.push_back(ControlIHave{"other", {b("zz")}});
    f.router.handle_rpc(f.peers[1], control_rpc(cm), f.now);
    EXPECT_EQ(asked(f.peers[1]), 0u);
    // Pending ids stay under max_pending_iwant after all of the above.
    EXPECT_LE(f.router.pending_iwant_size(), c.max_pending_iwant);
}

TEST(GossipsubRouter, IWantIsAnsweredAtMostGossipRetransmissionTimes) {
    Fixture f(2);
    f.router.subscribe("t", f.now);
    auto id = f.router.publish(unsigned_message("m"), f.now);
    ASSERT_TRUE(id);
    f.take();
    ControlMessage c;
    // The unknown id is not in the cache and is simply skipped.
    c.iwant.push_back(ControlIWant{{Bytes(id->begin(), id->end()), b("unknown")}});
    std::size_t sent = 0;
    for (int i = 0; i < 5; ++i) {
        f.router.handle_rpc(f.peers[0], control_rpc(c), f.now);
        for (auto& [p, r] : f.take()) sent += r.publish.size();
    }
    // Five identical requests, but gossip_retransmission = 3 caps the resends to one peer.
    EXPECT_EQ(sent, 3u);
}

TEST(GossipsubRouter, PublishFloodsAllTopicPeersOrFails) {
    Fixture f(6);
    f.router.subscribe("t", f.now);
    f.take();
    auto id = f.router.publish(unsigned_message("hello"), f.now);
    ASSERT_TRUE(id);
    auto out = f.take();
    // flood_publish is on by default, so all 6 topic peers get the message.
    EXPECT_EQ(out.size(), 6u);  // every subscribed peer, not only the mesh
    // Nobody on the topic.
    auto none = f.router.publish(unsigned_message("x", "empty-topic"), f.now);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no peers subscribed to the topic");
    // Too large for one frame.
    auto big = f.router.publish(unsigned_message(std::string(kMaxTransmitSize, 'x')), f.now);
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().message().find("too large"), std::string::npos);
    // The same message again is a duplicate.
    EXPECT_FALSE(f.router.publish(unsigned_message("hello"), f.now));
}

TEST(GossipsubRouter, FanoutWithoutFloodPublishExpires) {
    Config c;
    // With flooding off and no subscription, publish goes only to a fanout of D peers.
    c.flood_publish = false;
    Fixture f(5, 0, c);
    ASSERT_TRUE(f.router.publish(unsigned_message("a"), f.now));
    EXPECT_EQ(f.router.fanout_peers("t").size(), 2u);
    EXPECT_EQ(f.take().size(), 2u);
    // 30 s after publishing is within fanout_ttl of 60 s, so the fanout stays.
    f.now += 30s;
    f.router.heartbeat(f.now);
    EXPECT_EQ(f.router.fanout_peers("t").size(), 2u);
    // 61 s in all since the last publish, past fanout_ttl.
    f.now += 31s;
    f.router.heartbeat(f.now);
    EXPECT_TRUE(f.router.fanout_peers("t").empty());
}

TEST(GossipsubRouter, GossipGoesToNonMeshPeersAndCacheShifts) {
    // 20 peers and D = 2 leave 18 peers outside the mesh for gossip.
    Fixture f(20);
    f.router.subscribe("t", f.now);
    ASSERT_TRUE(f.router.publish(unsigned_message("g"), f.now));
    f.take();
    const auto mesh = f.router.mesh_peers("t");
    f.now += 5s;
    f.router.heartbeat(f.now);
    std::size_t ihave_peers = 0;
    for (auto& [p, r] : f.take()) {
        if (!r.control || r.control->ihave.empty()) continue;
        EXPECT_TRUE(std::find(mesh.begin(), mesh.end(), p) == mesh.end());
        ++ihave_peers;
    }
    // max(D_lazy = 6, 0.25 * 18) peers.
    EXPECT_EQ(ihave_peers, 6u);
    // After mcache_gossip heartbeats no more gossip; after mcache_len the
    // message leaves the cache.
    for (int i = 0; i < 5; ++i) {
        f.now += 5s;
        f.router.heartbeat(f.now);
    }
    EXPECT_EQ(f.router.mcache_size(), 0u);
}

TEST(GossipsubRouter, PeerStateIsBoundedAndRemovedWithThePeer) {
    Fixture f(1);
    Rpc many;
    // 1000 subscriptions, but only max_topics_per_peer (256) are kept.
    for (int i = 0; i < 1000; ++i) many.subscriptions.push_back(SubOpts{true, "topic-" + std::to_string(i)});
    f.router.handle_rpc(f.peers[0], many, f.now);
    EXPECT_EQ(f.router.topics_of(f.peers[0]).size(), f.router.config().max_topics_per_peer);
    f.router.subscribe("t", f.now);
    // Only one peer exists, so the mesh is below D but not empty.
    EXPECT_EQ(f.router.mesh_peers("t").size(), 1u);
    // Unsubscribing takes the peer out of our mesh.
    f.router.handle_rpc(f.peers[0], subscribe_rpc("t", false), f.now);
    EXPECT_TRUE(f.router.mesh_peers("t").empty());
    // Removing the peer clears its other topics too, such as "topic-1".
    f.router.remove_peer(f.peers[0]);
    EXPECT_TRUE(f.router.topics_of(f.peers[0]).empty());
    EXPECT_TRUE(f.router.topic_peers("topic-1").empty());
    // RPCs from unknown peers are ignored.
    f.router.handle_rpc(new_peer(), subscribe_rpc("t"), f.now);
    EXPECT_TRUE(f.router.topic_peers("t").empty());
}

TEST(GossipsubRouter, SeenCacheHasAHardBound) {
    Config c;
    c.max_seen_messages = 100;
    Fixture f(1, 0, c);
    f.router.subscribe("t", f.now);
    // 1000 distinct messages; the oldest seen ids are dropped to hold 100.
    for (int i = 0; i < 1000; ++i) {
        Rpc r;
        r.publish.push_back(unsigned_message("m" + std::to_string(i)));
        f.router.handle_rpc(f.peers[0], r, f.now);
    }
    EXPECT_LE(f.router.seen_size(), 100u);
    EXPECT_LE(f.router.mcache_bytes(), c.max_mcache_bytes);
}

TEST(GossipsubRouter, ConfigValidation) {
    EXPECT_TRUE(Config{}.validate());
    Config bad;
    // D_low = 3 is above D = 2.
    bad.mesh_n_low = 3;  // above D
    EXPECT_FALSE(bad.validate());
    bad = Config{};
    // 2 × 2 = 4 > D = 2, while D_out ≤ D_low still holds.
    bad.mesh_outbound_min = 2;  // 2 * D_out > D
    bad.mesh_n_low = 2;
    EXPECT_FALSE(bad.validate());
    bad = Config{};
    // history_gossip = 6 exceeds history_length = 5.
    bad.history_gossip = 6;
    EXPECT_FALSE(bad.validate());
}

}  // namespace
}  // namespace p2p::gossipsub
