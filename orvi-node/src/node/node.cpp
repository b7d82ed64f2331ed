#include "orvi-node/src/node/node.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/src/log.hpp"
#include "base/src/memory.hpp"
#include "base/src/utf8.hpp"
#include "chat/src/protocol.hpp"
#include "orvi-core/src/network/content_server.hpp"
#include "orvi-node/src/async/oneshot.hpp"
#include "orvi-node/src/store/store.hpp"
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "orvi-node/src/text.hpp"
#include "p2p/discovery/mdns/mdns.hpp"
#include "p2p/protocols/gossipsub/gossipsub.hpp"
#include "p2p/protocols/autonat/autonat.hpp"
#include "p2p/protocols/dcutr/dcutr.hpp"
#include "p2p/protocols/relay/circuit_transport.hpp"
#include "p2p/protocols/relay/relay_message.hpp"
#include "p2p/protocols/relay/relay_service.hpp"
#include "p2p/transport/tcp.hpp"
#include "p2p/swarm/address_scope.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/kademlia.hpp"
#include "p2p/protocols/ping/ping.hpp"
#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/swarm/address_scope.hpp"
#include "p2p/swarm/swarm.hpp"

namespace orvi {
namespace {

namespace asio = p2p::asio;
using p2p::PeerId;

auto logger() { return base::log::get("orvi_core::network"); }

// Fires a while after the last site file request: the memory kept for the
// next large answer goes back to the system once a burst is over.
constexpr std::chrono::seconds kReleaseMemoryAfter{10};

// Site files are read and encoded on a thread of their own: the event loop
// never waits on the disk, and a large file does not hold up other peers.
asio::thread_pool& file_worker() {
    static asio::thread_pool pool(1);
    return pool;
}

// A peer with this many of our requests still under way gets no relayed
// room messages. Relays are the redundant copies of a room's flood (every
// node relays what it sees first), so they are what is shed first when a
// peer falls behind; what this node writes itself always goes out.
constexpr std::size_t kRelayBacklog = 256;

std::string_view chars(const p2p::Bytes& bytes) { return p2p::as_chars(bytes); }

p2p::Bytes bytes_of(std::string_view text) { return p2p::Bytes(text.begin(), text.end()); }

p2p::Bytes name_key(std::string_view name) {
    const auto key = core::NameRecord::dht_key(name);
    return p2p::Bytes(key.begin(), key.end());
}

// A direct message from this node as every sender builds it: our peer ID,
// the current time in seconds, no signature.
core::DirectMessage outgoing_message(std::string_view my_peer_id, p2p::Bytes payload,
                                     std::string msg_type) {
    core::DirectMessage m;
    m.from = std::string(my_peer_id);
    m.payload = std::move(payload);
    m.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    m.msg_type = std::move(msg_type);
    return m;
}

// "sender" of a gossip message when it is a string, else empty.
std::string gossip_sender(const p2p::Bytes& data) {
    const auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (!j.is_object()) return {};
    auto it = j.find("sender");
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A room message as this node writes it, ready to send.
p2p::Bytes room_payload(const std::string& room, const std::string& sender,
                        const std::optional<std::string>& sender_name, const std::string& text) {
    chat::RoomMessage m;
    m.room = room;
    m.sender = sender;
    m.sender_name = sender_name;
    m.text = text;
    return bytes_of(chat::write_room_message(m));
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A message id: 64 random bits drawn once a run and a 64-bit count, in hex.
// Unique is all an id must be (a receiver tells copies apart by sender and
// id, and the sender is authenticated), and this costs no system call.
std::string new_message_id() {
    static const std::uint64_t run = [] {
        std::uint64_t r = 0;
        randombytes_buf(&r, sizeof r);
        return r;
    }();
    static std::atomic<std::uint64_t> count{0};
    return fmt::format("{:016x}{:016x}", run, ++count);
}

// A peer's message id is used to drop a copy it sends again; an empty or
// oversized one is replaced by one of ours (such a message is then never
// taken for a copy).
constexpr std::size_t kMaxMessageId = 128;

// How many peers the store remembers, and how many addresses of each.
constexpr std::size_t kKnownPeersKept = 1000;
constexpr std::size_t kAddressesPerPeer = 8;
// How many resolved names the store gives back at start.
constexpr std::size_t kNamesRestored = core::NameCache::kMaxLearnt;

ContentResult content_result(core::DirectMessageResponse r) {
    return ContentResult{std::move(r.content_type), std::move(r.payload), r.status};
}

}  // namespace

// One running lookup of a name: who waits for its owner.
constexpr p2p::kad::QueryId kQueryStarting = ~p2p::kad::QueryId{0};

// One lookup of a name: the answers weighed as they come (NameResolution),
// settled once enough agree or the hash-table query ends.
struct Node::Lookup {
    std::string name;
    p2p::Bytes key;
    p2p::kad::QueryId query = 0;
    core::NameResolution resolution;
    bool done = false;
    std::vector<OneShotSender<PeerId>> waiters;
    // Run when it is settled (a claim waits for it).
    std::vector<std::function<void(const core::NameResolution::Outcome&)>> then;

    bool is_query(p2p::kad::QueryId id) const { return query == id || query == kQueryStarting; }
};

Node::Subscription& Node::Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        reset();
        node_ = std::move(o.node_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

void Node::Subscription::reset() {
    if (auto node = node_.lock(); node && id_ != 0) node->unsubscribe(id_);
    node_.reset();
    id_ = 0;
}

Node::Node(p2p::Executor io, NodeSettings settings)
    : io_(std::move(io)),
      settings_(std::move(settings)),
      seen_rooms_(RoomSeenCache::kDefaultWindow, settings_.room_seen_capacity),
      outbox_(settings_.outbox) {}

Node::~Node() { stop(); }

base::Result<std::shared_ptr<Node>> Node::create(p2p::Executor io, const core::NodeIdentity& identity,
                                                 NodeSettings settings) {
    std::shared_ptr<Node> node(new Node(io, std::move(settings)));
    node->my_peer_id_ = identity.peer_id().to_base58();
    const p2p::Executor strand = asio::make_strand(io);

    p2p::SwarmConfig swarm_config;
    swarm_config.upgrade_timeout = std::chrono::seconds(10);
    // Relayed addresses (.../p2p-circuit/p2p/<peer>) go to the circuit
    // transport; everything else to TCP or the transports given.
    node->circuit_ = std::make_shared<p2p::relay::CircuitTransport>();
    std::vector<std::shared_ptr<p2p::Transport>> transports{node->circuit_};
    if (node->settings_.transports.empty()) transports.push_back(std::make_shared<p2p::TcpTransport>());
    for (const auto& t : node->settings_.transports) transports.push_back(t);
    node->swarm_ = std::make_shared<p2p::Swarm>(strand, io, identity.keypair().clone(), swarm_config,
                                                std::move(transports));
    node->circuit_->attach(node->swarm_);
    std::weak_ptr<Node> weak_node = node;

    p2p::kad::KademliaConfig kad_config;  // the DHT defaults, 60 s query timeout
    // Name records are checked before they are stored: signed ones replace
    // each other only for their owner, with a higher seq.
    kad_config.validator = std::make_shared<core::NameRecordValidator>();
    kad_config.record_parallelism = core::kNameLookupParallelism;
    node->key_.emplace(identity.keypair().clone());
    node->kad_ = std::make_shared<p2p::kad::Kademlia>(node->swarm_, kad_config);

    p2p::IdentifyConfig id_config;
    id_config.protocol_version = "/orvi/id/1.0.0";
    id_config.external_addrs = [weak_node]() -> std::vector<p2p::Multiaddr> {
        auto self = weak_node.lock();
        if (!self) return {};
        std::lock_guard lock(self->external_mutex_);
        return self->external_addrs_;
    };
    node->identify_ = std::make_shared<p2p::Identify>(node->swarm_, id_config);

    p2p::RequestResponseConfig dm_config;
    dm_config.protocol = std::string(core::kDirectMessageProtocol);
    dm_config.max_request_size = core::kMaxRequestBytes;
    dm_config.max_response_size = core::kMaxResponseBytes;
    dm_config.timeout = node->settings_.request_timeout;
    dm_config.max_concurrent_streams = 100;
    node->dm_ = std::make_shared<p2p::RequestResponse>(node->swarm_, dm_config);

    // GossipSub: heartbeat 5 s, D = 2, D_low = 1, D_high = 4, D_out = 1,
    // permissive validation, messages signed with the node's key; the rest
    // at the defaults.
    p2p::gossipsub::Config gossip_config;
    if (!gossip_config.validate()) return base::Error("Valid gossipsub config");
    node->gossipsub_ = std::make_shared<p2p::gossipsub::Gossipsub>(node->swarm_, gossip_config);

    // Whether peers can dial us: asked of the peers we meet, and answered
    // for them (dial-backs only to the address a request came from).
    p2p::autonat::AutoNatConfig autonat_config;
    autonat_config.serve = node->settings_.reachability_checks;
    node->autonat_ = std::make_shared<p2p::autonat::AutoNat>(node->swarm_, autonat_config);

    if (node->settings_.relay) {
        // Reservations hand out the address peers reached us at.
        node->relay_ = std::make_shared<p2p::relay::RelayService>(
            node->swarm_, p2p::relay::RelayLimits{}, [weak_node]() -> std::vector<p2p::Multiaddr> {
                auto self = weak_node.lock();
                if (!self) return {};
                if (auto confirmed = self->autonat_->confirmed_address()) return {*confirmed};
                return self->swarm_->listen_addrs();
            });
    }
    // The addresses we offer for a hole punch: those peers saw us at.
    node->dcutr_ = p2p::dcutr::Dcutr::install(node->swarm_, p2p::dcutr::Config{}, [weak_node]() {
        auto self = weak_node.lock();
        return self ? self->autonat_->candidates() : std::vector<p2p::Multiaddr>{};
    });

    node->kad_->install();
    node->identify_->install();
    node->autonat_->install();
    if (node->relay_) {
        node->relay_->install();
        node->relay_->set_serving(false);  // until this node is found public
    }
    node->dm_->install();
    p2p::install_ping_handler(*node->swarm_);
    if (auto installed = node->gossipsub_->install(); !installed) {
        return std::move(installed).error().context("Failed to create gossipsub behaviour");
    }

    if (node->settings_.mdns) {
        // Records live 360 s, a query every 300 s, IPv4 only.
        auto mdns = p2p::mdns::Mdns::for_swarm(node->swarm_, p2p::mdns::Config{});
        if (auto started = mdns->start(); started) {
            node->mdns_ = std::move(mdns);
        } else {
            // A machine or namespace without a multicast route: peers on
            // the local network are not found, but bootstrap addresses and
            // the hash table still are.
            logger()->warn("Local peer discovery (mDNS) is off: {}", started.error().chain());
        }
    }
    if (auto opened = node->open_store(); !opened) return std::move(opened).error();
    node->install();
    logger()->info("Network node created: {}", node->my_peer_id_);
    return node;
}

void Node::install() {
    std::weak_ptr<Node> weak = weak_from_this();
    swarm_->add_observer([weak](const p2p::SwarmEvent& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* l = std::get_if<p2p::swarm_event::NewListenAddr>(&ev)) {
            logger()->info("Listening on {}", l->address.to_string());
        } else if (const auto* e = std::get_if<p2p::swarm_event::ConnectionEstablished>(&ev)) {
            if (e->num_established == 1) self->peer_up(e->peer);
        } else if (const auto* c = std::get_if<p2p::swarm_event::ConnectionClosed>(&ev)) {
            if (c->num_remaining == 0) self->peer_down(c->peer);
        }
    });
    identify_->add_observer([weak](const p2p::IdentifyInfo& info) {
        auto self = weak.lock();
        if (!self) return;
        logger()->debug("Identified peer {}: {}", info.peer.to_base58(),
                        base::debug_quoted(info.protocol_version));
        for (const auto& a : info.listen_addrs) self->kad_->add_address(info.peer, a);
        self->remember_peer(info.peer, info.listen_addrs);
        self->autonat_->on_identify(info);
        if (std::ranges::find(info.protocols, std::string(p2p::relay::kHopProtocol)) != info.protocols.end()) {
            self->relays_.insert(info.peer.to_base58());
            if (self->reachability_ == "private") self->reserve_relays();
        }
    });
    dcutr_->add_observer([weak](const p2p::dcutr::Event& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* ok = std::get_if<p2p::dcutr::event::HolePunchSucceeded>(&ev)) {
            logger()->info("Direct connection to {} (hole punched)", ok->peer.to_base58());
            self->emit(node_event::RouteChanged{ok->peer.to_base58(), true, ""});
        } else if (const auto* failed = std::get_if<p2p::dcutr::event::HolePunchFailed>(&ev)) {
            logger()->info("Hole punching to {} failed: {}", failed->peer.to_base58(), failed->reason);
            self->emit(node_event::RouteChanged{failed->peer.to_base58(), false, failed->reason});
        }
    });
    autonat_->add_observer([weak](const p2p::autonat::ReachabilityChanged& ev) {
        auto self = weak.lock();
        if (!self) return;
        node_event::ReachabilityChanged out{std::string(p2p::autonat::to_string(ev.new_state)),
                                            ev.address ? ev.address->to_string() : std::string()};
        // Reached at a loopback or link-local address says nothing about the
        // internet (nodes on one machine), so the user is not told of it.
        if (ev.address && p2p::address_scope(*ev.address) != p2p::AddressScope::other) {
            logger()->debug("Reachable on this machine or link only: {}", out.address);
            return;
        }
        logger()->info("Reachability: {} {}", out.state, out.address);
        self->reachability_ = out.state;
        if (self->relay_) self->relay_->set_serving(out.state == "public");
        if (out.state == "private") self->reserve_relays();
        self->update_external_addrs();
        self->emit(out);
    });
    kad_->add_observer([weak](const p2p::kad::KadEvent& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* r = std::get_if<p2p::kad::kad_event::RoutingUpdated>(&ev)) {
            logger()->debug("Kademlia routing updated: {}", r->peer.to_base58());
            if (self->republish_names_ && !self->names_.my_names().empty()) {
                self->republish_names_ = false;
                for (const auto& name : self->names_.my_names()) self->put_own_record(name);
            }
            self->outbox_.peer_seen(r->peer.to_base58(), now_ms());
            self->pump_outbox();
        } else if (const auto* f = std::get_if<p2p::kad::kad_event::RecordFound>(&ev)) {
            self->on_record_found(f->query, f->key, f->value, f->peer);
        } else if (const auto* g = std::get_if<p2p::kad::kad_event::GetRecordFinished>(&ev)) {
            self->on_lookup_finished(g->query, g->key);
        }
    });
    if (mdns_) {
        mdns_->add_observer([weak](const p2p::mdns::Event& ev) {
            auto self = weak.lock();
            if (!self) return;
            if (const auto* d = std::get_if<p2p::mdns::Discovered>(&ev)) {
                for (const auto& p : d->peers) {
                    logger()->info("mDNS discovered peer: {} at {}", p.peer.to_base58(),
                                   p.address.to_string());
                    self->kad_->add_address(p.peer, p.address);
                    self->connect(p.peer);
                    self->outbox_.peer_seen(p.peer.to_base58(), now_ms());
                }
            } else if (const auto* e = std::get_if<p2p::mdns::Expired>(&ev)) {
                for (const auto& p : e->peers) logger()->debug("mDNS peer expired: {}", p.peer.to_base58());
            }
        });
    }
    gossipsub_->add_observer([weak](const p2p::gossipsub::Event& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* m = std::get_if<p2p::gossipsub::event::Message>(&ev)) {
            logger()->debug("Gossip message on topic '{}' from PeerId(\"{}\")", m->message.topic,
                            m->propagation_source.to_base58());
            self->on_gossip(m->author, m->message.topic, m->message.data.value_or(p2p::Bytes{}));
        }
    });
    dm_->on_request = [weak](p2p::RequestResponse::InboundRequest r) {
        if (auto self = weak.lock()) {
            self->on_inbound_request(r.peer, std::move(r.request), std::move(r.slot));
        } else {
            r.slot->refuse();
        }
    };
    dm_->on_response = [](p2p::RequestResponse::Response r) {
        // With the line for its request, this tells which message a peer
        // acknowledged.
        auto response = core::decode_direct_message_response(r.response);
        if (!response) {
            logger()->debug("undecodable response from {}: {}", r.peer.to_base58(), response.error().message());
            return;
        }
        logger()->debug("Response to request {} from {}: status {}", r.id, r.peer.to_base58(), response->status);
    };
    dm_->on_failure = [](p2p::RequestResponse::Failure f) {
        logger()->debug("Request {} to {} failed: {}", f.id, f.peer.to_base58(), f.error.chain());
    };
}

