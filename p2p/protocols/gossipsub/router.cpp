/*
 * Implements GossipSub routing as a state machine without I/O: callers feed peer changes, received
 * RPCs, local subscribe and publish calls and periodic heartbeats, each with the current time, and
 * collect per-peer RPCs with take_outbound and application events with take_events. Each topic has
 * a mesh when joined or a fanout when only published to, while topic_peers_ indexes which peers
 * announced which topics. Accepted ids go into a seen set with expiry, and messages into a
 * byte-bounded cache split into heartbeat windows that feeds IHAVE gossip and IWANT replies.
 * Backoffs per topic and peer gate grafting after prunes.
 */
#include "p2p/protocols/gossipsub/router.hpp"

#include <algorithm>
#include <cmath>

namespace p2p::gossipsub {

base::Result<void> Config::validate() const {
    auto bad = [](const std::string& why) { return base::Error("invalid gossipsub config: " + why); };
    if (protocols.empty()) return bad("no protocol");
    if (!(mesh_outbound_min <= mesh_n_low && mesh_n_low <= mesh_n && mesh_n <= mesh_n_high)) {
        return bad("the mesh degrees must satisfy D_out <= D_low <= D <= D_high");
    }
    // For example, with D = 6, D_out may be at most 3.
    if (2 * mesh_outbound_min > mesh_n) return bad("D_out must be at most D / 2");
    if (history_gossip == 0 || history_gossip > history_length) {
        return bad("mcache_gossip must be between 1 and mcache_len");
    }
    if (heartbeat_interval <= Duration::zero()) return bad("the heartbeat interval must be positive");
    // The negated form also rejects NaN, since every comparison with NaN is false.
    if (!(gossip_factor >= 0.0 && gossip_factor <= 1.0)) return bad("the gossip factor must be in [0, 1]");
    // Room for at least a small message with its headers.
    if (max_transmit_size < 1024 || max_transmit_size > kMaxTransmitSize) {
        return bad("the maximum transmit size must be between 1024 and " +
                   std::to_string(kMaxTransmitSize) + " bytes");
    }
    return {};
}

// Seeding the generator makes peer choices and gossip shuffles reproducible for a given seed.
Router::Router(Config config, PeerId local, std::uint64_t seed)
    : config_(std::move(config)),
      local_(std::move(local)),
      rng_(seed),
      log_(base::log::get("p2p::gossipsub")) {
    // cache() appends to windows_.front(), so one window must exist before the first message.
    windows_.emplace_back();
}

// ---------------------------------------------------------------- peers

void Router::add_peer(const PeerId& peer, bool outbound) {
    // A repeated add only updates the direction; the subscription announcement goes only to a
    // newly added peer.
    auto [it, added] = peers_.try_emplace(peer);
    it->second.outbound = outbound;
    if (!added) return;
    for (const auto& t : subscriptions_) out(peer).subscriptions.push_back(SubOpts{true, t});
}

void Router::remove_peer(const PeerId& peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    // Removes the peer from the reverse index and drops topic entries left with no peers.
    for (const auto& t : it->second.topics) {
        auto tp = topic_peers_.find(t);
        if (tp != topic_peers_.end()) {
            tp->second.erase(peer);
            if (tp->second.empty()) topic_peers_.erase(tp);
        }
    }
    // Empty mesh sets are kept, so the topic stays joined.
    for (auto& [_, m] : mesh_) m.erase(peer);
    for (auto& [_, f] : fanout_) f.erase(peer);
    peers_.erase(it);
    // RPCs still queued for the peer are discarded; its backoff entries stay until expire()
    // removes them.
    outbound_.erase(peer);
}

// ---------------------------------------------------------------- inbound

void Router::handle_rpc(const PeerId& from, Rpc rpc, TimePoint now) {
    auto it = peers_.find(from);
    // RPCs from unknown peers are ignored whole.
    if (it == peers_.end()) return;
    for (const auto& s : rpc.subscriptions) handle_subscription(from, it->second, s);
    for (auto& m : rpc.publish) handle_message(from, std::move(m), now);
    if (!rpc.control) return;
    // handle_message may not drop peers, so `it` stays valid.
    for (const auto& g : rpc.control->graft) handle_graft(from, it->second, g, now);
    for (const auto& p : rpc.control->prune) handle_prune(from, p, now);
    for (const auto& h : rpc.control->ihave) handle_ihave(from, it->second, h, now);
    for (const auto& w : rpc.control->iwant) handle_iwant(from, w);
}

void Router::handle_subscription(const PeerId& from, PeerState& st, const SubOpts& sub) {
    if (!sub.topic) return;
    const std::string& topic = *sub.topic;
    if (sub.subscribe.value_or(false)) {
        // A repeated subscribe is a no-op and emits no event.
        if (st.topics.count(topic)) return;
        // Caps how many topics one peer can make us track; beyond it the subscription is dropped
        // with only a debug log.
        if (st.topics.size() >= config_.max_topics_per_peer) {
            log_->debug("{} subscribes to more than {} topics; ignoring {}", from.to_base58(),
                        config_.max_topics_per_peer, topic);
            return;
        }
        st.topics.insert(topic);
        topic_peers_[topic].insert(from);
        events_.push_back(event::Subscribed{from, topic});
    } else {
        // Unsubscribing from a topic never subscribed to is ignored.
        if (!st.topics.erase(topic)) return;
        auto tp = topic_peers_.find(topic);
        if (tp != topic_peers_.end()) {
            tp->second.erase(from);
            if (tp->second.empty()) topic_peers_.erase(tp);
        }
        // The peer leaves our mesh and fanout for the topic with no PRUNE sent and no backoff set.
        if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(from);
        if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.erase(from);
        events_.push_back(event::Unsubscribed{from, topic});
    }
}

void Router::handle_message(const PeerId& from, Message m, TimePoint now) {
    // Messages of topics we are not in are neither delivered nor forwarded.
    if (!subscriptions_.count(m.topic)) return;
    MessageId id = message_id(m);
    // Checked before validation, so a duplicate of an accepted message costs no signature check.
    if (seen(id)) return;
    // An invalid message is not marked seen: otherwise a forged copy sent
    // first would suppress the real message with the same id.
    if (auto ok = validate_message(m); !ok) {
        log_->debug("dropping a message on '{}' from {}: {}", m.topic, from.to_base58(),
                    ok.error().message());
        return;
    }
    auto author = author_of(m);
    mark_seen(id, now);
    // Clears any outstanding IWANT for the id, so later IHAVEs for it are skipped as seen.
    pending_iwant_.erase(id);
    // Our own messages echoed back are marked seen but neither cached, forwarded nor delivered.
    if (author && *author == local_) return;  // our own, come back
    cache(id, m);
    if (auto mesh = mesh_.find(m.topic); mesh != mesh_.end()) {
        for (const auto& p : mesh->second) {
            // Not sent back to the peer it came from, nor to its author.
            if (p == from || (author && p == *author)) continue;
            send_message(p, m);
        }
    }
    // from is the forwarding peer and author the origin; they differ when the message was relayed.
    events_.push_back(event::Message{from, std::move(id), std::move(m), std::move(author)});
}

void Router::handle_graft(const PeerId& from, PeerState& st, const ControlGraft& g, TimePoint now) {
    if (!g.topic) return;
    // GRAFTs for topics we are not in are ignored rather than answered, so
    // a flood of them costs no replies.
    auto mesh = mesh_.find(*g.topic);
    if (mesh == mesh_.end()) return;
    // A peer already in our mesh: the GRAFT is a no-op.
    if (mesh->second.count(from)) return;
    if (in_backoff(*g.topic, from, now)) {
        // Too early: refuse and restart the backoff.
        set_backoff(*g.topic, from, now + config_.prune_backoff);
        send_prune(from, *g.topic, config_.prune_backoff);
        return;
    }
    // A full mesh refuses inbound peers but still accepts outbound ones, so the mesh can exceed
    // D_high until the next heartbeat trims it.
    if (mesh->second.size() >= config_.mesh_n_high && !st.outbound) {
        set_backoff(*g.topic, from, now + config_.prune_backoff);
        send_prune(from, *g.topic, config_.prune_backoff);
        return;
    }
    mesh->second.insert(from);
}

void Router::handle_prune(const PeerId& from, const ControlPrune& p, TimePoint now) {
    if (!p.topic) return;
    auto mesh = mesh_.find(*p.topic);
    if (mesh == mesh_.end()) return;
    // Erasing an absent peer is harmless, so a PRUNE for any topic we joined still sets a backoff.
    mesh->second.erase(from);
    Duration backoff = config_.prune_backoff;
    if (p.backoff) {
        // Seconds from the wire; cut before converting so nothing overflows.
        const auto max_s = std::chrono::duration_cast<std::chrono::seconds>(config_.max_backoff).count();
        // With max_backoff of one hour max_s is 3600, so a wire value of 10^12 seconds becomes
        // 3600 before it is turned into a Duration.
        const auto s = std::min<std::uint64_t>(*p.backoff, static_cast<std::uint64_t>(max_s));
        backoff = std::chrono::seconds(s);
    }
    // set_backoff keeps the later deadline, so a PRUNE cannot shorten a backoff already in place.
    set_backoff(*p.topic, from, now + backoff);
}

void Router::handle_ihave(const PeerId& from, PeerState& st, const ControlIHave& h, TimePoint now) {
    // Counted before any other check, so the cap limits IHAVE messages per peer per heartbeat,
    // including ones that ask for nothing.
    if (++st.ihave_received > config_.max_ihave_messages) return;
    // Bounds the total ids requested from this peer per heartbeat; both counters reset in
    // heartbeat().
    if (st.ids_asked >= config_.max_ihave_length) return;
    // Only gossip for topics we joined is acted on; fanout topics do not count.
    if (!h.topic || !mesh_.count(*h.topic)) return;
    std::vector<MessageId> want;
    std::set<MessageId> unique;
    for (const auto& raw : h.message_ids) {
        MessageId id(raw.begin(), raw.end());
        // Skips ids already seen, already requested from any peer, or repeated within this IHAVE.
        if (seen(id) || pending_iwant_.count(id) || !unique.insert(id).second) continue;
        want.push_back(std::move(id));
    }
    // Shuffled before truncation, so the ids kept are a random choice rather than the first ones
    // listed.
    std::shuffle(want.begin(), want.end(), rng_);
    // The check above ensures ids_asked < max_ihave_length, so the subtraction cannot underflow; a
    // cap of 5000 with 4990 already asked leaves room for 10.
    want.resize(std::min(want.size(), config_.max_ihave_length - st.ids_asked));
    // Each id asked for is remembered until it arrives or its follow-up time
    // passes; past the bound we stop asking rather than remember more.
    const std::size_t room = config_.max_pending_iwant > pending_iwant_.size()
                                 ? config_.max_pending_iwant - pending_iwant_.size()
                                 : 0;
    // room is zero when pending_iwant_ is at or over its bound, which empties want.
    if (want.size() > room) want.resize(room);
    if (want.empty()) return;
    st.ids_asked += want.size();
    ControlIWant iwant;
    for (auto& id : want) {
        // After this deadline expire() forgets the request and the id can be asked for again.
        pending_iwant_[id] = now + config_.iwant_followup_time;
        iwant.message_ids.emplace_back(id.begin(), id.end());
    }
    control(from).iwant.push_back(std::move(iwant));
}

void Router::handle_iwant(const PeerId& from, const ControlIWant& w) {
    for (const auto& raw : w.message_ids) {
        // Only cached messages are served; unknown or evicted ids are skipped silently.
        auto it = mcache_.find(MessageId(raw.begin(), raw.end()));
        if (it == mcache_.end()) continue;
        auto& count = it->second.sent_on_iwant[from];
        // Caps retransmissions of one message to one peer in answer to IWANT; the counts live in
        // the cache entry and vanish with it.
        if (count >= config_.gossip_retransmission) continue;
        ++count;
        send_message(from, it->second.message);
    }
}

// ---------------------------------------------------------------- local

bool Router::subscribe(const std::string& topic, TimePoint now) {
    // Returns false and changes nothing when already subscribed.
    if (!subscriptions_.insert(topic).second) return false;
    for (const auto& [p, _] : peers_) out(p).subscriptions.push_back(SubOpts{true, topic});
    // Join: fanout peers first, then other peers of the topic, up to D,
    // leaving out peers we are backing off from.
    auto& mesh = mesh_[topic];
    // Fanout peers are tried first; any that do not fit or are in backoff are dropped, and the
    // fanout set is discarded either way.
    if (auto f = fanout_.find(topic); f != fanout_.end()) {
        for (const auto& p : f->second) {
            if (mesh.size() >= config_.mesh_n) break;
            if (!in_backoff(topic, p, now)) mesh.insert(p);
        }
        fanout_.erase(f);
    }
    // The topic is joined now, so its fanout publish time no longer matters.
    fanout_last_publish_.erase(topic);
    if (mesh.size() < config_.mesh_n) {
        // Fills the remaining slots with random topic peers that are neither in the mesh nor in
        // backoff.
        for (const auto& p : candidates(topic, mesh, now)) {
            if (mesh.size() >= config_.mesh_n) break;
            mesh.insert(p);
        }
    }
    // Every mesh member, including ones taken over from fanout, gets a GRAFT.
    for (const auto& p : mesh) send_graft(p, topic);
    return true;
}

bool Router::unsubscribe(const std::string& topic, TimePoint now) {
    if (!subscriptions_.erase(topic)) return false;
    for (const auto& [p, _] : peers_) out(p).subscriptions.push_back(SubOpts{false, topic});
    if (auto m = mesh_.find(topic); m != mesh_.end()) {
        for (const auto& p : m->second) {
            // The backoff is recorded on our side too, so a resubscribe soon after does not
            // regraft these peers.
            set_backoff(topic, p, now + config_.unsubscribe_backoff);
            send_prune(p, topic, config_.unsubscribe_backoff);
        }
        // With the mesh entry gone, handle_graft and handle_ihave ignore the topic.
        mesh_.erase(m);
    }
    return true;
}

base::Result<MessageId> Router::publish(Message message, TimePoint now) {
    // Encodes a one-message RPC only to measure it against max_transmit_size.
    Rpc probe;
    probe.publish.push_back(message);
    const std::size_t size = encode(probe).size();
    if (size > config_.max_transmit_size) {
        return base::Error("message too large: " + std::to_string(size) +
                           " bytes encoded, the limit is " +
                           std::to_string(config_.max_transmit_size));
    }
    MessageId id = message_id(message);
    // A message whose id is already seen, sent or received, is refused; with origin ids that means
    // a reused seqno from the same author.
    if (seen(id)) return base::Error("duplicate message: " + id);

    std::set<PeerId> to;
    const std::string& topic = message.topic;
    const bool joined = subscriptions_.count(topic) > 0;
    // Flood publish targets every known subscriber of the topic, joined or not.
    if (config_.flood_publish) {
        if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) to = tp->second;
    }
    if (joined) {
        if (auto m = mesh_.find(topic); m != mesh_.end()) to.insert(m->second.begin(), m->second.end());
    } else if (!config_.flood_publish) {
        auto& fanout = fanout_[topic];
        if (fanout.empty()) {
            for (const auto& p : candidates(topic, fanout, now)) {
                if (fanout.size() >= config_.mesh_n) break;
                fanout.insert(p);
            }
        }
        fanout_last_publish_[topic] = now;
        to.insert(fanout.begin(), fanout.end());
        // An empty fanout is not kept, so the next publish tries to pick peers again.
        if (fanout.empty()) {
            fanout_.erase(topic);
            fanout_last_publish_.erase(topic);
        }
    }
    // Nothing is marked seen or cached when there is nobody to send to, so the same message can be
    // published again later.
    if (to.empty()) return base::Error("no peers subscribed to the topic");

