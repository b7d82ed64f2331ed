/*
 * Runs a peer's connections: it listens and dials through the first transport that accepts an
 * address, upgrades each raw connection with the local identity and the configured multiplexer,
 * and keeps the resulting connections in maps by peer and by id. Each connection runs on its own
 * strand made from the io executor, while a session's close is posted back to strand_ before the
 * maps change. Inbound streams are negotiated on the connection's strand and handed to the handler
 * registered for the chosen protocol. Limits on total, per-peer and per-IP connections are checked
 * both before an upgrade and again when it completes. connect shares one dial among concurrent
 * callers through the dialing_ signals.
 */
#include "p2p/swarm/swarm.hpp"

#include <algorithm>

#include "p2p/swarm/address_scope.hpp"
#include "p2p/transport/tcp.hpp"
#include "p2p/transport/upgrader.hpp"

namespace p2p {

// local_peer_ is computed from identity_ after it has been moved in, so this relies on identity_
// being initialised first. snapshot_ starts as an empty list, so listen_addrs_snapshot never
// returns null before the first listen.
Swarm::Swarm(Executor strand, Executor io, Ed25519Keypair identity, SwarmConfig config,
             std::vector<std::shared_ptr<Transport>> transports)
    : strand_(std::move(strand)),
      io_(std::move(io)),
      identity_(std::move(identity)),
      local_peer_(PeerId::from_public_key(identity_.public_key())),
      config_(config),
      log_(base::log::get("p2p::swarm")),
      transports_(std::move(transports)),
      snapshot_(std::make_shared<const std::vector<Multiaddr>>()) {
    // With no transports given, TCP is the only one.
    if (transports_.empty()) transports_.push_back(std::make_shared<TcpTransport>());
}

Swarm::~Swarm() = default;

void Swarm::set_handler(std::string protocol, StreamHandler handler) {
    // A second handler for the same protocol replaces the first; no entry is ever removed.
    handlers_[std::move(protocol)] = std::move(handler);
}

std::vector<std::string> Swarm::protocols() const {
    std::vector<std::string> out;
    for (const auto& [name, h] : handlers_) out.push_back(name);
    return out;
}

void Swarm::add_observer(Observer observer) { observers_.push_back(std::move(observer)); }

void Swarm::emit(const SwarmEvent& ev) {
    // Observers run synchronously, in the order they were added.
    for (const auto& o : observers_) o(ev);
}

std::vector<Multiaddr> Swarm::listen_addrs() const { return listen_addrs_; }

// listen swaps in a new vector instead of changing the old one, so a caller holding a returned
// snapshot keeps a fixed list.
std::shared_ptr<const std::vector<Multiaddr>> Swarm::listen_addrs_snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

Transport* Swarm::transport_for(const Multiaddr& addr, bool listen) const {
    for (const auto& t : transports_) {
        // Order decides: the first transport in transports_ that claims the address wins.
        if (listen ? t->can_listen(addr) : t->can_dial(addr)) return t.get();
    }
    return nullptr;
}

namespace {

// What a transport is given to dial: the address without its final /p2p/,
// except for a relayed address, whose final /p2p/ names the peer the relay
// is to connect us to, which the circuit transport needs.
Multiaddr transport_address(const Multiaddr& addr) {
    // For example, an address ending in /p2p-circuit/p2p/<B> keeps /p2p/<B>, while a direct
    // address ending in /p2p/<B> loses it.
    for (const auto& c : addr.components()) {
        if (c.code == multiaddr_code::p2p_circuit) return addr;
    }
    return addr.without_peer_id();
}

}  // namespace

bool Swarm::can_dial(const Multiaddr& addr) const {
    // Only checks that some transport claims the address, not that it is reachable.
    return transport_for(transport_address(addr), false) != nullptr;
}

Task<base::Result<std::vector<Multiaddr>>> Swarm::listen(const Multiaddr& addr) {
    auto self = shared_from_this();
    Transport* transport = transport_for(addr, true);
    if (!transport) co_return base::Error("cannot listen on " + addr.to_string());
    auto made = co_await transport->listen(strand_, addr);
    if (!made) co_return std::move(made).error();
    std::shared_ptr<Listener> listener = std::move(*made);
    // The listener's own addresses are recorded rather than addr, so a request for port 0 is
    // stored as whatever the listener reports.
    const std::vector<Multiaddr> addrs = listener->addresses();
    listeners_.push_back(listener);
    listen_addrs_.insert(listen_addrs_.end(), addrs.begin(), addrs.end());
    {
        std::lock_guard lock(snapshot_mutex_);
        snapshot_ = std::make_shared<const std::vector<Multiaddr>>(listen_addrs_);
    }
    for (const auto& a : addrs) emit(swarm_event::NewListenAddr{a});
    // The loop runs detached; the shared_from_this it takes keeps the swarm alive while it waits.
    asio::co_spawn(strand_, accept_loop(listener), asio::detached);
    co_return addrs;
}

Task<void> Swarm::accept_loop(std::shared_ptr<Listener> listener) {
    auto self = shared_from_this();
    while (!shut_down_ && listener->is_open()) {
        // Each accepted connection gets a fresh strand, which is passed to accept and later used
        // for its upgrade and session.
        const Executor conn_strand = asio::make_strand(io_);
        auto raw = co_await listener->accept(conn_strand);
        // Shutdown or close may have happened while accept was pending.
        if (shut_down_ || !listener->is_open()) co_return;
        if (!raw) {
            // Out of descriptors and the like: back off briefly, keep serving.
            log_->warn("accept failed: {}", raw.error().chain());
            // Waits 50 ms before accepting again, so repeated failures do not spin.
            asio::steady_timer t(strand_, std::chrono::milliseconds(50));
            co_await t.async_wait(use_tuple);
            continue;
        }
        // pending_inbound_ counts upgrades in flight and num_connections_ counts established
        // connections; either at its limit drops the new stream at once.
        if (pending_inbound_ >= config_.max_pending_inbound ||
            num_connections_ >= config_.max_connections) {
            log_->debug("refusing inbound connection: too many connections");
            raw->stream->abort();
            continue;
        }
        if (!admit_inbound(raw->remote_addr)) {
            log_->debug("refusing inbound connection from {}: too many from its address",
                        raw->remote_addr.to_string());
            raw->stream->abort();
            continue;
        }
        // Balanced by the decrement in upgrade_inbound, whether the upgrade succeeds or fails.
        ++pending_inbound_;
        asio::co_spawn(strand_, upgrade_inbound(std::move(*raw), conn_strand), asio::detached);
    }
}

Task<void> Swarm::upgrade_inbound(RawConnection raw, Executor conn_strand) {
    auto self = shared_from_this();
    const Multiaddr remote = raw.remote_addr;
    bool as_client = false;
    // A hint is used once: it is erased even when its deadline has passed, and it makes this side
    // act as client only while still valid.
    if (auto hint = accept_as_client_.find(remote); hint != accept_as_client_.end()) {
        as_client = hint->second >= std::chrono::steady_clock::now();
        accept_as_client_.erase(hint);
    }
    // The closure is a named local: GCC 12 destroys closures that are
    // temporaries inside a co_await expression twice.
    auto work = [self, as_client, r = std::move(raw)]() mutable -> Task<base::Result<UpgradedConnection>> {
            co_return co_await upgrade_connection(std::move(r), self->identity_, as_client, std::nullopt,
                                                  self->config_.mux, self->config_.upgrade_timeout);
    };
    // The handshake runs on the connection's strand; the result comes back to this coroutine's
    // executor, strand_.
    auto upgraded = co_await asio::co_spawn(conn_strand, std::move(work), asio::use_awaitable);
    --pending_inbound_;
    // The per-IP handshake slot is always released, but the connection slot only on failure; a
    // successful connection keeps it until it is refused or closed.
    release_inbound(remote, true, !upgraded);
    if (!upgraded) {
        log_->debug("inbound connection from {} failed: {}", remote.to_string(),
                    upgraded.error().chain());
        emit(swarm_event::IncomingConnectionError{remote, upgraded.error().chain()});
        co_return;
    }
    // Id 0 until add_connection assigns one; false marks the connection inbound.
    auto conn = std::make_shared<Connection>(Connection{
        0, upgraded->remote, upgraded->remote_addr, upgraded->local_addr, false,
        upgraded->session, conn_strand});
    add_connection(std::move(conn));
}

// (Arguments are locals: GCC 12 mishandles temporaries inside a co_await.)
Task<base::Result<PeerId>> Swarm::dial(const Multiaddr& addr) {
    // An empty role means a plain dial, on which the upgrade acts as client.
    const std::optional<bool> ordinary;
    auto result = co_await dial_with_role(addr, ordinary);
    co_return result;
}

Task<base::Result<PeerId>> Swarm::dial_as(const Multiaddr& addr, const PeerId& peer, bool as_client) {
    // Any /p2p/ already in addr is replaced by peer, so the upgrade checks for that identity.
    const Multiaddr target = addr.without_peer_id().with_peer_id(peer);
    const std::optional<bool> role = as_client;
    auto result = co_await dial_with_role(target, role);
    co_return result;
}

Task<base::Result<PeerId>> Swarm::dial_with_role(const Multiaddr& addr, std::optional<bool> as_client) {
    auto self = shared_from_this();
    if (shut_down_) co_return base::Error("swarm is shut down");
    const auto expected = addr.peer_id();
    // The limit is checked again in add_connection, since other connections may be established
    // while this dial runs.
    if (expected && *expected == local_peer_) co_return base::Error("cannot dial the local peer");
    const Multiaddr target = transport_address(addr);
    Transport* transport = transport_for(target, false);
    if (!transport) co_return base::Error("unsupported address " + addr.to_string());
    if (num_connections_ >= config_.max_connections) co_return base::Error("too many connections");

    // While a dial names its peer, a request to that peer (connect) waits
    // for it instead of failing for want of a known address: the address
    // goes into the book only once the dial has proved it.
    std::shared_ptr<Signal> announced;
    // Only the first dial naming a peer registers a signal; later concurrent dials leave announced
    // null and do nothing on exit.
    if (expected && !dialing_.contains(*expected)) {
        announced = std::make_shared<Signal>(strand_);
        dialing_.emplace(*expected, announced);
    }
    struct Announcement {
        Swarm& swarm;
        std::optional<PeerId> peer;
        std::shared_ptr<Signal> signal;
        // Runs on every exit, including errors, and erases the entry only if it is still this
        // dial's own signal before waking the waiters.
        ~Announcement() {
            if (!signal) return;
            auto it = swarm.dialing_.find(*peer);
            if (it != swarm.dialing_.end() && it->second == signal) swarm.dialing_.erase(it);
            signal->notify();
        }
    } announcement{*this, expected, announced};

    const Executor conn_strand = asio::make_strand(io_);
    // listen_addrs_ is copied when the closure is made, so dial_from_listen_port sees the listen
    // addresses as they were when the dial started.
    auto work = [self, transport, target, expected, conn_strand, as_client,
                 listen = listen_addrs_]() -> Task<base::Result<UpgradedConnection>> {
            const auto limit = self->config_.upgrade_timeout;
            base::Result<RawConnection> raw = base::Error("not dialled");
            if (as_client) {
                raw = co_await transport->dial_from_listen_port(conn_strand, target, listen, limit);
            } else {
                raw = co_await transport->dial(conn_strand, target, limit);
            }
            if (!raw) co_return std::move(raw).error();
            // Passing expected makes the upgrade reject a remote whose identity differs from the
            // one in addr.
            const bool client = as_client.value_or(true);
            co_return co_await upgrade_connection(std::move(*raw), self->identity_, client, expected,
                                                  self->config_.mux, limit);
    };
    auto upgraded = co_await asio::co_spawn(conn_strand, std::move(work), asio::use_awaitable);
    if (!upgraded) {
        emit(swarm_event::OutgoingConnectionError{addr, upgraded.error().chain()});
        co_return std::move(upgraded).error();
    }
    const PeerId peer = upgraded->remote;
    // The address enters the book only after the upgrade has proved which peer answers on it.
    add_address(peer, target);
    auto conn = std::make_shared<Connection>(Connection{
        0, upgraded->remote, upgraded->remote_addr, upgraded->local_addr, true, upgraded->session,
        conn_strand});
    add_connection(std::move(conn));
    co_return peer;
}

void Swarm::accept_as_client(const Multiaddr& remote, std::chrono::steady_clock::time_point until) {
    const auto now = std::chrono::steady_clock::now();
    // Expired hints are pruned first; after that, at most 64 distinct addresses are kept. An
    // existing key is still updated at the cap, while a new one is dropped silently.
    std::erase_if(accept_as_client_, [&](const auto& e) { return e.second < now; });
    const Multiaddr key = remote.without_peer_id();
    if (accept_as_client_.size() >= 64 && !accept_as_client_.contains(key)) return;
    accept_as_client_[key] = until;
}

void Swarm::add_address(const PeerId& peer, const Multiaddr& addr) {
    if (peer == local_peer_) return;
    // When the book is full, the first peer in map order with no connection is evicted; if every
    // peer is connected, the new peer's address is dropped.
    if (!addresses_.contains(peer) && addresses_.size() >= config_.max_address_book_peers) {
        auto victim = std::find_if(addresses_.begin(), addresses_.end(),
                                   [&](const auto& e) { return !connections_.contains(e.first); });
        if (victim == addresses_.end()) return;
        addresses_.erase(victim);
    }
    auto& list = addresses_[peer];
    const Multiaddr plain = addr.without_peer_id();
    // A repeated address returns early and is not moved to the front.
    if (std::find(list.begin(), list.end(), plain) != list.end()) return;
    // Newest first; a bounded list per peer.
    list.insert(list.begin(), plain);
    // For example, a ninth distinct address pushes out the oldest of eight.
    if (list.size() > 8) list.pop_back();
}

bool Swarm::admit_inbound(const Multiaddr& remote) {
    const auto ip = address_host(remote);
    if (!ip) return true;  // no IP to count by (in-memory)
    // With max_pending_inbound_per_ip at 2, a third concurrent handshake from one IP is refused.
    // The erase below removes an entry that operator[] created for an IP with no connections.
    auto& count = inbound_per_ip_[*ip];
    if (count.pending >= config_.max_pending_inbound_per_ip ||
        count.total >= config_.max_inbound_per_ip) {
        if (count.total == 0) inbound_per_ip_.erase(*ip);
        return false;
    }
    ++count.pending;
    ++count.total;
    return true;
}

// handshake releases a pending slot and connection releases a total slot. The counters stop at
// zero, and the entry is erased once total reaches zero.
void Swarm::release_inbound(const Multiaddr& remote, bool handshake, bool connection) {
    const auto ip = address_host(remote);
    if (!ip) return;
    auto it = inbound_per_ip_.find(*ip);
    if (it == inbound_per_ip_.end()) return;
    if (handshake && it->second.pending > 0) --it->second.pending;
    if (connection && it->second.total > 0) --it->second.total;
    if (it->second.total == 0) inbound_per_ip_.erase(it);
}

void Swarm::add_connection(std::shared_ptr<Connection> conn) {
    auto& list = connections_[conn->peer];
    // The refused session is closed on its own strand. For an inbound connection, its per-IP total
    // slot is returned, and an empty list left by operator[] is erased.
    if (shut_down_ || num_connections_ >= config_.max_connections ||
        list.size() >= config_.max_connections_per_peer || conn->peer == local_peer_) {
        if (list.empty()) connections_.erase(conn->peer);
        if (!conn->outbound) release_inbound(conn->remote_addr, false, true);
        log_->debug("closing connection to {}: connection limit", conn->peer.to_base58());
        auto session = conn->session;
        asio::post(conn->strand, [session] { session->close(); session->start(nullptr, nullptr); });
        return;
    }
    // Ids increase from next_connection_id_, so 0 is never given to a connection that is kept.
    conn->id = next_connection_id_++;
    list.push_back(conn);
    by_id_.emplace(conn->id, conn);
    ++num_connections_;
    start_session(conn);
    // The count reported includes this connection; start_session is only posted, so the event may
    // arrive before the session starts.
    emit(swarm_event::ConnectionEstablished{conn->peer, conn->id, conn->remote_addr,
                                            conn->outbound, list.size()});
}

void Swarm::start_session(const std::shared_ptr<Connection>& conn) {
    // The callbacks hold weak pointers, so a session does not keep its swarm or connection alive.
    // The close callback carries the id and hops to strand_, where the maps are changed.
    std::weak_ptr<Swarm> weak = weak_from_this();
    std::weak_ptr<Connection> wconn = conn;
    const ConnectionId id = conn->id;
    asio::post(conn->strand, [weak, wconn, id, session = conn->session] {
        session->start(
            [weak, wconn](std::shared_ptr<yamux::Stream> stream) {
                auto self = weak.lock();
                auto c = wconn.lock();
                if (self && c) self->handle_inbound_stream(c, std::move(stream));
            },
            [weak, id](const base::Error& why) {
                auto self = weak.lock();
                if (!self) return;
                asio::post(self->strand_, [self, id, reason = why.message()] {
                    self->on_connection_closed(id, reason);
                });
            });
    });
}

void Swarm::handle_inbound_stream(const std::shared_ptr<Connection>& conn,
                                  std::shared_ptr<yamux::Stream> stream) {
    auto self = shared_from_this();
    asio::co_spawn(
        conn->strand,
        [self, conn, stream]() -> Task<void> {
            // A remote that never finishes negotiating loses the stream.
            auto timer = std::make_shared<asio::steady_timer>(conn->strand,
                                                              self->config_.negotiation_timeout);
            // If negotiation does not finish within negotiation_timeout, the timer fires and
            // aborts the stream; the cancel below stops it once select_inbound returns.
            timer->async_wait([stream](boost::system::error_code ec) {
                if (!ec) stream->abort();
            });
            BufferedReader reader(*stream);
            // Only protocols with a registered handler are accepted.
            auto proto = co_await multistream::select_inbound(
                *stream, reader, [&](std::string_view p) { return self->handlers_.count(p) > 0; });
            timer->cancel();
            if (!proto) {
                self->log_->debug("stream negotiation with {} failed: {}", conn->peer.to_base58(),
                                  proto.error().chain());
                stream->abort();
                co_return;
            }
            // The find cannot miss, since select_inbound checked handlers_ and set_handler never
            // removes entries. Bytes read past the negotiation go to the handler with the stream.
            auto it = self->handlers_.find(*proto);
            it->second(InboundStream{stream, reader.take_buffered(), conn->peer, conn->id,
                                     conn->remote_addr, std::move(*proto)});
        },
        asio::detached);
}

void Swarm::on_connection_closed(ConnectionId id, std::string reason) {
    auto known = by_id_.find(id);
    // An unknown id is ignored, such as a connection refused in add_connection, which never
    // entered by_id_.
    if (known == by_id_.end()) return;
    const PeerId peer = known->second->peer;
    by_id_.erase(known);
    if (auto it = connections_.find(peer); it != connections_.end()) {
        auto& list = it->second;
        auto c = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x->id == id; });
        if (c == list.end()) return;
        // An inbound connection returns its per-IP total slot.
        if (!(*c)->outbound) release_inbound((*c)->remote_addr, false, true);
        list.erase(c);
        --num_connections_;
        const std::size_t remaining = list.size();
        if (list.empty()) connections_.erase(it);
        emit(swarm_event::ConnectionClosed{peer, id, remaining, std::move(reason)});
        return;
    }
}