p2p::Task<base::Result<void>> Node::listen() {
    auto self = shared_from_this();
    for (const auto& addr : settings_.listen) {
        auto listening = co_await asio::co_spawn(swarm_->strand(), swarm_->listen(addr), asio::use_awaitable);
        if (!listening) co_return std::move(listening).error();
        if (auto tcp = addr.tcp_target()) logger()->info("ORVI node listening on port {}", tcp->port);
    }
    // Connections relayed to us, once a relay holds a reservation for us.
    if (auto circuit = p2p::Multiaddr::parse("/p2p-circuit")) {
        auto relayed = co_await asio::co_spawn(swarm_->strand(), swarm_->listen(*circuit), asio::use_awaitable);
        if (!relayed) logger()->warn("Relayed connections are off: {}", relayed.error().message());
    }
    dial_known_peers();
    pump_outbox();
    co_return base::Result<void>{};
}

void Node::stop() {
    if (stopped_) return;
    stopped_ = true;
    kad_->shutdown();
    autonat_->shutdown();
    if (mdns_) mdns_->stop();
    gossipsub_->stop();
    swarm_->shutdown();
    for (auto& [key, lookup] : lookups_) lookup->waiters.clear();
    lookups_.clear();
    if (outbox_timer_) outbox_timer_->cancel();
    if (refresh_timer_) refresh_timer_->cancel();
    // What is queued is committed before the store closes.
    if (store_) store_->stop();
}

