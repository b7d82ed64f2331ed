/*
 * Runs the node's networking: it builds one swarm carrying Kademlia, Identify, request-response
 * direct messages, ping, mDNS and GossipSub, and drives them from a single loop on a strand. The
 * behaviours' callbacks only turn their reports into items in a bounded inbox. The loop takes
 * either a command from the application or an inbox item, choosing at random when both are ready.
 * It handles each to completion, turning commands into calls on the behaviours and items into
 * events sent to the application. Content requests are read and encoded off the loop on a
 * one-thread pool. create builds and installs everything, run listens and then loops, and stop
 * posts the shutdown onto the strand and wakes an idle loop.
 */
#include "orvi-core/src/network/node_network.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

#include "base/src/log.hpp"
#include "base/src/memory.hpp"
#include "base/src/utf8.hpp"
#include "orvi-core/src/network/content_server.hpp"
#include "orvi-core/src/site/site_manager.hpp"
#include "p2p/discovery/mdns/mdns.hpp"
#include "p2p/protocols/gossipsub/gossipsub.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/kademlia.hpp"
#include "p2p/protocols/ping/ping.hpp"
#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/swarm/swarm.hpp"

namespace orvi::core {

using p2p::PeerId;

namespace {

// What the behaviours report, waiting for the run loop. Each is handled
// completely, one at a time, like a command.
namespace item {
struct ListenAddr {
    p2p::Multiaddr address;
};
struct ConnectionClosed {
    PeerId peer;
};
struct RoutingUpdated {
    PeerId peer;
};
struct RecordFound {
    p2p::Bytes key;
    p2p::Bytes value;
};
struct Identified {
    PeerId peer;
    std::string protocol_version;
    std::vector<p2p::Multiaddr> listen_addrs;
};
// The slot carries the reply to the peer; every path through push and handle either responds on it
// or refuses it.
struct InboundRequest {
    PeerId peer;
    p2p::Bytes request;
    std::shared_ptr<p2p::ResponseSlot> slot;
};
// The id is looked up in tags to give the application back the tag it attached to the request.
struct Response {
    PeerId peer;
    p2p::RequestId id;
    p2p::Bytes response;
};
// forwarder is the peer the message came through, author the optional originator; data is empty
// when the gossip message carried none.
struct Gossip {
    PeerId forwarder;
    std::optional<PeerId> author;
    std::string topic;
    p2p::Bytes data;
};
struct MdnsDiscovered {
    std::vector<p2p::mdns::PeerAddress> peers;
};
struct MdnsExpired {
    std::vector<p2p::mdns::PeerAddress> peers;
};
}  // namespace item

using SwarmItem = std::variant<item::ListenAddr, item::ConnectionClosed, item::RoutingUpdated,
                               item::RecordFound, item::Identified, item::InboundRequest,
                               item::Response, item::Gossip, item::MdnsDiscovered,
                               item::MdnsExpired>;

// Items the behaviours may queue while the loop waits on a full event
// queue; past this, new inbound requests are refused and other reports are
// dropped, so a stalled consumer costs bounded memory.
constexpr std::size_t kMaxPendingItems = 4096;
// Quiet period after the last content request before freed memory is released; each new content
// request restarts it.
constexpr std::chrono::seconds kReleaseMemoryAfter{10};

// Site files are read and encoded on a thread of their own: the event loop
// never waits on the disk, and a large file does not hold up other peers.
p2p::asio::thread_pool& file_worker() {
    // A single thread, so file requests are served one at a time in the order they were posted.
    static p2p::asio::thread_pool pool(1);
    return pool;
}

}  // namespace

// (Events are built in named variables before they are sent: GCC 12
// destroys aggregate temporaries inside a co_await expression twice.)
struct NodeNetwork::Impl : std::enable_shared_from_this<Impl> {
    p2p::Executor io;
    // Built from io in create; the swarm, run's body, the loop, stop's shutdown and the dial
    // attempts all run on it.
    p2p::Executor strand;
    std::shared_ptr<p2p::Swarm> swarm;
    std::shared_ptr<p2p::Identify> identify;
    std::shared_ptr<p2p::kad::Kademlia> kad;
    std::shared_ptr<p2p::RequestResponse> dm;
    std::shared_ptr<p2p::mdns::Mdns> mdns;
    std::shared_ptr<p2p::gossipsub::Gossipsub> gossipsub;
    EventSender event_tx;
    CommandReceiver command_rx;
    // Peers already reported to the application as connected; it ensures PeerConnected is sent
    // once per peer and PeerDisconnected only for peers in it.
    std::set<PeerId> peers;
    // First-in, first-out reports, never more than kMaxPendingItems long.
    std::deque<SwarmItem> inbox;
    // Set only while the loop is idle; push and stop cancel it to wake the loop.
    std::shared_ptr<detail::WakeTimer> inbox_waiter;
    // Tags of our outstanding requests, by the request-response layer's id.
    std::unordered_map<p2p::RequestId, RequestTag> tags;
    // Used only to pick which source the loop serves first.
    std::mt19937 rng{std::random_device{}()};
    // Set once, on the strand, by stop; the loop exits when it sees it.
    bool stopped = false;
    std::shared_ptr<spdlog::logger> log = base::log::get("orvi_core::network");
    // Fires a while after the last site file request: the memory kept for
    // the next large answer goes back to the system once a burst is over.
    std::optional<p2p::asio::steady_timer> release_timer;

