// The GossipSub v1.1 router as pure state: which peers are subscribed to
// what, the mesh and fanout of each topic, the message and seen caches,
// backoffs, and the IHAVE/IWANT bookkeeping. It does no I/O and reads no
// clock: callers pass RPCs, local requests and the time in, then take the
// RPCs to send and the events to report. Not thread-safe; the behaviour
// keeps it on the swarm's strand.
//
// Peer scoring is not implemented (it is off unless configured), and peer
// exchange in PRUNE is neither sent nor followed: without scores we have no
// reason to trust the addresses a pruning peer hands us, and dialling them
// would let any peer make us connect where it likes.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/gossipsub/message.hpp"
#include "p2p/protocols/gossipsub/rpc.hpp"

namespace p2p::gossipsub {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Parameter names follow the GossipSub documents (D, D_low, ...); the
// defaults are this node's values.
struct Config {
    std::vector<std::string> protocols{std::string(kProtocolV11), std::string(kProtocolV10)};
    std::size_t mesh_n = 2;             // D
    std::size_t mesh_n_low = 1;         // D_low
    std::size_t mesh_n_high = 4;        // D_high
    std::size_t mesh_outbound_min = 1;  // D_out
    std::size_t gossip_lazy = 6;        // D_lazy
    double gossip_factor = 0.25;
    Duration heartbeat_initial_delay = std::chrono::seconds(5);
    Duration heartbeat_interval = std::chrono::seconds(5);
    std::size_t history_length = 5;  // mcache_len, in heartbeats
    std::size_t history_gossip = 3;  // mcache_gossip, in heartbeats
    Duration fanout_ttl = std::chrono::seconds(60);
    Duration seen_ttl = std::chrono::seconds(60);
    std::size_t max_transmit_size = kMaxTransmitSize;
    Duration prune_backoff = std::chrono::seconds(60);
    Duration unsubscribe_backoff = std::chrono::seconds(10);
    // Longest backoff a peer's PRUNE can impose on us; larger values are cut.
    Duration max_backoff = std::chrono::hours(1);
    bool flood_publish = true;
    // Sign our messages (author, sequence number, signature); otherwise they
    // carry none of the three.
    bool sign_messages = true;
    // Gossip limits: ids asked for (IWANT) per peer per heartbeat, IHAVE
    // messages read per peer per heartbeat, how long an asked-for id is not
    // asked for again, and how often one message is re-sent to one peer.
    std::size_t max_ihave_length = 5000;
    std::size_t max_ihave_messages = 10;
    Duration iwant_followup_time = std::chrono::seconds(3);
    std::size_t gossip_retransmission = 3;

    // Memory bounds. Past them new entries are refused (or the oldest seen
    // id is forgotten), never grown into.
    std::size_t max_topics_per_peer = 256;
    std::size_t max_seen_messages = 131072;
    std::size_t max_mcache_bytes = 32 * 1024 * 1024;
    std::size_t max_pending_iwant = 16384;
    // Outbound queue of one peer: frames and bytes in total, and message
    // frames of one topic. Control frames (subscriptions, GRAFT, PRUNE,
    // IHAVE, IWANT) have a small quota of their own so that a full message
    // queue does not hold up mesh upkeep.
    std::size_t max_queued_frames_per_peer = 256;
    std::size_t max_queued_bytes_per_peer = 4 * 1024 * 1024;
    std::size_t max_queued_frames_per_topic = 128;
    std::size_t max_queued_control_frames = 64;
    // Inbound streams read at once from one peer.
    std::size_t max_inbound_streams_per_peer = 4;

    // D_out <= D_low <= D <= D_high, 2 * D_out <= D, and sane windows.
    base::Result<void> validate() const;
};

namespace event {
// A new valid message on a topic we are subscribed to.
struct Message {
    PeerId propagation_source;  // the peer that sent it to us
    MessageId id;
    gossipsub::Message message;
    std::optional<PeerId> author;  // from `message.from`, when present
};
struct Subscribed {
    PeerId peer;
    std::string topic;
};
struct Unsubscribed {
    PeerId peer;
    std::string topic;
};
}  // namespace event

using Event = std::variant<event::Message, event::Subscribed, event::Unsubscribed>;

class Router {
public:
    Router(Config config, PeerId local, std::uint64_t seed = std::random_device{}());

    const Config& config() const { return config_; }

    // A peer we can send RPCs to. `outbound`: we dialled its connection.
    // Queues our subscriptions to it.
    void add_peer(const PeerId& peer, bool outbound);
    void remove_peer(const PeerId& peer);
    bool has_peer(const PeerId& peer) const { return peers_.count(peer) > 0; }