const p2p::PeerId& Node::local_peer() const { return swarm_->local_peer(); }

std::vector<p2p::Multiaddr> Node::listen_addrs() const { return swarm_->listen_addrs(); }

bool Node::is_connected(std::string_view peer) const {
    return std::find(peers_.begin(), peers_.end(), peer) != peers_.end();
}

std::optional<Node::Route> Node::route_to(std::string_view peer) const {
    auto id = p2p::PeerId::from_base58(peer);
    if (!id) return std::nullopt;
    const auto conns = swarm_->connections_of(*id);
    if (conns.empty()) return std::nullopt;
    for (const auto& c : conns) {
        if (!c->remote_addr.is_relayed()) return Route::direct;
    }
    return Route::relayed;
}

void Node::update_external_addrs() {
    std::vector<p2p::Multiaddr> addrs;
    if (auto confirmed = autonat_->confirmed_address(); confirmed && reachability_ == "public") {
        addrs.push_back(*confirmed);
    }
    for (const auto& [relay, circuit] : reservations_) addrs.insert(addrs.end(), circuit.begin(), circuit.end());
    std::lock_guard lock(external_mutex_);
    external_addrs_ = std::move(addrs);
}

void Node::reserve_relays() {
    // Two relays: one can go away while the other still carries us.
    constexpr std::size_t kRelays = 2;
    for (const auto& relay : relays_) {
        if (reservations_.size() + reserving_.size() >= kRelays) break;
        if (reservations_.contains(relay) || reserving_.contains(relay) || !is_connected(relay)) continue;
        auto id = p2p::PeerId::from_base58(relay);
        if (!id) continue;
        reserving_.insert(relay);
        asio::co_spawn(swarm_->strand(), keep_reservation(*id), asio::detached);
    }
}

p2p::Task<void> Node::keep_reservation(p2p::PeerId relay) {
    auto self = shared_from_this();
    const std::string key = relay.to_base58();
    asio::steady_timer timer(swarm_->strand());
    // A relay that is not serving yet (still finding out that it is
    // public) is asked again a few times before another one is tried.
    int refusals = 0;
    while (!stopped_ && reachability_ == "private" && is_connected(key)) {
        auto reserved = co_await circuit_->reserve(relay);
        if (!reserved) {
            logger()->info("No reservation on relay {}: {}", key, reserved.error().message());
            if (++refusals == 4) break;
            timer.expires_after(std::chrono::seconds(10));
            (void)co_await timer.async_wait(p2p::use_tuple);
            continue;
        }
        refusals = 0;
        if (reservations_.find(key) == reservations_.end()) {
            logger()->info("Reachable through relay {}", key);
        }
        reservations_[key] = reserved->circuit_addrs;
        reserving_.erase(key);
        update_external_addrs();
        // Renewed two minutes before it ends (at once if it is that short).
        const auto left = reserved->expires - std::chrono::system_clock::now() - std::chrono::minutes(2);
        timer.expires_after(std::max<std::chrono::steady_clock::duration>(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(left), std::chrono::seconds(30)));
        (void)co_await timer.async_wait(p2p::use_tuple);
    }
    reserving_.erase(key);
    if (reservations_.erase(key) > 0) update_external_addrs();
    circuit_->drop_reservation(relay);
    if (!stopped_ && reachability_ == "private") reserve_relays();
}