    void push(SwarmItem it) {
        if (inbox.size() >= kMaxPendingItems) {
            // A refused request is still answered, so the peer's slot is not left pending when the
            // item is dropped.
            if (auto* req = std::get_if<item::InboundRequest>(&it)) req->slot->refuse();
            log->warn("network events are not being taken; one was dropped");
            return;
        }
        inbox.push_back(std::move(it));
        // Cancelling ends the idle loop's async_wait, so the new item is taken at once.
        if (inbox_waiter) inbox_waiter->cancel();
    }

    void install();
    p2p::Task<void> loop();
    p2p::Task<void> handle(NetworkCommand cmd);
    p2p::Task<void> handle(SwarmItem it);
    p2p::Task<void> peer_seen(const PeerId& peer);
    void serve_content(const PeerId& from, const DirectMessage& request,
                       std::shared_ptr<p2p::ResponseSlot> slot);
};

// Attaches one observer per behaviour and the three request-response callbacks. Each forwards only
// the event kinds it names and ignores all others. Capturing a weak pointer keeps the behaviours,
// which Impl owns, from keeping Impl alive in turn.
void NodeNetwork::Impl::install() {
    std::weak_ptr<Impl> weak = weak_from_this();
    swarm->add_observer([weak](const p2p::SwarmEvent& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* e = std::get_if<p2p::swarm_event::NewListenAddr>(&ev)) {
            self->push(item::ListenAddr{e->address});
        } else if (const auto* c = std::get_if<p2p::swarm_event::ConnectionClosed>(&ev)) {
            self->push(item::ConnectionClosed{c->peer});
        }
    });
    identify->add_observer([weak](const p2p::IdentifyInfo& info) {
        if (auto self = weak.lock()) {
            self->push(item::Identified{info.peer, info.protocol_version, info.listen_addrs});
        }
    });
    kad->add_observer([weak](const p2p::kad::KadEvent& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* r = std::get_if<p2p::kad::kad_event::RoutingUpdated>(&ev)) {
            self->push(item::RoutingUpdated{r->peer});
        } else if (const auto* f = std::get_if<p2p::kad::kad_event::RecordFound>(&ev)) {
            self->push(item::RecordFound{f->key, f->value});
        }
    });
    mdns->add_observer([weak](const p2p::mdns::Event& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* d = std::get_if<p2p::mdns::Discovered>(&ev)) {
            self->push(item::MdnsDiscovered{d->peers});
        } else if (const auto* e = std::get_if<p2p::mdns::Expired>(&ev)) {
            self->push(item::MdnsExpired{e->peers});
        }
    });
    gossipsub->add_observer([weak](const p2p::gossipsub::Event& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* m = std::get_if<p2p::gossipsub::event::Message>(&ev)) {
            self->push(item::Gossip{m->propagation_source, m->author, m->message.topic,
                                    m->message.data.value_or(p2p::Bytes{})});
        }
    });
    dm->on_request = [weak](p2p::RequestResponse::InboundRequest r) {
        if (auto self = weak.lock()) {
            self->push(item::InboundRequest{r.peer, std::move(r.request), std::move(r.slot)});
        } else {
            // With no Impl left, the request is refused here so the slot still gets an answer.
            r.slot->refuse();
        }
    };
    dm->on_response = [weak](p2p::RequestResponse::Response r) {
        if (auto self = weak.lock()) self->push(item::Response{r.peer, r.id, std::move(r.response)});
    };
    dm->on_failure = [weak](p2p::RequestResponse::Failure f) {
        // A failed request produces no event; only its tag is forgotten.
        if (auto self = weak.lock()) self->tags.erase(f.id);
    };
}