    void handle_rpc(const PeerId& from, Rpc rpc, TimePoint now);

    // Both return whether anything changed.
    bool subscribe(const std::string& topic, TimePoint now);
    bool unsubscribe(const std::string& topic, TimePoint now);

    // Sends a message we authored (already signed or not, as configured).
    // Errors: too large for one frame, or nobody to send it to.
    base::Result<MessageId> publish(Message message, TimePoint now);

    void heartbeat(TimePoint now);

    // What to send, by peer, since the last call.
    std::vector<std::pair<PeerId, Rpc>> take_outbound();
    std::vector<Event> take_events();

    // State, for tests and diagnostics.
    bool subscribed(const std::string& topic) const { return subscriptions_.count(topic) > 0; }
    std::vector<PeerId> mesh_peers(const std::string& topic) const;
    std::vector<PeerId> fanout_peers(const std::string& topic) const;
    std::vector<PeerId> topic_peers(const std::string& topic) const;
    std::vector<std::string> topics_of(const PeerId& peer) const;
    bool in_backoff(const std::string& topic, const PeerId& peer, TimePoint now) const;
    std::size_t seen_size() const { return seen_.size(); }
    std::size_t mcache_size() const { return mcache_.size(); }
    std::size_t mcache_bytes() const { return mcache_bytes_; }
    std::size_t pending_iwant_size() const { return pending_iwant_.size(); }

private:
    struct PeerState {
        bool outbound = false;
        std::set<std::string> topics;
        std::size_t ihave_received = 0;  // this heartbeat
        std::size_t ids_asked = 0;       // this heartbeat
    };
    struct CacheEntry {
        Message message;
        std::size_t size = 0;
        std::unordered_map<PeerId, std::size_t> sent_on_iwant;
    };

    void handle_subscription(const PeerId& from, PeerState& st, const SubOpts& sub);
    void handle_message(const PeerId& from, Message m, TimePoint now);
    void handle_graft(const PeerId& from, PeerState& st, const ControlGraft& g, TimePoint now);
    void handle_prune(const PeerId& from, const ControlPrune& p, TimePoint now);
    void handle_ihave(const PeerId& from, PeerState& st, const ControlIHave& h, TimePoint now);
    void handle_iwant(const PeerId& from, const ControlIWant& w);

    void maintain_mesh(const std::string& topic, std::set<PeerId>& mesh, TimePoint now);
    void emit_gossip(TimePoint now);
    void shift_mcache();
    void expire(TimePoint now);

    bool seen(const MessageId& id) const { return seen_.count(id) > 0; }
    void mark_seen(const MessageId& id, TimePoint now);
    void cache(const MessageId& id, const Message& m);
    void set_backoff(const std::string& topic, const PeerId& peer, TimePoint until);
    // Peers of `topic` not in `exclude` and not backing off, in random order.
    std::vector<PeerId> candidates(const std::string& topic, const std::set<PeerId>& exclude,
                                   TimePoint now, bool outbound_only = false);

    Rpc& out(const PeerId& peer) { return outbound_[peer]; }
    ControlMessage& control(const PeerId& peer);
    void send_graft(const PeerId& peer, const std::string& topic);
    void send_prune(const PeerId& peer, const std::string& topic, Duration backoff);
    void send_message(const PeerId& peer, const Message& m);

    Config config_;
    PeerId local_;
    std::mt19937_64 rng_;
    std::shared_ptr<spdlog::logger> log_;

    std::unordered_map<PeerId, PeerState> peers_;
    std::unordered_map<std::string, std::set<PeerId>> topic_peers_;
    std::set<std::string> subscriptions_;
    std::map<std::string, std::set<PeerId>> mesh_;
    std::map<std::string, std::set<PeerId>> fanout_;
    std::map<std::string, TimePoint> fanout_last_publish_;
    std::map<std::string, std::map<PeerId, TimePoint>> backoff_;

    // Message cache: one window of ids per heartbeat, newest first.
    std::deque<std::vector<MessageId>> windows_;
    std::unordered_map<MessageId, CacheEntry> mcache_;
    std::size_t mcache_bytes_ = 0;

    // Seen ids and when each expires, oldest first.
    std::unordered_map<MessageId, TimePoint> seen_;
    std::deque<std::pair<TimePoint, MessageId>> seen_order_;

    // Ids asked for with IWANT and not yet received, with their deadline.
    std::unordered_map<MessageId, TimePoint> pending_iwant_;

    std::unordered_map<PeerId, Rpc> outbound_;
    std::vector<Event> events_;
};

}  // namespace p2p::gossipsub