bool Node::is_own_name(std::string_view name) const {
    const auto& own = names_.my_names();
    return std::find(own.begin(), own.end(), name) != own.end();
}

Node::Subscription Node::subscribe(Listener listener) {
    const std::uint64_t id = next_listener_++;
    listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return Subscription(weak_from_this(), id);
}

void Node::unsubscribe(std::uint64_t id) { listeners_.erase(id); }

void Node::emit(const NodeEvent& event) {
    // A listener may subscribe or unsubscribe while it runs. One dropped by
    // an earlier listener is not called: its owner may be gone.
    const std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> now(listeners_.begin(),
                                                                             listeners_.end());
    for (const auto& [id, l] : now) {
        if (!listeners_.contains(id)) continue;
        try {
            (*l)(event);
        } catch (const std::exception& e) {
            logger()->error("A listener failed: {}", e.what());
        }
    }
}

void Node::peer_up(const PeerId& peer) {
    std::string p = peer.to_base58();
    if (is_connected(p)) return;
    peers_.push_back(p);
    trust_.on_peer_connected();
    outbox_.peer_seen(p, now_ms());
    emit(node_event::PeerConnected{p});
    pump_outbox();
}

void Node::peer_down(const PeerId& peer) {
    std::string p = peer.to_base58();
    if (!is_connected(p)) return;
    std::erase(peers_, p);
    emit(node_event::PeerDisconnected{std::move(p)});
}

// --- Names.

namespace {
// A record lives this long past its signing; the owner signs it again
// every kRefreshEvery, so it never lapses while the owner runs, and a name
// whose owner has gone is free again a day later.
constexpr auto kRecordLifetime = std::chrono::hours(24);
constexpr auto kRefreshEvery = std::chrono::hours(1);
// An unsigned record carries no expiry; a name resolved from one is pinned
// as long as the hash table keeps such records.
constexpr auto kUnsignedPin = std::chrono::hours(48);

base::UtcTime utc_after(base::UtcTime t, std::chrono::seconds d) {
    t.seconds += d.count();
    return t;
}

std::int64_t unix_ms(base::UtcTime t) { return t.seconds * 1000 + t.nanos / 1'000'000; }
}  // namespace

base::Result<p2p::Bytes> Node::own_record(const std::string& name) {
    // The seq is the signing time in ms, and above the last one: higher
    // across restarts too without being stored.
    const base::UtcTime now = base::UtcTime::now();
    std::uint64_t seq = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_ms(now), 1));
    if (auto it = own_seq_.find(name); it != own_seq_.end()) seq = std::max(seq, it->second + 1);
    own_seq_[name] = seq;
    core::NameRecord record = core::NameRecord::create_signed(
        name, *key_, seq, now, utc_after(now, std::chrono::duration_cast<std::chrono::seconds>(kRecordLifetime)));
    auto value = core::NameRecord::to_bytes(record);
    if (!value) return std::move(value).error();
    names_.insert(std::move(record));
    return p2p::Bytes(value->begin(), value->end());
}

void Node::put_own_record(const std::string& name) {
    auto value = own_record(name);
    if (!value) {
        logger()->warn("Failed to encode the record of {}: {}", name, value.error().message());
        return;
    }
    if (auto q = kad_->put_record(name_key(name), std::move(*value)); !q) {
        logger()->warn("Failed to put DHT record: {}", q.error().message());
    }
}

void Node::arm_refresh_timer() {
    if (stopped_ || refresh_timer_) return;
    refresh_timer_.emplace(io_);
    refresh_timer_->expires_after(kRefreshEvery);
    refresh_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->stopped_) return;
        self->refresh_timer_.reset();
        for (const auto& name : self->names_.my_names()) self->put_own_record(name);
        self->arm_refresh_timer();
    });
}

void Node::register_name(const std::string& name) {
    names_.add_my_name(name);
    put_own_record(name);
    arm_refresh_timer();
    shown_name_ = name;
    if (store_) {
        store_->submit<void>([name, at = now_ms()](store::Database& db) { return db.add_own_name(name, at); },
                             [weak = weak_from_this(), name](base::Result<void> r) {
                                 auto self = weak.lock();
                                 if (self && !r) self->store_failed("the name " + name + ": " + r.error().message());
                             });
    }
    emit(node_event::NameRegistered{name});
}

std::string node_event::name_taken_text(std::string_view name) {
    return fmt::format("Name already taken: {}.orvi", name);
}

std::string node_event::reachability_text(const ReachabilityChanged& e) {
    if (e.state == "public") return fmt::format("  [i] Reachable from the internet at {}\n", e.address);
    if (e.state == "private") {
        return "  [i] Not reachable from the internet (behind a router); peers reach this node through relays\n";
    }
    return "  [i] Reachability from the internet: unknown\n";
}

void Node::claim_name(const std::string& name) {
    if (stopped_) return;
    if (is_own_name(name)) {
        register_name(name);
        return;
    }
    auto settled = [weak = weak_from_this(), name](const core::NameResolution::Outcome& outcome) {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        // Taken: another peer holds it under a live signed record (or the
        // name is pinned here to another peer). An unsigned record is no
        // claim: ours replaces it.
        const bool held = outcome.owner && *outcome.owner != self->my_peer_id_ &&
                          (outcome.trust == core::NameTrust::verified || outcome.trust == core::NameTrust::conflict);
        if (held) {
            logger()->info("Not registering {}: held by {}", name, *outcome.owner);
            self->emit(node_event::NameTaken{name, *outcome.owner});
            return;
        }
        self->register_name(name);
    };
    (void)begin_lookup(name, [&](Lookup& lookup) { lookup.then.push_back(std::move(settled)); });
}

std::shared_ptr<Node::Lookup> Node::begin_lookup(const std::string& name, const LookupHook& hook) {
    p2p::Bytes key = name_key(name);
    if (auto it = lookups_.find(key); it != lookups_.end() && !it->second->done) {
        if (hook) hook(*it->second);
        return it->second;
    }
    std::optional<core::NamePin> pin;
    if (auto p = pins_.find(name); p != pins_.end()) pin = p->second;
    auto lookup = std::make_shared<Lookup>(
        Lookup{name, key, 0, core::NameResolution(name, std::move(pin), base::UtcTime::now()), false, {}, {}});
    lookups_[key] = lookup;
    // Waiters are in place before the query starts: it may end at once.
    if (hook) hook(*lookup);
    // The query may report before its id is back (with nobody to ask it
    // ends at once): until then its events are taken as this lookup's.
    lookup->query = kQueryStarting;
    const p2p::kad::QueryId id = kad_->get_record(std::move(key));
    if (lookup->query == kQueryStarting) lookup->query = id;
    return lookup;
}

void Node::start_lookup(const std::string& name) {
    if (stopped_) return;
    (void)begin_lookup(name);
}