// Builds the behaviours over the swarm, installs them, then starts mDNS. A failing gossipsub
// install or mDNS start returns its error with context. port is only logged here; run binds it.
base::Result<std::unique_ptr<NodeNetwork>> NodeNetwork::create(p2p::Executor io,
                                                               const NodeIdentity& identity,
                                                               std::uint16_t port,
                                                               EventSender event_tx,
                                                               CommandReceiver command_rx) {
    // make_shared is needed because install and the loop use weak_from_this and shared_from_this.
    auto impl = std::make_shared<Impl>();
    impl->io = io;
    impl->strand = p2p::asio::make_strand(io);
    impl->event_tx = std::move(event_tx);
    impl->command_rx = std::move(command_rx);

    p2p::SwarmConfig swarm_config;
    swarm_config.upgrade_timeout = std::chrono::seconds(10);
    impl->swarm = std::make_shared<p2p::Swarm>(impl->strand, io, identity.keypair().clone(), swarm_config);

    p2p::kad::KademliaConfig kad_config;  // the DHT defaults, 60 s query timeout
    impl->kad = std::make_shared<p2p::kad::Kademlia>(impl->swarm, kad_config);

    p2p::IdentifyConfig id_config;
    id_config.protocol_version = "/orvi/id/1.0.0";
    impl->identify = std::make_shared<p2p::Identify>(impl->swarm, id_config);

    p2p::RequestResponseConfig dm_config;
    dm_config.protocol = std::string(kDirectMessageProtocol);
    dm_config.max_request_size = kMaxRequestBytes;
    dm_config.max_response_size = kMaxResponseBytes;
    dm_config.timeout = std::chrono::seconds(10);
    dm_config.max_concurrent_streams = 100;
    impl->dm = std::make_shared<p2p::RequestResponse>(impl->swarm, dm_config);

    p2p::mdns::Config mdns_config;  // records live 360 s, a query every 300 s, IPv4 only
    impl->mdns = p2p::mdns::Mdns::for_swarm(impl->swarm, mdns_config);

    // GossipSub: heartbeat 5 s, D = 2, D_low = 1, D_high = 4, D_out = 1,
    // permissive validation, messages signed with the node's key; the rest
    // at the defaults.
    p2p::gossipsub::Config gossip_config;
    if (!gossip_config.validate()) return base::Error("Valid gossipsub config");
    impl->gossipsub = std::make_shared<p2p::gossipsub::Gossipsub>(impl->swarm, gossip_config);

    // The observers are attached before GossipSub installs and before mDNS starts, so their
    // earliest reports reach the inbox.
    impl->kad->install();
    impl->identify->install();
    impl->dm->install();
    p2p::install_ping_handler(*impl->swarm);
    impl->install();
    if (auto installed = impl->gossipsub->install(); !installed) {
        return std::move(installed).error().context("Failed to create gossipsub behaviour");
    }
    if (auto started = impl->mdns->start(); !started) {
        return std::move(started).error().context("Failed to create mDNS behaviour");
    }

    impl->log->info("Network node created: {} on port {}", identity.peer_id().to_base58(), port);
    return std::unique_ptr<NodeNetwork>(new NodeNetwork(std::move(impl)));
}