    // Marked seen so copies echoed back by peers are dropped in handle_message.
    mark_seen(id, now);
    cache(id, message);
    for (const auto& p : to) send_message(p, message);
    return id;
}

// ---------------------------------------------------------------- heartbeat

void Router::heartbeat(TimePoint now) {
    // The per-heartbeat IHAVE budgets of every peer reset first.
    for (auto& [_, st] : peers_) {
        st.ihave_received = 0;
        st.ids_asked = 0;
    }
    // Expiry runs before mesh maintenance, so backoffs that ended no longer exclude candidates.
    expire(now);
    for (auto& [topic, mesh] : mesh_) maintain_mesh(topic, mesh, now);

    for (auto it = fanout_.begin(); it != fanout_.end();) {
        auto last = fanout_last_publish_.find(it->first);
        // With fanout_ttl of 60 s and a last publish at t = 0, the entry goes at the first
        // heartbeat with now at or after 60 s.
        if (last == fanout_last_publish_.end() || last->second + config_.fanout_ttl <= now) {
            if (last != fanout_last_publish_.end()) fanout_last_publish_.erase(last);
            it = fanout_.erase(it);
            continue;
        }
        // Peers that left the topic are already gone (handle_subscription).
        if (it->second.size() < config_.mesh_n) {
            for (const auto& p : candidates(it->first, it->second, now)) {
                if (it->second.size() >= config_.mesh_n) break;
                it->second.insert(p);
            }
        }
        ++it;
    }
    // Gossip runs before the shift, so the window filled since the last heartbeat is among those
    // gossiped.
    emit_gossip(now);
    shift_mcache();
}

