// The node: the one owner of everything the process knows and does on the
// network. It holds the swarm and its protocol behaviours, the set of
// connected peers (derived from the swarm's connection counts), the names
// (this node's own and those it resolved), the site it serves, the room
// messages it has seen and the trust score.
//
// The console, the web interface, the proxy and the auto-reply responder
// are its clients: they call its operations and subscribe to its one event
// stream. Nothing sits between them and the node: no command queue, no lock.
//
// Threading: the node lives on the process's one event-loop thread. Every
// method is called there and every listener is called there, synchronously
// and in subscription order, while the node handles what caused the event.
// A listener must not wait: it prints, hands the event to a bounded queue
// of its own, or starts a task. Operations that wait for the network are
// awaitable and never hold anything of the node across their waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/src/result.hpp"
#include "orvi-core/src/identity.hpp"
#include "orvi-core/src/name_resolution.hpp"
#include "orvi-core/src/names.hpp"
#include "orvi-core/src/network/direct_message.hpp"
#include "orvi-node/src/node/outbox.hpp"
#include "orvi-node/src/node/peer_names.hpp"
#include "orvi-node/src/node/room_seen.hpp"
#include "orvi-node/src/store/database.hpp"
#include "p2p/core/asio.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "trust/src/score.hpp"

namespace p2p {
class Swarm;
class Transport;
class Identify;
class RequestResponse;
class ResponseSlot;
namespace kad {
class Kademlia;
}
namespace mdns {
class Mdns;
}
namespace gossipsub {
class Gossipsub;
}
namespace autonat {
class AutoNat;
}
namespace relay {
class CircuitTransport;
class RelayService;
}
namespace dcutr {
class Dcutr;
}
}  // namespace p2p