// An entry exists only while its list is non-empty, though a listed session may already be closed.
bool Swarm::is_connected(const PeerId& peer) const { return connections_.count(peer) > 0; }

std::vector<PeerId> Swarm::connected_peers() const {
    std::vector<PeerId> out;
    for (const auto& [peer, list] : connections_) out.push_back(peer);
    return out;
}

std::vector<std::shared_ptr<Connection>> Swarm::connections_of(const PeerId& peer) const {
    auto it = connections_.find(peer);
    if (it == connections_.end()) return {};
    return it->second;
}

std::shared_ptr<Connection> Swarm::connection(ConnectionId id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
}

Task<base::Result<std::shared_ptr<Connection>>> Swarm::connect(const PeerId& peer) {
    auto self = shared_from_this();
    // Wait for a dial to this peer that is already under way.
    while (true) {
        // Only a connection whose session is still open is returned.
        for (const auto& c : connections_of(peer)) {
            if (!c->session->closed()) co_return c;
        }
        auto pending = dialing_.find(peer);
        if (pending == dialing_.end()) break;
        auto signal = pending->second;
        co_await signal->wait();
        // Another dial may have started in the meantime and be registered in dialing_, in which
        // case the loop waits on it instead.
        if (!dialing_.contains(peer)) {
            for (const auto& c : connections_of(peer)) {
                if (!c->session->closed()) co_return c;
            }
            co_return base::Error("could not connect to " + peer.to_base58());
        }
    }
    auto it = addresses_.find(peer);
    if (it == addresses_.end() || it->second.empty()) {
        co_return base::Error("no known address for " + peer.to_base58());
    }
    // Copied because each dial's add_address may reorder or trim the book's list.
    const auto addrs = it->second;
    auto signal = std::make_shared<Signal>(strand_);
    // Registering a signal makes concurrent connect calls wait on this attempt; the inner dials
    // see the entry and register none of their own.
    dialing_.emplace(peer, signal);
    base::Result<std::shared_ptr<Connection>> result = base::Error("no address could be dialled");
    // Addresses are tried newest first, and the loop stops at the first one that leaves a
    // connection to the peer.
    for (const auto& a : addrs) {
        auto dialled = co_await dial(a.with_peer_id(peer));
        if (!dialled) {
            result = dialled.error();
            continue;
        }
        auto conns = connections_of(peer);
        if (!conns.empty()) {
            result = conns.front();
            break;
        }
    }
    dialing_.erase(peer);
    signal->notify();
    co_return result;
}

void Swarm::shutdown() {
    // The flag makes accept loops exit and makes new dials and add_connection refuse. Each session
    // is closed on its own strand, and the maps are left to on_connection_closed.
    shut_down_ = true;
    for (auto& l : listeners_) l->close();
    listeners_.clear();
    for (auto& [peer, list] : connections_) {
        for (auto& c : list) {
            auto session = c->session;
            asio::post(c->strand, [session] { session->close(); });
        }
    }
}

}  // namespace p2p