void Router::maintain_mesh(const std::string& topic, std::set<PeerId>& mesh, TimePoint now) {
    // Below D_low, grafts up to D rather than D_low: with D_low 4, D 6 and 3 members, up to 3
    // peers are grafted.
    if (mesh.size() < config_.mesh_n_low) {
        for (const auto& p : candidates(topic, mesh, now)) {
            if (mesh.size() >= config_.mesh_n) break;
            mesh.insert(p);
            send_graft(p, topic);
        }
    }
    // With D_high 12, D 6, D_out 2 and 13 members, the first 2 outbound peers in shuffled order
    // are kept, then 4 more from the rest, and the other 7 are pruned with a backoff.
    if (mesh.size() > config_.mesh_n_high) {
        // Keep D peers at random, at least D_out of them outbound.
        std::vector<PeerId> all(mesh.begin(), mesh.end());
        std::shuffle(all.begin(), all.end(), rng_);
        auto is_out = [&](const PeerId& p) {
            auto st = peers_.find(p);
            return st != peers_.end() && st->second.outbound;
        };
        std::vector<PeerId> keep, rest;
        for (auto& p : all) {
            if (keep.size() < config_.mesh_outbound_min && is_out(p)) {
                keep.push_back(p);
            } else {
                rest.push_back(p);
            }
        }
        for (auto& p : rest) {
            if (keep.size() < config_.mesh_n) {
                keep.push_back(p);
                continue;
            }
            mesh.erase(p);
            set_backoff(topic, p, now + config_.prune_backoff);
            send_prune(p, topic, config_.prune_backoff);
        }
    }
    // With enough members, extra outbound candidates are grafted until D_out outbound peers are
    // in, which can leave the mesh above D.
    if (mesh.size() >= config_.mesh_n_low) {
        std::size_t outbound = 0;
        for (const auto& p : mesh) {
            auto st = peers_.find(p);
            if (st != peers_.end() && st->second.outbound) ++outbound;
        }
        for (const auto& p : candidates(topic, mesh, now, true)) {
            if (outbound >= config_.mesh_outbound_min) break;
            mesh.insert(p);
            send_graft(p, topic);
            ++outbound;
        }
    }
}