// stop only posts its work, and the posted task holds its own reference to Impl, so shutdown still
// runs after this object is gone.
NodeNetwork::~NodeNetwork() { stop(); }

const PeerId& NodeNetwork::local_peer() const { return impl_->swarm->local_peer(); }

std::vector<p2p::Multiaddr> NodeNetwork::listen_addrs() const {
    // Returns a copy of the swarm's current snapshot.
    return *impl_->swarm->listen_addrs_snapshot();
}

// Safe to call more than once: the stopped flag makes later calls do nothing. Cancelling the
// waiter lets an idle loop notice stopped and return.
void NodeNetwork::stop() {
    auto impl = impl_;
    p2p::asio::post(impl->strand, [impl] {
        if (impl->stopped) return;
        impl->stopped = true;
        impl->kad->shutdown();
        impl->mdns->stop();
        impl->gossipsub->stop();
        impl->swarm->shutdown();
        if (impl->inbox_waiter) impl->inbox_waiter->cancel();
    });
}

p2p::Task<base::Result<void>> NodeNetwork::run(std::uint16_t port) {
    auto impl = impl_;
    auto body = [impl, port]() -> p2p::Task<base::Result<void>> {
        auto addr = p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/" + std::to_string(port));
        if (!addr) co_return base::Error("Invalid listen address");
        auto listening = co_await impl->swarm->listen(*addr);
        if (!listening) co_return std::move(listening).error();
        impl->log->info("ORVI node listening on port {}", port);
        co_await impl->loop();
        co_return base::Result<void>{};
    };
    auto result = co_await p2p::asio::co_spawn(impl->strand, std::move(body), p2p::asio::use_awaitable);
    co_return result;
}

p2p::Task<void> NodeNetwork::Impl::loop() {
    // Keeps Impl alive for as long as the loop runs.
    auto self = shared_from_this();
    bool commands_open = true;
    while (!stopped) {
        // Fair selection: when both sources have an item, either may go first.
        const bool swarm_first = std::uniform_int_distribution<int>(0, 1)(rng) == 0;
        std::optional<NetworkCommand> cmd;
        std::optional<SwarmItem> it;
        auto take_item = [&] {
            if (inbox.empty()) return false;
            it = std::move(inbox.front());
            inbox.pop_front();
            return true;
        };
        auto take_command = [&] {
            if (!commands_open) return false;
            bool ended = false;
            cmd = command_rx.try_receive(ended);
            if (ended) commands_open = false;  // every sender is gone: serve the network alone
            return cmd.has_value();
        };
        // If the preferred source is empty the other is tried. Short-circuiting means at most one
        // of cmd and it is filled.
        if (swarm_first ? (take_item() || take_command()) : (take_command() || take_item())) {
            if (cmd) {
                co_await handle(std::move(*cmd));
            } else {
                co_await handle(std::move(*it));
            }
            continue;
        }
        // Nothing to do: wait for a report or a command.
        inbox_waiter = detail::make_waiter(strand);
        // After the commands end, only the inbox is waited on. When wait_readable returns false
        // the loop goes round again without waiting.
        const bool wait = !commands_open || command_rx.wait_readable(inbox_waiter);
        if (wait && !stopped) co_await inbox_waiter->async_wait(p2p::use_tuple);
        // Unregisters the waiter before it is dropped, so the receiver holds no stale one.
        command_rx.forget(inbox_waiter);
        inbox_waiter.reset();
    }
}

// A peer found both through routing and through mDNS is reported once, until a ConnectionClosed
// removes it from peers.
p2p::Task<void> NodeNetwork::Impl::peer_seen(const PeerId& peer) {
    if (peers.insert(peer).second) {
        NetworkEvent ev = event::PeerConnected{peer};
        co_await event_tx.send(std::move(ev));
    }
}