p2p::Task<std::optional<PeerId>> Node::resolve(std::string name,
                                               std::chrono::steady_clock::duration limit) {
    auto self = shared_from_this();
    if (const core::NameRecord* record = names_.get(name)) {
        auto peer = PeerId::from_base58(record->peer_id);
        if (peer) co_return std::move(*peer);
        co_return std::nullopt;
    }
    if (stopped_) co_return std::nullopt;
    auto [tx, rx] = make_oneshot<PeerId>();
    (void)begin_lookup(name, [&](Lookup& lookup) { lookup.waiters.push_back(std::move(tx)); });
    co_return co_await rx.receive(limit);
}

void Node::on_record_found(std::uint64_t query, const p2p::Bytes& key, const p2p::Bytes& value,
                           const std::optional<PeerId>& from) {
    auto it = lookups_.find(key);
    if (it == lookups_.end() || !it->second->is_query(query) || it->second->done) return;
    Lookup& lookup = *it->second;
    std::optional<std::string> from_text;
    if (from) from_text = from->to_base58();
    lookup.resolution.add(std::move(from_text), value);
    if (lookup.resolution.decided()) complete_lookup(lookup);
}

void Node::on_lookup_finished(std::uint64_t query, const p2p::Bytes& key) {
    auto it = lookups_.find(key);
    if (it == lookups_.end() || !it->second->is_query(query)) return;
    auto lookup = it->second;
    lookup->query = query;
    lookups_.erase(it);
    if (!lookup->done) complete_lookup(*lookup);
}

void Node::complete_lookup(Lookup& lookup) {
    lookup.done = true;
    const core::NameResolution::Outcome outcome = lookup.resolution.outcome();
    auto waiters = std::move(lookup.waiters);
    auto then = std::move(lookup.then);
    lookup.waiters.clear();
    lookup.then.clear();
    std::optional<PeerId> peer;
    if (outcome.owner) {
        if (auto parsed = PeerId::from_base58(*outcome.owner)) peer = std::move(*parsed);
    }
    if (peer) {
        const std::string& owner = *outcome.owner;
        const base::UtcTime now = base::UtcTime::now();
        core::NameRecord record = outcome.record && outcome.record->peer_id == owner
                                      ? *outcome.record
                                      : core::NameRecord::create(lookup.name, owner);
        record.name = lookup.name;
        std::optional<base::UtcTime> pinned_until;
        if (outcome.trust == core::NameTrust::conflict) {
            auto pin = pins_.find(lookup.name);
            pinned_until = pin != pins_.end() ? pin->second.expires : now;
            logger()->warn("{}.orvi is claimed by {}; keeping {} until {}", lookup.name,
                           outcome.rival ? outcome.rival->peer_id : std::string("another peer"), owner,
                           base::format_rfc3339(*pinned_until));
        } else if (owner != my_peer_id_) {
            // Pinned to the owner until its record expires.
            const base::UtcTime until =
                record.is_signed() && record.expires
                    ? *record.expires
                    : utc_after(now, std::chrono::duration_cast<std::chrono::seconds>(kUnsignedPin));
            pins_[lookup.name] = core::NamePin{owner, until};
            if (store_) {
                store_->submit<void>(
                    [r = store::ResolvedName{lookup.name, owner, now_ms(), unix_ms(until)}](store::Database& db) {
                        return db.save_name(r);
                    },
                    {});
            }
        }
        // Peers that hold something else get the record that won.
        if (outcome.record && outcome.record->peer_id == owner && !outcome.stale.empty()) {
            std::vector<PeerId> stale;
            for (const auto& p : outcome.stale) {
                if (auto id = PeerId::from_base58(p)) stale.push_back(std::move(*id));
            }
            if (auto value = core::NameRecord::to_bytes(*outcome.record); value && !stale.empty()) {
                kad_->put_record_to(lookup.key, p2p::Bytes(value->begin(), value->end()), std::move(stale));
            }
        }
        if (!is_own_name(lookup.name)) {
            labels_.set(owner, lookup.name + ".orvi");
            names_.insert(std::move(record));
        }
        emit(node_event::NameResolved{lookup.name, owner, outcome.trust,
                                      outcome.trust == core::NameTrust::conflict && outcome.rival
                                          ? std::optional<std::string>(outcome.rival->peer_id)
                                          : std::nullopt,
                                      pinned_until});
        for (auto& w : waiters) (void)w.send(*peer);
    }
    // Waiters get nothing when no owner was found: their senders go here.
    for (auto& f : then) f(outcome);
}

// --- Messages.

void Node::send_direct(const PeerId& peer, p2p::Bytes payload, std::string msg_type) {
    if (stopped_) return;
    core::DirectMessage message = outgoing_message(my_peer_id_, std::move(payload), std::move(msg_type));
    logger()->info("Sending direct message to {}", peer.to_base58());
    const p2p::RequestId id = dm_->send_request(peer, core::encode(message));
    logger()->debug("Direct message request {} to {}: {} of {} bytes", id, peer.to_base58(),
                    base::debug_quoted(message.msg_type), message.payload.size());
}

std::string Node::send_text(const PeerId& peer, std::string_view text) {
    store::StoredMessage m;
    m.id = new_message_id();
    m.kind = store::Kind::direct;
    m.peer = peer.to_base58();
    m.conversation = m.peer;
    m.outgoing = true;
    m.peer_name = labels_.short_label(m.peer);
    m.text = std::string(text);
    m.time_ms = now_ms();
    m.state = store::Delivery::pending;
    std::string id = m.id;
    if (!store_) {
        queue_outgoing(std::move(m), false);
        return id;
    }
    // Into the outbox once committed: a restart then finds it there.
    store_->submit<store::StoredMessage>(
        [m](store::Database& db) mutable -> base::Result<store::StoredMessage> {
            auto added = db.add_message(m);
            if (!added) return std::move(added).error();
            return m;
        },
        [weak = weak_from_this(), m](base::Result<store::StoredMessage> r) mutable {
            auto self = weak.lock();
            if (!self) return;
            if (r) {
                self->queue_outgoing(std::move(*r), true);
            } else {
                self->store_failed("a message to " + self->labels_.short_label(m.peer) + ": " + r.error().message());
                self->queue_outgoing(std::move(m), false);
            }
        });
    return id;
}

void Node::send_room_message(const std::string& room, const std::string& text,
                             const std::optional<std::string>& sender_name,
                             const std::optional<PeerId>& only_to) {
    const p2p::Bytes payload = room_payload(room, my_peer_id_, sender_name, text);
    // Peers relay it on under the name they show for us: the name, or the
    // start of our peer ID. A copy coming back that way is not shown.
    const std::string shown =
        sender_name && !sender_name->empty() ? *sender_name : first_chars(my_peer_id_, 12);
    (void)seen_rooms_.first_sighting(room, shown, text);
    if (!only_to) {
        keep(store::StoredMessage{0, new_message_id(), store::Kind::room, store::room_conversation(room), true,
                                  my_peer_id_, shown, room, text, now_ms(), store::Delivery::sent, 0});
    }
    if (only_to) {
        send_direct(*only_to, payload);
        return;
    }
    const std::vector<std::string> targets = peers_;
    for (const std::string& p : targets) {
        if (p == my_peer_id_) continue;
        auto peer = PeerId::from_base58(p);
        if (peer) send_direct(*peer, payload);
    }
}