void Router::emit_gossip(TimePoint now) {
    (void)now;
    auto gossip_topic = [&](const std::string& topic, const std::set<PeerId>& in_mesh) {
        std::vector<MessageId> ids;
        // shift_mcache pushes new windows to the front, so these are the newest history_gossip
        // windows.
        const std::size_t windows = std::min(config_.history_gossip, windows_.size());
        for (std::size_t w = 0; w < windows; ++w) {
            // Collects cached ids of this topic; ids whose entries were evicted are skipped.
            for (const auto& id : windows_[w]) {
                auto e = mcache_.find(id);
                if (e != mcache_.end() && e->second.message.topic == topic) ids.push_back(id);
            }
        }
        if (ids.empty()) return;
        auto tp = topic_peers_.find(topic);
        if (tp == topic_peers_.end()) return;
        std::vector<PeerId> targets;
        // Targets are subscribers of the topic outside the mesh or fanout set passed in.
        for (const auto& p : tp->second) {
            if (!in_mesh.count(p)) targets.push_back(p);
        }
        if (targets.empty()) return;
        std::shuffle(targets.begin(), targets.end(), rng_);
        // Sends to max(gossip_lazy, floor(factor × targets)) capped at the target count: 20
        // targets, factor 0.25 and D_lazy 6 give max(6, 5) = 6.
        const auto by_factor =
            static_cast<std::size_t>(std::floor(config_.gossip_factor * static_cast<double>(targets.size())));
        const std::size_t n = std::min(targets.size(), std::max(config_.gossip_lazy, by_factor));
        targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(n), targets.end());
        std::shuffle(ids.begin(), ids.end(), rng_);
        // Every target gets the same random selection of at most max_ihave_length ids.
        if (ids.size() > config_.max_ihave_length) ids.resize(config_.max_ihave_length);
        for (const auto& p : targets) {
            ControlIHave ihave;
            ihave.topic = topic;
            for (const auto& id : ids) ihave.message_ids.emplace_back(id.begin(), id.end());
            control(p).ihave.push_back(std::move(ihave));
        }
    };
    for (const auto& [topic, mesh] : mesh_) gossip_topic(topic, mesh);
    for (const auto& [topic, fanout] : fanout_) gossip_topic(topic, fanout);
}