// Each branch starts an operation and returns without awaiting its outcome; results come back
// later as inbox items or, for dials, as swarm events.
p2p::Task<void> NodeNetwork::Impl::handle(NetworkCommand cmd) {
    auto self = shared_from_this();
    if (auto* send = std::get_if<command::SendDirectMessage>(&cmd)) {
        log->info("Sending direct message to {}", send->peer.to_base58());
        const p2p::RequestId id = dm->send_request(send->peer, encode(send->message));
        // With the line for its response below, this tells which message a
        // peer acknowledged.
        log->debug("Direct message request {} to {}: {} of {} bytes", id, send->peer.to_base58(),
                   base::debug_quoted(send->message.msg_type), send->message.payload.size());
        // Tags are kept only when given and are removed by the matching response or failure.
        if (send->tag) tags.emplace(id, *send->tag);
    } else if (auto* put = std::get_if<command::PutRecord>(&cmd)) {
        if (auto q = kad->put_record(std::move(put->key), std::move(put->value)); !q) {
            log->warn("Failed to put DHT record: {}", q.error().message());
        }
    } else if (auto* get = std::get_if<command::GetRecord>(&cmd)) {
        kad->get_record(std::move(get->key));
    } else if (auto* dial = std::get_if<command::Dial>(&cmd)) {
        log->info("Dialing {}", dial->address.to_string());
        // Only addresses that yield a TCP target are dialled; others are logged and dropped.
        if (!dial->address.tcp_target()) {
            log->error("Failed to dial {}: {}", dial->address.to_string(),
                       "Multiaddr is not supported");
        } else {
            // The dial runs on its own; its outcome shows up as swarm events.
            auto swarm_ref = swarm;
            auto address = dial->address;
            // Copies of the swarm pointer, address and logger are captured because the detached
            // coroutine outlives cmd.
            auto attempt = [swarm_ref, address, lg = log]() -> p2p::Task<void> {
                auto r = co_await swarm_ref->dial(address);
                if (!r) lg->debug("dial of {} failed: {}", address.to_string(), r.error().chain());
            };
            p2p::asio::co_spawn(strand, std::move(attempt), p2p::asio::detached);
        }
    } else if (auto* pub = std::get_if<command::Publish>(&cmd)) {
        if (auto id = gossipsub->publish(pub->topic, std::move(pub->data)); !id) {
            log->warn("Failed to publish gossip: {}", id.error().message());
        }
    } else if (auto* sub = std::get_if<command::Subscribe>(&cmd)) {
        // Subscribing twice is harmless; it cannot fail here.
        gossipsub->subscribe(sub->topic);
    }
    co_return;
}