namespace orvi {
namespace store {
class Store;
}

// What the node reports. Plain values; peers as base58 text.
namespace node_event {
// A peer's first connection opened.
struct PeerConnected {
    std::string peer;
};
// A peer's last connection closed.
struct PeerDisconnected {
    std::string peer;
};
// A personal message from a peer, shown for the first time. With a store
// it was committed before this event and is acknowledged after it; a copy
// the peer sends again (it missed our acknowledgement) is acknowledged
// and not shown again. `label` is the peer's short label when it arrived.
struct DirectMessage {
    p2p::PeerId peer;
    std::string label;
    std::string text;
    std::string id;            // the sender's message id, or one made up here
    std::int64_t time_ms = 0;  // Unix time in ms when it arrived
    std::string peer_text;     // `peer` in base58, as the node had it anyway
};
// A room message shown for the first time. `sender` is the peer it came
// from (the author named in a gossip message); `relayed_by` is set when it
// came as a direct message, which the node has already relayed on.
struct RoomMessage {
    std::string room;          // as the message names it
    std::string console_room;  // as the console shows it (a gossip topic's last part)
    std::string sender;
    std::string sender_name;
    std::string text;
    std::optional<p2p::PeerId> relayed_by;
    std::int64_t time_ms = 0;  // Unix time in ms when it arrived
};
// One of this node's direct messages changed state: `pending` when its
// first attempt failed (it waits in the outbox for the peer), `delivered`
// when the peer acknowledged it, `failed` when it expired unacknowledged.
// `stored` is false when the store could not keep it (it is then tried
// while the node runs, and lost at exit).
struct OutgoingState {
    std::string id;
    p2p::PeerId peer;
    std::string text;
    std::int64_t time_ms = 0;  // when it was written
    store::Delivery state = store::Delivery::pending;
    bool stored = true;
    // Delivered or failed after it had been reported pending.
    bool was_pending = false;
};
// The store failed to keep something; `what` says what and why.
struct StoreFailed {
    std::string what;
};
// A lookup of `name` ended with an owner; the name cache holds it now.
// One event per lookup. `trust`: verified (the owner's record is signed),
// unverified (an unsigned record), or conflict: the records found name
// another peer (`rival`) while the name is pinned to `peer_id` until
// `pinned_until`, and the node keeps the pinned owner.
struct NameResolved {
    std::string name;
    std::string peer_id;
    core::NameTrust trust = core::NameTrust::unverified;
    std::optional<std::string> rival = std::nullopt;
    std::optional<base::UtcTime> pinned_until = std::nullopt;
};
// This node registered `name` (from any of its clients).
struct NameRegistered {
    std::string name;
};
// A registration was refused: `name` is held by `owner` under a live
// signed record.
struct NameTaken {
    std::string name;
    std::string owner;
};
// What the console and the pages say of it: "Name already taken: {name}.orvi".
std::string name_taken_text(std::string_view name);
// Whether peers on the internet can dial this node, as AutoNAT found it:
// `state` is "public", "private" or "unknown"; `address`, when public, the
// address a peer reached it at.
struct ReachabilityChanged {
    std::string state;
    std::string address;
};
// What the console says of it, one line.
std::string reachability_text(const ReachabilityChanged& e);
// A relayed connection to `peer` was moved to a direct one by hole
// punching (`direct`), or could not be (`reason`); told once per attempt.
struct RouteChanged {
    std::string peer;
    bool direct = false;
    std::string reason;
};
}  // namespace node_event

using NodeEvent =
    std::variant<node_event::PeerConnected, node_event::PeerDisconnected, node_event::DirectMessage,
                 node_event::RoomMessage, node_event::NameResolved, node_event::NameRegistered,
                 node_event::NameTaken, node_event::OutgoingState, node_event::StoreFailed,
                 node_event::ReachabilityChanged, node_event::RouteChanged>;

// The answer to one site fetch, as reported by the serving peer (or by
// this node for its own names).
struct ContentResult {
    std::string content_type;
    p2p::Bytes data;
    std::uint16_t status = 0;
    bool operator==(const ContentResult&) const = default;
};

struct FetchResult {
    enum class Outcome { answered, not_resolved, invalid_peer_id, timed_out };
    Outcome outcome = Outcome::timed_out;
    ContentResult content;  // when answered
};

struct NodeSettings {
    // Addresses to listen on; the node's port decides the default.
    std::vector<p2p::Multiaddr> listen;
    // What carries its connections: TCP when empty. Many nodes share one
    // in-memory transport to run as a network inside one process.
    std::vector<std::shared_ptr<p2p::Transport>> transports;
    // The directory served to peers, to the proxy and to the web interface.
    std::filesystem::path site_dir;
    // Look for peers on the local network. When the machine gives no
    // multicast route the node goes on without it.
    bool mdns = true;
    // Relay connections for peers behind routers once this node is found
    // reachable from the internet (ORVI_RELAY=off: never).
    bool relay = true;
    // Ask peers whether they can dial us (AutoNAT), and dial back those
    // that ask. A dial-back is one more connection for a moment.
    bool reachability_checks = true;
    // One direct message or site-file request: connecting, asking, answer.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
    // How long a site fetch waits for its name to resolve.
    std::chrono::steady_clock::duration fetch_resolve_limit = std::chrono::seconds(5);
    // Room messages remembered to show each once (see RoomSeenCache).
    std::size_t room_seen_capacity = RoomSeenCache::kDefaultCapacity;
    // The store's file (history, outbox, peers, names); none: nothing is
    // kept across restarts. The caller holds the data directory's lock.
    std::optional<std::filesystem::path> store_file;
    // Retries of unacknowledged direct messages, and when they are given up.
    OutboxSettings outbox;
    // Peers from the store dialled at start.
    std::size_t dial_known_peers = 32;
};

class Node : public std::enable_shared_from_this<Node> {
public:
    using Listener = std::function<void(const NodeEvent&)>;

    // Unsubscribes when dropped. Safe to drop after the node is gone.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::weak_ptr<Node> node, std::uint64_t id) : node_(std::move(node)), id_(id) {}
        Subscription(Subscription&& o) noexcept : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}
        Subscription& operator=(Subscription&& o) noexcept;
        ~Subscription() { reset(); }
        void reset();