void Router::shift_mcache() {
    // The new front window receives the ids cached until the next heartbeat.
    windows_.emplace_front();
    // Windows beyond history_length drop off the back with their entries, returning those bytes to
    // the mcache budget.
    while (windows_.size() > config_.history_length) {
        for (const auto& id : windows_.back()) {
            auto it = mcache_.find(id);
            if (it == mcache_.end()) continue;
            mcache_bytes_ -= it->second.size;
            mcache_.erase(it);
        }
        windows_.pop_back();
    }
}

void Router::expire(TimePoint now) {
    // Deadlines in seen_order_ rise with insertion while now does not go back, so popping stops at
    // the first one still in the future.
    while (!seen_order_.empty() && seen_order_.front().first <= now) {
        auto it = seen_.find(seen_order_.front().second);
        // An id marked seen again later has a newer deadline in seen_, which this check keeps.
        if (it != seen_.end() && it->second <= now) seen_.erase(it);
        seen_order_.pop_front();
    }
    for (auto it = pending_iwant_.begin(); it != pending_iwant_.end();) {
        if (it->second <= now) {
            it = pending_iwant_.erase(it);
        } else {
            ++it;
        }
    }
    // A backoff ends one heartbeat late, so that a peer grafting right at
    // the end of the backoff it was given is not refused.
    for (auto t = backoff_.begin(); t != backoff_.end();) {
        for (auto p = t->second.begin(); p != t->second.end();) {
            // A backoff until t = 60 s with a 1 s heartbeat is removed at the first heartbeat at
            // or after 61 s, although in_backoff reports it over once now passes 60 s.
            if (p->second + config_.heartbeat_interval <= now) {
                p = t->second.erase(p);
            } else {
                ++p;
            }
        }
        // Topics left without backoffs are removed.
        t = t->second.empty() ? backoff_.erase(t) : std::next(t);
    }
}