void Node::join_room(const std::string& room) { gossipsub_->subscribe(chat::room_topic(room)); }

void Node::dial(const p2p::Multiaddr& address) {
    if (stopped_) return;
    logger()->info("Dialing {}", address.to_string());
    if (!swarm_->can_dial(address)) {
        logger()->error("Failed to dial {}: {}", address.to_string(), "Multiaddr is not supported");
        return;
    }
    // The dial runs on its own; its outcome shows up as a connection.
    auto swarm = swarm_;
    auto attempt = [swarm, address]() -> p2p::Task<void> {
        auto r = co_await swarm->dial(address);
        if (!r) logger()->debug("dial of {} failed: {}", address.to_string(), r.error().chain());
    };
    asio::co_spawn(swarm_->strand(), std::move(attempt), asio::detached);
}

void Node::connect(const PeerId& peer) {
    if (stopped_ || swarm_->is_connected(peer)) return;
    auto swarm = swarm_;
    auto attempt = [swarm, peer]() -> p2p::Task<void> {
        auto r = co_await swarm->connect(peer);
        if (!r) logger()->debug("connecting to {} failed: {}", peer.to_base58(), r.error().chain());
    };
    asio::co_spawn(swarm_->strand(), std::move(attempt), asio::detached);
}

void Node::on_inbound_request(const PeerId& from, p2p::Bytes request,
                              std::shared_ptr<p2p::ResponseSlot> slot) {
    auto message = core::decode_direct_message(request);
    if (!message) {
        logger()->debug("undecodable direct message from {}: {}", from.to_base58(),
                        message.error().message());
        slot->refuse();
        return;
    }
    if (message->msg_type == "content_request") {
        serve_content(from, *message, std::move(slot));
        return;
    }
    std::string p = from.to_base58();
    logger()->info("Direct message from {}", p);
    const std::string label = labels_.short_label(p);
    chat::DirectPayload payload = chat::interpret_direct_payload(chars(message->payload), label);
    if (auto* room = std::get_if<chat::DirectRoomMessage>(&payload)) {
        on_room_message(from, p, std::move(room->room), std::move(room->name), std::move(room->text));
        slot->respond(core::encode(core::DirectMessageResponse{true, {}, "", 200}));
        return;
    }
    auto& text = std::get<chat::DirectText>(payload);
    receive_text(from, std::move(p), label, std::move(text.text), std::move(text.id), std::move(slot));
}

void Node::receive_text(const PeerId& from, std::string from_text, std::string label, std::string text,
                        std::string id, std::shared_ptr<p2p::ResponseSlot> slot) {
    if (id.empty() || id.size() > kMaxMessageId) id = new_message_id();
    store::StoredMessage m;
    m.id = std::move(id);
    m.kind = store::Kind::direct;
    m.peer = std::move(from_text);
    m.conversation = m.peer;
    m.peer_name = std::move(label);
    m.text = std::move(text);
    m.time_ms = now_ms();
    m.state = store::Delivery::received;
    auto show = [](Node& node, const PeerId& peer, const store::StoredMessage& msg) {
        node.emit(node_event::DirectMessage{peer, msg.peer_name, msg.text, msg.id, msg.time_ms, msg.peer});
    };
    if (!store_) {
        show(*this, from, m);
        slot->respond(core::encode(core::DirectMessageResponse{true, {}, "", 200}));
        return;
    }
    // Acknowledged once it is safe here (journaled, or else committed): the
    // sender forgets a message only then. Shown once committed: a copy
    // already stored (our acknowledgement was lost) is acknowledged again
    // and not shown twice.
    auto acknowledge = [slot] { slot->respond(core::encode(core::DirectMessageResponse{true, {}, "", 200})); };
    const bool safe = store_->receive(
        m, [weak = weak_from_this(), from, m, slot, show, acknowledge](base::Result<bool> added, bool journaled) {
            auto self = weak.lock();
            if (!added) {
                if (journaled) {
                    // Acknowledged already and safe in the journal; the store
                    // tries again with the next message.
                    if (self) {
                        self->store_failed("a message from " + m.peer_name + " (kept in the journal, stored " +
                                           "when there is room): " + added.error().message());
                        show(*self, from, m);
                    }
                    return;
                }
                // Not acknowledged: the sender keeps it and tries again.
                if (self) {
                    self->store_failed("a message from " + m.peer_name + " (not acknowledged; " +
                                       "its sender will send it again): " + added.error().message());
                }
                slot->refuse();
                return;
            }
            if (self && *added) {
                show(*self, from, m);
            } else if (self) {
                logger()->debug("A copy of message {} from {} was acknowledged again", m.id, m.peer);
            }
            if (!journaled) acknowledge();
        });
    if (safe) acknowledge();
}

void Node::on_room_message(const PeerId& from, const std::string& from_text, std::string room,
                           std::string name, std::string text) {
    if (!seen_rooms_.first_sighting(room, name, text)) {
        logger()->debug("Dropped a repeated room message from {}", from_text);
        return;
    }
    // The relayed copy names the peer it came from as "sender".
    const p2p::Bytes payload = room_payload(room, from_text, name, text);
    const std::vector<std::string> targets = peers_;
    for (const std::string& target : targets) {
        if (target == from_text || target == my_peer_id_) continue;
        auto to = PeerId::from_base58(target);
        if (!to) continue;
        if (dm_->outstanding(*to) >= kRelayBacklog) {
            logger()->debug("Room relay to {} skipped: it is behind", target);
            continue;
        }
        send_direct(*to, payload);
    }
    std::string console_room = room;
    const std::int64_t at = now_ms();
    keep(store::StoredMessage{0, new_message_id(), store::Kind::room, store::room_conversation(room), false,
                              from_text, name, room, text, at, store::Delivery::received, 0});
    emit(node_event::RoomMessage{std::move(room), std::move(console_room), from_text, std::move(name),
                                 std::move(text), from, at});
}

void Node::on_gossip(const std::optional<PeerId>& author, const std::string& topic,
                     const p2p::Bytes& data) {
    std::optional<std::string> source;
    if (author) source = author->to_base58();
    std::optional<std::string_view> source_view;
    if (source) source_view = *source;
    auto message = chat::interpret_gossip_payload(chars(data), source_view, topic);
    if (!message) return;
    const std::int64_t at = now_ms();
    std::string sender = gossip_sender(data);
    keep(store::StoredMessage{0, new_message_id(), store::Kind::room, store::room_conversation(message->room), false,
                              sender, message->name, message->room, message->text, at,
                              store::Delivery::received, 0});
    emit(node_event::RoomMessage{std::move(message->room), chat::room_from_topic(topic), std::move(sender),
                                 std::move(message->name), std::move(message->text), std::nullopt, at});
}

// --- Sites.