p2p::Task<void> NodeNetwork::Impl::handle(SwarmItem it) {
    auto self = shared_from_this();
    if (auto* l = std::get_if<item::ListenAddr>(&it)) {
        log->info("Listening on {}", l->address.to_string());
    } else if (auto* c = std::get_if<item::ConnectionClosed>(&it)) {
        // The disconnect is reported only for a peer that was reported connected; erasing it lets
        // a later sighting send PeerConnected again.
        if (peers.erase(c->peer) > 0) {
            NetworkEvent ev = event::PeerDisconnected{c->peer};
            co_await event_tx.send(std::move(ev));
        }
    } else if (auto* r = std::get_if<item::RoutingUpdated>(&it)) {
        log->debug("Kademlia routing updated: {}", r->peer.to_base58());
        co_await peer_seen(r->peer);
    } else if (auto* f = std::get_if<item::RecordFound>(&it)) {
        {
            NetworkEvent ev = event::RecordFound{std::move(f->key), std::move(f->value)};
            co_await event_tx.send(std::move(ev));
        }
    } else if (auto* i = std::get_if<item::Identified>(&it)) {
        log->debug("Identified peer {}: {}", i->peer.to_base58(), base::debug_quoted(i->protocol_version));
        // Feeds each address the peer announces into Kademlia's routing table.
        for (const auto& a : i->listen_addrs) kad->add_address(i->peer, a);
    } else if (auto* req = std::get_if<item::InboundRequest>(&it)) {
        auto message = decode_direct_message(req->request);
        if (!message) {
            log->debug("undecodable direct message from {}: {}", req->peer.to_base58(),
                       message.error().message());
            req->slot->refuse();
            co_return;
        }
        // Content requests are answered by serve_content and never passed to the application;
        // their reply is sent from the file worker.
        if (message->msg_type == "content_request") {
            serve_content(req->peer, *message, req->slot);
            co_return;
        }
        log->info("Direct message from {}", req->peer.to_base58());
        {
            NetworkEvent ev = event::DirectMessageReceived{req->peer, std::move(*message)};
            co_await event_tx.send(std::move(ev));
        }
        // The acknowledgement goes out only after the event has been sent, so a slow consumer
        // delays the peer's answer too.
        req->slot->respond(encode(DirectMessageResponse{true, {}, "", 200}));
    } else if (auto* g = std::get_if<item::Gossip>(&it)) {
        log->debug("Gossip message on topic '{}' from PeerId(\"{}\")", g->topic, g->forwarder.to_base58());
        NetworkEvent ev = event::GossipMessage{g->author, std::move(g->topic), std::move(g->data)};
        co_await event_tx.send(std::move(ev));
    } else if (auto* d = std::get_if<item::MdnsDiscovered>(&it)) {
        for (const auto& p : d->peers) {
            log->info("mDNS discovered peer: {} at {}", p.peer.to_base58(), p.address.to_string());
            kad->add_address(p.peer, p.address);
            // Each discovered address is given to Kademlia before the peer is reported.
            co_await peer_seen(p.peer);
        }
    } else if (auto* e = std::get_if<item::MdnsExpired>(&it)) {
        for (const auto& p : e->peers) log->debug("mDNS peer expired: {}", p.peer.to_base58());
    } else if (auto* resp = std::get_if<item::Response>(&it)) {
        std::optional<RequestTag> tag;
        // The tag is taken out before decoding, so it is forgotten even when the response cannot
        // be decoded.
        if (auto t = tags.find(resp->id); t != tags.end()) {
            tag = t->second;
            tags.erase(t);
        }
        auto response = decode_direct_message_response(resp->response);
        if (!response) {
            log->debug("undecodable response from {}: {}", resp->peer.to_base58(),
                       response.error().message());
            co_return;
        }
        log->debug("DM response from {}", resp->peer.to_base58());
        log->debug("Response to request {} from {}: status {}", resp->id, resp->peer.to_base58(),
                   response->status);
        {
            NetworkEvent ev = event::ResponseReceived{resp->peer, std::move(*response), tag};
            co_await event_tx.send(std::move(ev));
        }
    }
}

// The payload is taken as a path, with invalid UTF-8 replaced rather than rejected. The release
// timer is restarted on the strand, and the file work is posted to the worker thread.
void NodeNetwork::Impl::serve_content(const PeerId& from, const DirectMessage& request,
                                      std::shared_ptr<p2p::ResponseSlot> slot) {
    std::string path = base::utf8_lossy(std::string_view(
        reinterpret_cast<const char*>(request.payload.data()), request.payload.size()));
    log->info("Content request from {} for {}", from.to_base58(), base::debug_quoted(path));
    // Created lazily, bound to the strand, and reused for every later request.
    if (!release_timer) release_timer.emplace(strand);
    release_timer->expires_after(kReleaseMemoryAfter);  // cancels the earlier wait
    release_timer->async_wait([](boost::system::error_code ec) {
        // A restarted wait ends with an error, so only a wait that runs its full time releases
        // memory: requests at 0 s and 4 s give one release at 14 s.
        if (!ec) base::release_freed_memory();
    });
    auto lg = log;
    p2p::asio::post(file_worker(), [lg, slot, path = std::move(path)] {
        // The encoded answer is sent whatever its status; only a 200 is logged.
        auto answer = orvi::core::serve_content(SiteManager::serving_dir(), path);
        if (answer.status == 200) {
            lg->info("Serving {} ({}, {} bytes)", answer.clean_path, answer.mime, answer.file_size);
        }
        slot->respond(std::move(answer.encoded));
    });
}

}  // namespace orvi::core