// ---------------------------------------------------------------- helpers

void Router::mark_seen(const MessageId& id, TimePoint now) {
    // At capacity the oldest-inserted ids go first: with a limit of 3 holding a, b, c, marking d
    // evicts a.
    while (seen_.size() >= config_.max_seen_messages && !seen_order_.empty()) {
        auto it = seen_.find(seen_order_.front().second);
        if (it != seen_.end()) seen_.erase(it);
        seen_order_.pop_front();
    }
    // Re-marking an id overwrites its deadline and adds a second queue entry.
    seen_[id] = now + config_.seen_ttl;
    seen_order_.emplace_back(now + config_.seen_ttl, id);
}

void Router::cache(const MessageId& id, const Message& m) {
    // An estimate from the id and field sizes, not the encoded length.
    const std::size_t size = id.size() + m.topic.size() + (m.data ? m.data->size() : 0) +
                             (m.from ? m.from->size() : 0) + (m.seqno ? m.seqno->size() : 0) +
                             (m.signature ? m.signature->size() : 0) + (m.key ? m.key->size() : 0);
    // A duplicate, or a message that would push the cache past max_mcache_bytes, is not cached; it
    // can still be forwarded but cannot be served to IWANT.
    if (mcache_.count(id) || mcache_bytes_ + size > config_.max_mcache_bytes) return;
    mcache_.emplace(id, CacheEntry{m, size, {}});
    mcache_bytes_ += size;
    // Recorded in the newest window, so shift_mcache evicts it after history_length heartbeats.
    windows_.front().push_back(id);
}