    private:
        std::weak_ptr<Node> node_;
        std::uint64_t id_ = 0;
    };

    // Builds the network stack; neither listens nor dials. `io` is the
    // event loop's executor.
    static base::Result<std::shared_ptr<Node>> create(p2p::Executor io,
                                                       const core::NodeIdentity& identity,
                                                       NodeSettings settings);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Listens on the configured addresses.
    p2p::Task<base::Result<void>> listen();
    // Closes every connection and listener; the ports are free once this
    // returns. Operations started afterwards fail.
    void stop();

    // --- What the node knows.
    const std::string& peer_id() const { return my_peer_id_; }
    const p2p::PeerId& local_peer() const;
    const p2p::Executor& executor() const { return io_; }
    std::vector<p2p::Multiaddr> listen_addrs() const;
    // Connected peers in the order they connected.
    const std::vector<std::string>& peers() const { return peers_; }
    bool is_connected(std::string_view peer) const;
    // How a connected peer is reached: directly, or only through a relay
    // (every connection to it runs over a /p2p-circuit address). Nothing
    // when it is not connected.
    enum class Route { direct, relayed };
    std::optional<Route> route_to(std::string_view peer) const;
    const core::NameCache& names() const { return names_; }
    bool is_own_name(std::string_view name) const;
    // The name this node shows itself under: the last one registered.
    const std::optional<std::string>& shown_name() const { return shown_name_; }
    const PeerNames& labels() const { return labels_; }
    const trust::TrustScore& trust() const { return trust_; }
    const std::filesystem::path& site_dir() const { return settings_.site_dir; }

    // --- Operations.
    // Registers `name` (taken as given: callers check and lower-case it)
    // for this node: a record signed with the node's key, stored in the
    // hash table, cached, kept alive (signed again every hour), reported.
    void register_name(const std::string& name);
    // Registers `name` unless a lookup finds it held by another peer under
    // a live signed record; then reports NameTaken and registers nothing.
    void claim_name(const std::string& name);
    // Starts a lookup of `name` unless one is running. Its outcome is
    // reported as NameResolved.
    void start_lookup(const std::string& name);
    // The owner of `name`: from the cache, else from a lookup. Concurrent
    // calls for one name share one lookup. Nothing when no valid record came
    // within `limit` (or the lookup ended without one).
    p2p::Task<std::optional<p2p::PeerId>> resolve(std::string name,
                                                   std::chrono::steady_clock::duration limit);
    // Sends a personal message: stored, then sent; when the peer cannot be
    // reached it waits in the outbox and is retried (see Outbox). Its fate
    // is reported as OutgoingState events. Returns the message's id.
    std::string send_text(const p2p::PeerId& peer, std::string_view text);
    // Sends `text` to `room` from this node, under `sender_name` (nothing:
    // no name), to every connected peer or only to `only_to`. Our own
    // message coming back through other peers' relays is not shown again.
    void send_room_message(const std::string& room, const std::string& text,
                           const std::optional<std::string>& sender_name,
                           const std::optional<p2p::PeerId>& only_to = std::nullopt);
    // Joins the gossip topic of `room`.
    void join_room(const std::string& room);
    // Fetches `path` of the site of `name` (lower case, without ".orvi").
    // This node's own names are served from its own site.
    p2p::Task<FetchResult> fetch(std::string name, std::string path);
    // Registers again the names a previous run registered (kept in the
    // store) that are not registered yet; returns them.
    std::vector<std::string> register_stored_names();
    // Dials an address; the outcome shows up as PeerConnected or in the log.
    void dial(const p2p::Multiaddr& address);
    // Connects to a peer at the addresses known for it, unless connected.
    void connect(const p2p::PeerId& peer);

    [[nodiscard]] Subscription subscribe(Listener listener);

    // --- History (errors when the node has no store).
    // The latest `limit` messages of `conversation` (a peer ID, or "#" and
    // a room) older than `before` (a seq; nothing: the latest), newest first.
    p2p::Task<base::Result<std::vector<store::StoredMessage>>> history(std::string conversation,
                                                                       std::optional<std::int64_t> before,
                                                                       std::size_t limit);
    // Conversations by their latest message, newest first.
    p2p::Task<base::Result<std::vector<store::ConversationSummary>>> conversations(std::size_t limit);
    bool has_store() const { return store_ != nullptr; }
    // Messages waiting for their peers.
    const Outbox& outbox() const { return outbox_; }

    // For tests and the benchmark harness.
    p2p::Swarm& swarm() { return *swarm_; }