void Node::serve_content(const PeerId& from, const core::DirectMessage& request,
                         std::shared_ptr<p2p::ResponseSlot> slot) {
    std::string path = base::utf8_lossy(chars(request.payload));
    logger()->info("Content request from {} for {}", from.to_base58(), base::debug_quoted(path));
    if (!release_timer_) release_timer_.emplace(io_);
    release_timer_->expires_after(kReleaseMemoryAfter);  // cancels the earlier wait
    release_timer_->async_wait([](boost::system::error_code ec) {
        if (!ec) base::release_freed_memory();
    });
    asio::post(file_worker(), [slot, dir = settings_.site_dir, path = std::move(path)] {
        auto answer = core::serve_content(dir, path);
        if (answer.status == 200) {
            logger()->info("Serving {} ({}, {} bytes)", answer.clean_path, answer.mime, answer.file_size);
        }
        slot->respond(std::move(answer.encoded));
    });
}

p2p::Task<FetchResult> Node::fetch(std::string name, std::string path) {
    auto self = shared_from_this();
    if (is_own_name(name)) co_return co_await fetch_own(std::move(path));
    std::optional<PeerId> peer;
    if (const core::NameRecord* record = names_.get(name)) {
        auto parsed = PeerId::from_base58(record->peer_id);
        if (!parsed) co_return FetchResult{FetchResult::Outcome::invalid_peer_id, {}};
        peer = std::move(*parsed);
    } else {
        peer = co_await resolve(name, settings_.fetch_resolve_limit);
        if (!peer) co_return FetchResult{FetchResult::Outcome::not_resolved, {}};
    }
    if (*peer == local_peer()) co_return co_await fetch_own(std::move(path));
    FetchResult result = co_await fetch_from(std::move(*peer), std::move(path));
    if (result.outcome == FetchResult::Outcome::timed_out && !is_own_name(name)) {
        // The owner may have moved: the next fetch looks the name up again.
        // Looked up again next time; the pin stays (an owner that is away
        // keeps its name).
        names_.forget(name);
    }
    co_return result;
}

p2p::Task<FetchResult> Node::fetch_from(PeerId peer, std::string path) {
    auto self = shared_from_this();
    core::DirectMessage message = outgoing_message(my_peer_id_, bytes_of(path), "content_request");
    auto answer = co_await dm_->request(std::move(peer), core::encode(message));
    if (!answer) {
        logger()->debug("Site fetch of {} failed: {}", base::debug_quoted(path), answer.error().chain());
        co_return FetchResult{FetchResult::Outcome::timed_out, {}};
    }
    auto response = core::decode_direct_message_response(*answer);
    if (!response) {
        logger()->debug("undecodable site answer: {}", response.error().message());
        co_return FetchResult{FetchResult::Outcome::timed_out, {}};
    }
    co_return FetchResult{FetchResult::Outcome::answered, content_result(std::move(*response))};
}

p2p::Task<FetchResult> Node::fetch_own(std::string path) {
    // The same rules as for a peer's request, without the network.
    auto work = [dir = settings_.site_dir, path = std::move(path)]() -> p2p::Task<p2p::Bytes> {
        co_return core::serve_content(dir, path).encoded;
    };
    p2p::Bytes encoded = co_await asio::co_spawn(file_worker(), std::move(work), asio::use_awaitable);
    auto response = core::decode_direct_message_response(encoded);
    if (!response) co_return FetchResult{FetchResult::Outcome::timed_out, {}};
    co_return FetchResult{FetchResult::Outcome::answered, content_result(std::move(*response))};
}


// --- The store and the outbox.

base::Result<void> Node::open_store() {
    if (!settings_.store_file) return {};
    auto opened = store::Store::open(*settings_.store_file, io_);
    if (!opened) return std::move(opened).error();
    store_ = std::move(opened).value();
    restore_from_store();
    return {};
}

// Start-up reads, before the worker takes any job: each is a query on an
// index, so a store with a long history opens as fast as an empty one.
void Node::restore_from_store() {
    store::Database& db = store_->database_before_start();
    if (auto names = db.names(kNamesRestored)) {
        // Oldest first, so the cache keeps the newest when it is full.
        for (auto it = names->rbegin(); it != names->rend(); ++it) {
            labels_.set(it->peer, it->name + ".orvi");
            names_.insert(core::NameRecord::create(it->name, it->peer));
            if (it->pinned_until_ms > 0) {
                base::UtcTime until{it->pinned_until_ms / 1000, 0};
                pins_[it->name] = core::NamePin{it->peer, until};
            }
        }
    } else {
        logger()->warn("Resolved names were not read from the store: {}", names.error().message());
    }
    if (auto own = db.own_names()) {
        stored_own_names_ = std::move(*own);
    } else {
        logger()->warn("Own names were not read from the store: {}", own.error().message());
    }
    if (auto peers = db.known_peers(settings_.dial_known_peers)) {
        known_peers_ = std::move(*peers);
    } else {
        logger()->warn("Known peers were not read from the store: {}", peers.error().message());
    }
    if (auto pending = db.pending()) {
        const std::int64_t now = now_ms();
        for (const auto& m : *pending) {
            outbox_.add(OutboxEntry{m.seq, m.id, m.peer, m.text, m.time_ms, m.attempts}, now);
            reported_pending_.insert(m.seq);
        }
        if (!pending->empty()) logger()->info("{} messages wait in the outbox", pending->size());
    } else {
        logger()->warn("The outbox was not read from the store: {}", pending.error().message());
    }
    store_->submit<void>([](store::Database& d) { return d.prune_peers(kKnownPeersKept); }, {});
}

std::vector<std::string> Node::register_stored_names() {
    std::vector<std::string> registered;
    for (const auto& name : stored_own_names_) {
        if (is_own_name(name) || !core::NameRecord::is_valid_name(name)) continue;
        register_name(name);
        registered.push_back(name);
    }
    stored_own_names_.clear();
    return registered;
}

void Node::dial_known_peers() {
    for (const auto& known : known_peers_) {
        auto peer = PeerId::from_base58(known.peer);
        if (!peer || known.peer == my_peer_id_) continue;
        bool any = false;
        for (const auto& text : known.addresses) {
            auto addr = p2p::Multiaddr::parse(text);
            if (!addr || !swarm_->can_dial(*addr)) continue;
            kad_->add_address(*peer, *addr);
            any = true;
        }
        if (any) connect(*peer);
    }
    if (!known_peers_.empty()) logger()->info("Dialling {} peers known from earlier runs", known_peers_.size());
    known_peers_.clear();
}

void Node::remember_peer(const PeerId& peer, const std::vector<p2p::Multiaddr>& addrs) {
    if (!store_ || peer == local_peer()) return;
    store::KnownPeer known;
    known.peer = peer.to_base58();
    known.last_seen_ms = now_ms();
    for (const auto& a : addrs) {
        if (known.addresses.size() >= kAddressesPerPeer) break;
        // Addresses a peer names for itself that lead nowhere from here.
        if (p2p::address_scope(a) == p2p::AddressScope::link_local || !swarm_->can_dial(a)) continue;
        if (auto tcp = a.tcp_target(); tcp && tcp->port == 0) continue;
        known.addresses.push_back(a.to_string());
    }
    if (known.addresses.empty()) return;
    store_->submit<void>([known = std::move(known)](store::Database& db) { return db.save_peer(known); }, {});
}