bool Router::in_backoff(const std::string& topic, const PeerId& peer, TimePoint now) const {
    auto t = backoff_.find(topic);
    if (t == backoff_.end()) return false;
    auto p = t->second.find(peer);
    // Strictly greater: a backoff ending exactly at now is over.
    return p != t->second.end() && p->second > now;
}

void Router::set_backoff(const std::string& topic, const PeerId& peer, TimePoint until) {
    auto& slot = backoff_[topic][peer];
    // A new slot starts as a default TimePoint, the clock's epoch, so the given deadline wins;
    // otherwise the later one is kept.
    slot = std::max(slot, until);
}

std::vector<PeerId> Router::candidates(const std::string& topic, const std::set<PeerId>& exclude,
                                       TimePoint now, bool outbound_only) {
    std::vector<PeerId> out;
    auto tp = topic_peers_.find(topic);
    if (tp == topic_peers_.end()) return out;
    for (const auto& p : tp->second) {
        if (exclude.count(p) || in_backoff(topic, p, now)) continue;
        if (outbound_only) {
            auto st = peers_.find(p);
            if (st == peers_.end() || !st->second.outbound) continue;
        }
        out.push_back(p);
    }
    std::shuffle(out.begin(), out.end(), rng_);
    return out;
}

ControlMessage& Router::control(const PeerId& peer) {
    auto& rpc = out(peer);
    // The control part is created only when needed, so RPCs without control stay without it.
    if (!rpc.control) rpc.control.emplace();
    return *rpc.control;
}

void Router::send_graft(const PeerId& peer, const std::string& topic) {
    control(peer).graft.push_back(ControlGraft{topic});
}

void Router::send_prune(const PeerId& peer, const std::string& topic, Duration backoff) {
    ControlPrune p;
    p.topic = topic;
    // Truncated to whole seconds: 1500 ms becomes 1 second.
    p.backoff = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
    control(peer).prune.push_back(std::move(p));
}

void Router::send_message(const PeerId& peer, const Message& m) { out(peer).publish.push_back(m); }

// Drains every queued RPC; empty ones are left out, and the queue is cleared either way.
std::vector<std::pair<PeerId, Rpc>> Router::take_outbound() {
    std::vector<std::pair<PeerId, Rpc>> result;
    result.reserve(outbound_.size());
    for (auto& [p, rpc] : outbound_) {
        if (!rpc.empty()) result.emplace_back(p, std::move(rpc));
    }
    outbound_.clear();
    return result;
}

// Hands over the queued events and leaves the queue empty.
std::vector<Event> Router::take_events() { return std::exchange(events_, {}); }

// A copy of the set in PeerId order; empty when the topic has no mesh.
std::vector<PeerId> Router::mesh_peers(const std::string& topic) const {
    auto it = mesh_.find(topic);
    return it == mesh_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::vector<PeerId> Router::fanout_peers(const std::string& topic) const {
    auto it = fanout_.find(topic);
    return it == fanout_.end() ? std::vector<PeerId>{}
                               : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::vector<PeerId> Router::topic_peers(const std::string& topic) const {
    auto it = topic_peers_.find(topic);
    return it == topic_peers_.end() ? std::vector<PeerId>{}
                                    : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::vector<std::string> Router::topics_of(const PeerId& peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? std::vector<std::string>{}
                              : std::vector<std::string>(it->second.topics.begin(), it->second.topics.end());
}

}  // namespace p2p::gossipsub