private:
    struct Lookup;
    Node(p2p::Executor io, NodeSettings settings);

    void install();
    void emit(const NodeEvent& event);
    void unsubscribe(std::uint64_t id);
    void peer_up(const p2p::PeerId& peer);
    void peer_down(const p2p::PeerId& peer);
    void on_inbound_request(const p2p::PeerId& from, p2p::Bytes request,
                            std::shared_ptr<p2p::ResponseSlot> slot);
    void on_room_message(const p2p::PeerId& from, const std::string& from_text, std::string room,
                         std::string name, std::string text);
    void on_gossip(const std::optional<p2p::PeerId>& author, const std::string& topic,
                   const p2p::Bytes& data);
    // The running lookup of `name`, or a new one; `hook` runs on it before
    // its query starts (to add waiters that must not miss its end).
    using LookupHook = std::function<void(Lookup&)>;
    std::shared_ptr<Lookup> begin_lookup(const std::string& name, const LookupHook& hook = nullptr);
    void on_record_found(std::uint64_t query, const p2p::Bytes& key, const p2p::Bytes& value,
                         const std::optional<p2p::PeerId>& from);
    void on_lookup_finished(std::uint64_t query, const p2p::Bytes& key);
    void complete_lookup(Lookup& lookup);
    // The node's record for one of its names, signed anew with a higher seq.
    base::Result<p2p::Bytes> own_record(const std::string& name);
    void put_own_record(const std::string& name);
    void arm_refresh_timer();
    void send_direct(const p2p::PeerId& peer, p2p::Bytes payload, std::string msg_type = "dm");
    void serve_content(const p2p::PeerId& from, const core::DirectMessage& request,
                       std::shared_ptr<p2p::ResponseSlot> slot);
    p2p::Task<FetchResult> fetch_own(std::string path);
    p2p::Task<FetchResult> fetch_from(p2p::PeerId peer, std::string path);

    // The store and the outbox.
    base::Result<void> open_store();
    void restore_from_store();
    void keep(store::StoredMessage message);
    void receive_text(const p2p::PeerId& from, std::string from_text, std::string label, std::string text,
                      std::string id,
                      std::shared_ptr<p2p::ResponseSlot> slot);
    void queue_outgoing(store::StoredMessage message, bool stored);
    void pump_outbox();
    void arm_outbox_timer();
    void attempt(OutboxEntry entry);
    void attempt_done(const OutboxEntry& entry, bool acknowledged);
    void report_pending(const std::string& peer);
    void emit_outgoing(const OutboxEntry& entry, store::Delivery state);
    void save_state(std::int64_t seq, store::Delivery state, int attempts);
    void remember_peer(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addrs);
    void dial_known_peers();
    void store_failed(std::string what);

    p2p::Executor io_;
    NodeSettings settings_;
    std::string my_peer_id_;
    std::shared_ptr<p2p::Swarm> swarm_;
    std::shared_ptr<p2p::Identify> identify_;
    std::shared_ptr<p2p::autonat::AutoNat> autonat_;
    // Relayed connections: the transport that dials and accepts them, the
    // relay this node serves once public, and hole punching that moves a
    // relayed connection to a direct one.
    std::shared_ptr<p2p::relay::CircuitTransport> circuit_;
    std::shared_ptr<p2p::relay::RelayService> relay_;
    std::shared_ptr<p2p::dcutr::Dcutr> dcutr_;
    // Relays holding a reservation for this node (while it is private),
    // with the relayed addresses they give it; and the addresses announced
    // besides the listen addresses, read by Identify from any strand.
    std::map<std::string, std::vector<p2p::Multiaddr>> reservations_;
    std::set<std::string> reserving_;
    std::set<std::string> relays_;  // peers that offer to relay
    std::string reachability_ = "unknown";
    mutable std::mutex external_mutex_;
    std::vector<p2p::Multiaddr> external_addrs_;
    void update_external_addrs();
    void reserve_relays();
    p2p::Task<void> keep_reservation(p2p::PeerId relay);
    std::shared_ptr<p2p::kad::Kademlia> kad_;
    std::shared_ptr<p2p::RequestResponse> dm_;
    std::shared_ptr<p2p::mdns::Mdns> mdns_;
    std::shared_ptr<p2p::gossipsub::Gossipsub> gossipsub_;

    std::vector<std::string> peers_;
    core::NameCache names_;
    std::optional<std::string> shown_name_;
    PeerNames labels_;
    trust::TrustScore trust_ = trust::TrustScore::create();
    RoomSeenCache seen_rooms_;
    // Running lookups by hash-table key.
    std::map<p2p::Bytes, std::shared_ptr<Lookup>> lookups_;
    // Signs the records of the node's names.
    std::optional<p2p::Ed25519Keypair> key_;
    // The seq of the last record signed for each own name.
    std::map<std::string, std::uint64_t> own_seq_;
    std::optional<p2p::asio::steady_timer> refresh_timer_;
    // Resolved names stay with their owner until the owner's record
    // expires, whatever later lookups find (see NameResolution).
    std::map<std::string, core::NamePin> pins_;

    std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
    std::uint64_t next_listener_ = 1;
    std::optional<p2p::asio::steady_timer> release_timer_;
    bool stopped_ = false;

    std::unique_ptr<store::Store> store_;
    Outbox outbox_;
    std::optional<p2p::asio::steady_timer> outbox_timer_;
    // Outbox numbers of messages the store could not keep: above any the
    // store hands out.
    std::int64_t next_unstored_seq_ = std::int64_t{1} << 60;
    std::set<std::int64_t> unstored_;
    // Messages already reported pending.
    std::set<std::int64_t> reported_pending_;
    std::vector<store::KnownPeer> known_peers_;
    std::vector<std::string> stored_own_names_;
    // Own names are stored again in the hash table when the first peer
    // enters the routing table: at start they could be stored nowhere.
    bool republish_names_ = true;
};

}  // namespace orvi