void Node::keep(store::StoredMessage message) {
    if (!store_) return;
    store_->submit<void>(
        [m = std::move(message)](store::Database& db) mutable -> base::Result<void> {
            auto added = db.add_message(m);
            if (!added) return std::move(added).error();
            return {};
        },
        [weak = weak_from_this()](base::Result<void> r) {
            auto self = weak.lock();
            if (self && !r) self->store_failed("a room message: " + r.error().message());
        });
}

void Node::store_failed(std::string what) {
    logger()->error("Not stored: {}", what);
    emit(node_event::StoreFailed{std::move(what)});
}

void Node::queue_outgoing(store::StoredMessage m, bool stored) {
    if (stopped_) return;
    if (!stored) {
        m.seq = next_unstored_seq_++;
        unstored_.insert(m.seq);
    }
    const std::string peer = m.peer;
    const std::int64_t now = now_ms();
    if (peer == my_peer_id_) {
        // A note to self: kept, and there is nobody to wait for.
        save_state(m.seq, store::Delivery::delivered, 0);
        emit_outgoing(OutboxEntry{m.seq, m.id, m.peer, m.text, m.time_ms, 0}, store::Delivery::delivered);
        unstored_.erase(m.seq);
        return;
    }
    outbox_.add(OutboxEntry{m.seq, std::move(m.id), m.peer, std::move(m.text), m.time_ms, 0}, now);
    pump_outbox();
    // Behind a peer that is known to be away: say so now rather than after
    // the next retry.
    report_pending(peer);
}

void Node::report_pending(const std::string& peer) {
    const std::int64_t now = now_ms();
    if (!outbox_.is_waiting(peer, now)) return;
    for (const OutboxEntry& e : outbox_.of(peer)) {
        if (reported_pending_.insert(e.seq).second) emit_outgoing(e, store::Delivery::pending);
    }
}

void Node::emit_outgoing(const OutboxEntry& e, store::Delivery state) {
    auto peer = PeerId::from_base58(e.peer);
    if (!peer) return;
    emit(node_event::OutgoingState{e.id, std::move(*peer), e.text, e.written_ms, state, !unstored_.contains(e.seq),
                                   state != store::Delivery::pending && reported_pending_.contains(e.seq)});
}

void Node::save_state(std::int64_t seq, store::Delivery state, int attempts) {
    if (!store_ || unstored_.contains(seq)) return;
    store_->submit<void>([=](store::Database& db) { return db.set_state(seq, state, attempts); },
                         [weak = weak_from_this()](base::Result<void> r) {
                             auto self = weak.lock();
                             if (self && !r) self->store_failed("a message's delivery state: " + r.error().message());
                         });
}

void Node::pump_outbox() {
    if (stopped_) return;
    const std::int64_t now = now_ms();
    for (OutboxEntry& e : outbox_.expire(now)) {
        logger()->info("A message to {} expired unacknowledged", e.peer);
        save_state(e.seq, store::Delivery::failed, e.attempts);
        emit_outgoing(e, store::Delivery::failed);
        reported_pending_.erase(e.seq);
        unstored_.erase(e.seq);
    }
    for (OutboxEntry& e : outbox_.take_due(now)) attempt(std::move(e));
    arm_outbox_timer();
}

void Node::arm_outbox_timer() {
    const auto at = outbox_.wake_at();
    if (!at) {
        if (outbox_timer_) outbox_timer_->cancel();
        return;
    }
    if (!outbox_timer_) outbox_timer_.emplace(io_);
    const auto delay = std::chrono::milliseconds(std::max<std::int64_t>(*at - now_ms(), 0) + 1);
    outbox_timer_->expires_after(delay);  // cancels the earlier wait
    outbox_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->pump_outbox();
    });
}

void Node::attempt(OutboxEntry entry) {
    auto peer = PeerId::from_base58(entry.peer);
    if (!peer) {
        // Not a peer ID: it can never be delivered.
        outbox_.failed(entry.seq, now_ms());
        return;
    }
    chat::ChatMessage chat;
    chat.id = entry.id;
    chat.sender = my_peer_id_;
    chat.sender_name = shown_name_;
    chat.content.value = chat::ChatContent::Text{entry.text};
    chat.timestamp = base::UtcTime::now();
    core::DirectMessage message = outgoing_message(my_peer_id_, bytes_of(chat::write_chat_message(chat)), "dm");
    logger()->info("Sending direct message to {}", entry.peer);
    auto request = [self = shared_from_this(), peer = std::move(*peer), encoded = core::encode(message),
                    entry = std::move(entry)]() mutable -> p2p::Task<void> {
        auto answer = co_await self->dm_->request(std::move(peer), std::move(encoded));
        bool acknowledged = false;
        if (answer) {
            auto response = core::decode_direct_message_response(*answer);
            acknowledged = response && response->accepted && response->status == 200;
            if (!acknowledged) logger()->debug("Message {} to {} was not accepted", entry.id, entry.peer);
        } else {
            logger()->debug("Message {} to {} not delivered: {}", entry.id, entry.peer, answer.error().chain());
        }
        self->attempt_done(entry, acknowledged);
    };
    asio::co_spawn(io_, std::move(request), asio::detached);
}

void Node::attempt_done(const OutboxEntry& entry, bool acknowledged) {
    const std::int64_t now = now_ms();
    if (acknowledged) {
        if (auto done = outbox_.acknowledged(entry.seq, now)) {
            save_state(entry.seq, store::Delivery::delivered, entry.attempts);
            emit_outgoing(*done, store::Delivery::delivered);
        }
        reported_pending_.erase(entry.seq);
        unstored_.erase(entry.seq);
    } else {
        outbox_.failed(entry.seq, now);
        save_state(entry.seq, store::Delivery::pending, entry.attempts);
        report_pending(entry.peer);
        // A name that led to this peer may lead elsewhere now: look it up
        // again so the next message by name finds its owner.
        const std::string label = labels_.short_label(entry.peer);
        if (label.ends_with(".orvi")) start_lookup(label.substr(0, label.size() - 5));
    }
    pump_outbox();
}

p2p::Task<base::Result<std::vector<store::StoredMessage>>> Node::history(std::string conversation,
                                                                         std::optional<std::int64_t> before,
                                                                         std::size_t limit) {
    if (!store_) co_return base::Error("This node keeps no history (it runs without a store)");
    auto self = shared_from_this();
    // Built outside the co_await: GCC 12 destroys a lambda temporary with
    // moved-in captures twice when it is made inside the awaited call.
    std::function<base::Result<std::vector<store::StoredMessage>>(store::Database&)> read =
        [conversation, before, limit](store::Database& db) { return db.history(conversation, before, limit); };
    co_return co_await store_->run<std::vector<store::StoredMessage>>(std::move(read));
}

p2p::Task<base::Result<std::vector<store::ConversationSummary>>> Node::conversations(std::size_t limit) {
    if (!store_) co_return base::Error("This node keeps no history (it runs without a store)");
    auto self = shared_from_this();
    std::function<base::Result<std::vector<store::ConversationSummary>>(store::Database&)> read =
        [limit](store::Database& db) { return db.conversations(limit); };
    co_return co_await store_->run<std::vector<store::ConversationSummary>>(std::move(read));
}

}  // namespace orvi
