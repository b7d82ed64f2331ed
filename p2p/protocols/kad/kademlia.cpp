#include "p2p/protocols/kad/kademlia.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/src/rfc3339.hpp"
#include "p2p/core/varint.hpp"
#include "p2p/muxer/yamux/stream_deadline.hpp"
#include "p2p/protocols/kad/lookup.hpp"

namespace p2p::kad {

using Clock = std::chrono::steady_clock;
using WallTime = RecordValidator::WallTime;

// One running lookup: the Lookup that decides whom to ask and when it is
// done, and what the coroutines driving it keep around it (the record to
// store, what to report, the alarm that wakes the driver). Lives on the
// swarm's strand.
struct Kademlia::Query {
    enum class Kind { find_node, get_record, put_record, bootstrap };

    Query(const Executor& ex, QueryId id_, Kind kind_, Bytes key_, Lookup lookup_,
          NamedAddresses named_)
        : id(id_),
          kind(kind_),
          key(std::move(key_)),
          lookup(std::move(lookup_)),
          named(std::move(named_)),
          alarm(ex) {}

    // A lookup seeded with the routing table's peers nearest the key.
    static std::shared_ptr<Query> create(Kademlia& k, Kind kind, Bytes key) {
        const Key target = key_for_record(key);
        std::vector<PeerId> seeds;
        for (auto& e : k.table_.closest(target, k.config_.replication_factor)) {
            seeds.push_back(e.peer);
        }
        LookupLimits limits;
        limits.k = k.config_.replication_factor;
        limits.alpha = kind == Kind::get_record && k.config_.record_parallelism > 0
                           ? k.config_.record_parallelism
                           : k.config_.parallelism;
        limits.max_candidates = k.config_.max_query_candidates;
        limits.request_timeout = k.config_.request_timeout;
        limits.lookup_timeout = k.config_.query_timeout;
        const auto listening = k.swarm_->listen_addrs();
        NamedAddresses named(seeds, k.config_.max_named_peers_per_host,
                             on_loopback_only(listening));
        return std::make_shared<Query>(
            k.swarm_->strand(), k.next_query_++, kind, std::move(key),
            Lookup(target, k.swarm_->local_peer(), seeds, limits, Clock::now()), std::move(named));
    }

    bool timed_out() const { return lookup.timed_out() || interrupted; }

    QueryId id;
    Kind kind;
    Bytes key;
    Lookup lookup;
    NamedAddresses named;  // which addresses named in answers may be dialled
    std::size_t records_found = 0;
    std::size_t stored = 0;
    Bytes value;               // the record to store, for put_record
    // put_record_to: the peers to store it at, with no lookup.
    std::optional<std::vector<PeerId>> targets;
    bool interrupted = false;  // by shutdown()
    bool finished = false;
    bool report = true;  // emit the finishing event
    // Set to the lookup's wake-up time while the driver sleeps; cancelled
    // to wake it early when an answer or a failure has come in.
    asio::steady_timer alarm;
    // Set for lookups that another coroutine waits for (bootstrap phases).
    std::shared_ptr<Signal> done;
};

namespace {

bool expired(const Record& r, Clock::time_point now) { return r.expires && *r.expires <= now; }

Bytes frame(const KadMessage& m) {
    const Bytes body = encode(m);
    Bytes out;
    out.reserve(body.size() + 3);
    varint::append(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string now_rfc3339() { return base::format_rfc3339(base::UtcTime::now()); }

// Whether a record may go into the store under `validator`'s rules (any
// record may without one), replacing `live`, the live record under its key
// if any; and then when it expires on the store's clock: after `ttl` (the
// store's own lifetime for it; nothing for none) or at the validator's
// expiry, whichever comes first.
base::Result<std::optional<Clock::time_point>> admit(const RecordValidator* validator,
                                                     BytesView key, BytesView value,
                                                     const Record* live,
                                                     std::optional<Duration> ttl,
                                                     Clock::time_point now, WallTime wall_now) {
    std::optional<Clock::time_point> expires;
    if (ttl) expires = now + *ttl;
    if (!validator) return expires;
    auto valid = validator->validate(key, value, wall_now);
    if (!valid) return std::move(valid).error();
    if (live && !validator->better(key, value, live->value, wall_now)) {
        return base::Error("it is not better than the record stored under its key");
    }
    if (*valid) {
        const auto left = std::chrono::duration_cast<Duration>(**valid - wall_now);
        if (!ttl || left < *ttl) expires = now + left;
    }
    return expires;
}

// A key whose hash falls into bucket `index` of `local`; tries at most
// `max_tries` random keys (bucket i holds 1 in 2^(256-i) of all keys).
std::optional<Bytes> random_key_in_bucket(const Key& local, std::size_t index, std::size_t max_tries) {
    // Shaped like a peer ID (a SHA-256 multihash), so every implementation
    // reads it as one.
    Bytes key(34);
    key[0] = 0x12;
    key[1] = 0x20;
    for (std::size_t i = 0; i < max_tries; ++i) {
        randombytes_buf(key.data() + 2, 32);
        if (bucket_index(local, key_for_record(key)) == static_cast<int>(index)) return key;
    }
    return std::nullopt;
}

}  // namespace

Kademlia::Kademlia(std::shared_ptr<Swarm> swarm, KademliaConfig config)
    : swarm_(std::move(swarm)),
      config_(std::move(config)),
      log_(base::log::get("p2p::kad")),
      table_(swarm_->local_peer(), config_.replication_factor),
      store_(config_.store) {
    if (config_.parallelism == 0) config_.parallelism = 1;
    if (config_.replication_factor == 0) config_.replication_factor = 1;
}

void Kademlia::install() {
    std::weak_ptr<Kademlia> weak = weak_from_this();
    swarm_->set_handler(config_.protocol, [weak](InboundStream in) {
        auto self = weak.lock();
        if (!self) return;
        const Executor ex = in.stream->session().executor();
        asio::co_spawn(ex, self->serve_inbound(std::move(in)), asio::detached);
    });
    swarm_->add_observer([weak](const SwarmEvent& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* e = std::get_if<swarm_event::ConnectionClosed>(&ev)) {
            std::lock_guard lock(self->inbound_mutex_);
            self->inbound_streams_.erase(e->connection);
        }
    });
    auto self = shared_from_this();
    const Executor strand = swarm_->strand();
    std::function<void()> sweep = [self] { self->store_.expire(Clock::now()); };
    std::function<void()> replicate = [self] { self->replicate_records(false); };
    std::function<void()> republish = [self] { self->replicate_records(true); };
    std::function<void()> periodic_bootstrap = [self] {
        if (self->table_.size() > 0) self->bootstrap();
    };
    asio::co_spawn(strand, every(config_.store_sweep_interval, sweep), asio::detached);
    asio::co_spawn(strand, every(config_.replication_interval, replicate), asio::detached);
    asio::co_spawn(strand, every(config_.publication_interval, republish), asio::detached);
    asio::co_spawn(strand, every(config_.bootstrap_interval, periodic_bootstrap), asio::detached);
}

void Kademlia::shutdown() {
    stopped_ = true;
    for (auto& t : timers_) t->cancel();
    timers_.clear();
    for (auto& [id, q] : queries_) {
        q->interrupted = true;
        q->alarm.cancel();
    }
}

Task<void> Kademlia::every(Duration interval, std::function<void()> job) {
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(swarm_->strand());
    timers_.push_back(timer);
    while (!stopped_) {
        timer->expires_after(interval);
        auto [ec] = co_await timer->async_wait(use_tuple);
        if (ec || stopped_) break;
        job();
    }
}

void Kademlia::emit(const KadEvent& ev) {
    for (auto& o : observers_) o(ev);
}

// ---------------------------------------------------------------------------
// Routing table

void Kademlia::add_address(const PeerId& peer, const Multiaddr& addr) {
    if (peer == swarm_->local_peer()) return;
    const Multiaddr plain = addr.without_peer_id();
    if (plain.empty()) return;
    swarm_->add_address(peer, plain);
    std::vector<Multiaddr> addrs(1, plain);
    update_table(peer, std::move(addrs));
}

void Kademlia::peer_active(const PeerId& peer, const std::optional<Multiaddr>& addr) {
    if (addr) {
        std::vector<Multiaddr> addrs(1, *addr);
        update_table(peer, std::move(addrs));
    } else if (table_.contains(peer)) {
        // Seen now; no address to add from a connection it dialled to us.
        update_table(peer, {});
    }
}

void Kademlia::update_table(const PeerId& peer, std::vector<Multiaddr> addrs) {
    const auto* before = table_.find(peer);
    const std::size_t known = before ? before->addrs.size() : 0;
    const std::vector<Multiaddr> old = before ? before->addrs : std::vector<Multiaddr>{};
    auto result = table_.update(peer, std::move(addrs), Clock::now());
    using Kind = RoutingTable::UpdateResult::Kind;
    switch (result.kind) {
        case Kind::added: {
            log_->debug("routing table: added {}", peer.to_base58());
            emit(kad_event::RoutingUpdated{peer, true, table_.addresses(peer)});
            schedule_auto_bootstrap();
            break;
        }
        case Kind::updated: {
            auto now_known = table_.addresses(peer);
            const bool changed = now_known.size() != known ||
                                 !std::equal(now_known.begin(), now_known.end(), old.begin());
            if (changed) emit(kad_event::RoutingUpdated{peer, false, std::move(now_known)});
            break;
        }
        case Kind::pending:
            if (result.ping && !liveness_checks_.contains(*result.ping)) {
                liveness_checks_.insert(*result.ping);
                asio::co_spawn(swarm_->strand(), liveness_check(*result.ping), asio::detached);
            }
            break;
        case Kind::ignored:
            break;
    }
}

Task<void> Kademlia::liveness_check(PeerId least_recent) {
    auto self = shared_from_this();
    KadMessage probe;
    probe.type = MessageType::find_node;
    probe.key = swarm_->local_peer().bytes();
    auto answer = co_await request(least_recent, std::move(probe), true);
    liveness_checks_.erase(least_recent);
    if (stopped_) co_return;
    auto admitted = table_.ping_result(least_recent, answer.has_value(), Clock::now());
    if (admitted) {
        log_->debug("routing table: {} replaced {}", admitted->to_base58(),
                    least_recent.to_base58());
        emit(kad_event::RoutingUpdated{*admitted, true, table_.addresses(*admitted)});
    }
}

void Kademlia::schedule_auto_bootstrap() {
    if (auto_bootstrap_pending_ || stopped_ || table_.size() >= config_.replication_factor) return;
    auto_bootstrap_pending_ = true;
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(swarm_->strand(), config_.auto_bootstrap_delay);
    timer->async_wait([self, timer](boost::system::error_code ec) {
        self->auto_bootstrap_pending_ = false;
        if (ec || self->stopped_) return;
        self->bootstrap();
    });
}

std::optional<Multiaddr> Kademlia::dialled_address(ConnectionId id) const {
    auto conn = swarm_->connection(id);
    if (!conn || !conn->outbound) return std::nullopt;
    return conn->remote_addr;
}

// ---------------------------------------------------------------------------
// Inbound requests

Task<void> Kademlia::serve_inbound(InboundStream in) {
    auto self = shared_from_this();
    auto stream = in.stream;
    {
        std::lock_guard lock(inbound_mutex_);
        auto& n = inbound_streams_[in.connection];
        if (n >= config_.max_inbound_streams_per_connection) {
            log_->debug("refusing a Kademlia stream from {}: too many", in.peer.to_base58());
            stream->abort();
            co_return;
        }
        ++n;
    }
    struct Release {
        Kademlia* k;
        ConnectionId id;
        ~Release() {
            std::lock_guard lock(k->inbound_mutex_);
            auto it = k->inbound_streams_.find(id);
            if (it != k->inbound_streams_.end() && it->second > 0) --it->second;
        }
    } release{this, in.connection};

    yamux::StreamDeadline idle(*stream, Clock::now() + config_.inbound_idle_timeout);
    BufferedReader reader(*stream, in.buffered);
    const Executor strand = swarm_->strand();
    for (;;) {
        auto frame_bytes = co_await reader.read_length_prefixed(kMaxKadMessage);
        if (!frame_bytes) break;  // end of stream, reset, idle too long or oversized
        auto message = decode_kad(*frame_bytes);
        if (!message) {
            log_->debug("malformed Kademlia request from {}: {}", in.peer.to_base58(),
                        message.error().message());
            stream->abort();
            co_return;
        }
        // The answer is worked out on the swarm's strand, where the table
        // and the store live.
        auto work = [self, m = std::move(*message), peer = in.peer,
                     conn = in.connection]() -> Task<std::optional<Bytes>> {
            co_return self->answer(m, peer, self->dialled_address(conn));
        };
        auto reply = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
        if (!reply) {
            // Refused: the requester sees the stream reset rather than an
            // answer that would claim success.
            stream->abort();
            co_return;
        }
        if (!reply->empty()) {
            if (!co_await stream->write(*reply)) co_return;
        }
        idle.reset(Clock::now() + config_.inbound_idle_timeout);
    }
    if (!idle.expired()) (void)co_await stream->close_write();
}

std::vector<KadPeer> Kademlia::closer_peers(const Key& target, const PeerId& exclude) const {
    std::vector<KadPeer> out;
    for (auto& e : table_.closest(target, config_.replication_factor + 1)) {
        if (e.peer == exclude) continue;
        if (out.size() == config_.replication_factor) break;
        KadPeer p;
        p.id = e.peer.bytes();
        for (const auto& a : e.addrs) p.addrs.push_back(a.bytes());
        p.connection = swarm_->is_connected(e.peer) ? ConnectionType::connected
                                                    : ConnectionType::not_connected;
        out.push_back(std::move(p));
    }
    return out;
}

// Returns the framed answer, an empty frame for a request that has none
// (ADD_PROVIDER), or nothing when the request is refused.
std::optional<Bytes> Kademlia::answer(const KadMessage& req, const PeerId& from,
                                      const std::optional<Multiaddr>& dialled_addr) {
    if (stopped_) return std::nullopt;
    // The sender speaks Kademlia as a server: it belongs in the routing
    // table if we know where to reach it.
    peer_active(from, dialled_addr);
    const auto now = Clock::now();
    KadMessage resp;
    resp.type = req.type;
    resp.key = req.key;
    switch (req.type) {
        case MessageType::ping:
            return frame(resp);
        case MessageType::find_node:
            resp.closer_peers = closer_peers(key_for_record(req.key), from);
            return frame(resp);
        case MessageType::get_value: {
            if (req.key.empty()) return std::nullopt;
            if (const Record* r = store_.get(req.key); r && !expired(*r, now)) {
                resp.record = KadRecord{r->key, r->value, now_rfc3339()};
            }
            resp.closer_peers = closer_peers(key_for_record(req.key), from);
            return frame(resp);
        }
        case MessageType::put_value: {
            if (!req.record || req.record->key != req.key) return std::nullopt;
            const Record* live = store_.get(req.key);
            if (live && expired(*live, now)) live = nullptr;
            auto admitted = admit(config_.validator.get(), req.key, req.record->value, live,
                                  config_.record_ttl, now, std::chrono::system_clock::now());
            if (!admitted) {
                log_->debug("record from {} refused: {}", from.to_base58(),
                            admitted.error().message());
                return std::nullopt;
            }
            Record r;
            r.key = req.record->key;
            r.value = req.record->value;
            r.expires = *admitted;
            r.from = from;  // its quota of records in the store
            if (auto stored = store_.put(std::move(r)); !stored) {
                log_->debug("record from {} not stored: {}", from.to_base58(),
                            stored.error().message());
                return std::nullopt;
            }
            // The answer to PUT_VALUE echoes the request.
            return frame(req);
        }
        case MessageType::get_providers: {
            if (req.key.empty()) return std::nullopt;
            for (const auto& p : store_.providers(req.key)) {
                if (p.expires && *p.expires <= now) continue;
                KadPeer kp;
                kp.id = p.provider.bytes();
                for (const auto& a : p.addrs) kp.addrs.push_back(a.bytes());
                resp.provider_peers.push_back(std::move(kp));
            }
            resp.closer_peers = closer_peers(key_for_record(req.key), from);
            return frame(resp);
        }
        case MessageType::add_provider: {
            // A peer may only announce itself as a provider.
            for (const auto& p : req.provider_peers) {
                if (p.id != from.bytes()) continue;
                ProviderRecord rec{from, {}, now + config_.provider_ttl};
                for (const auto& a : p.addrs) {
                    if (auto m = Multiaddr::from_bytes(a)) rec.addrs.push_back(*m);
                }
                if (auto added = store_.add_provider(req.key, std::move(rec)); !added) {
                    log_->debug("provider {} not stored: {}", from.to_base58(),
                                added.error().message());
                }
            }
            return Bytes{};
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Outbound requests and lookups

Task<base::Result<Kademlia::Reply>> Kademlia::request(PeerId peer, KadMessage message,
                                                      bool expect_answer) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + config_.request_timeout;
    for (const auto& a : table_.addresses(peer)) swarm_->add_address(peer, a);
    auto conn = co_await swarm_->connect(peer);
    if (!conn) {
        // Unreachable at every address we know: not worth keeping in the
        // table (a later contact adds it again).
        if (!swarm_->is_connected(peer) && table_.remove(peer)) {
            log_->debug("routing table: removed unreachable {}", peer.to_base58());
        }
        co_return std::move(conn).error();
    }
    const auto conn_ptr = *conn;
    std::function<Task<base::Result<Bytes>>(yamux::Stream&, BufferedReader&)> body =
        [expect_answer](yamux::Stream&, BufferedReader& r) -> Task<base::Result<Bytes>> {
            // The request went out with the protocol proposal, and the
            // stream's end right behind it.
            if (!expect_answer) co_return Bytes{};
            auto reply = co_await r.read_length_prefixed(kMaxKadMessage);
            if (!reply) co_return std::move(reply).error();
            co_return Bytes(reply->begin(), reply->end());
        };
    std::vector<std::string> protocols(1, config_.protocol);
    auto reply = co_await swarm_->with_stream<Bytes>(conn_ptr, std::move(protocols),
                                                     std::move(body), frame(message), deadline, true);
    if (!reply) co_return std::move(reply).error();
    if (!expect_answer) co_return Reply{KadMessage{}, conn_ptr->remote_addr};
    auto decoded = decode_kad(*reply);
    if (!decoded) co_return std::move(decoded).error();
    if (decoded->type != message.type) co_return base::Error("answer of the wrong type");
    // It answered on a connection we may have dialled: its address is good.
    peer_active(peer, conn_ptr->outbound ? std::optional<Multiaddr>(conn_ptr->remote_addr)
                                         : std::nullopt);
    co_return Reply{std::move(*decoded), conn_ptr->remote_addr};
}

QueryId Kademlia::start(std::shared_ptr<Query> q) {
    queries_.emplace(q->id, q);
    asio::co_spawn(swarm_->strand(), run_query(q), asio::detached);
    return q->id;
}

base::Result<QueryId> Kademlia::put_record(Bytes key, Bytes value) {
    // The node's own records replace each other freely: no live record to
    // be better than.
    auto admitted = admit(config_.validator.get(), key, value, nullptr, std::nullopt, Clock::now(),
                          std::chrono::system_clock::now());
    if (!admitted) return std::move(admitted).error();
    Record r;
    r.key = key;
    r.value = value;
    r.publisher = swarm_->local_peer();
    r.expires = *admitted;
    r.local = true;
    if (auto stored = store_.put(std::move(r)); !stored) return std::move(stored).error();
    auto q = Query::create(*this, Query::Kind::put_record, std::move(key));
    q->value = std::move(value);
    return start(std::move(q));
}

QueryId Kademlia::put_record_to(Bytes key, Bytes value, std::vector<PeerId> peers) {
    auto q = Query::create(*this, Query::Kind::put_record, std::move(key));
    auto& targets = q->targets.emplace();
    if (auto valid = admit(config_.validator.get(), q->key, value, nullptr, std::nullopt,
                           Clock::now(), std::chrono::system_clock::now());
        !valid) {
        log_->debug("record not sent: {}", valid.error().message());
    } else {
        // Each peer once (each acknowledgement counts once), never this node.
        std::set<PeerId> seen;
        for (auto& p : peers) {
            if (p != swarm_->local_peer() && seen.insert(p).second) targets.push_back(std::move(p));
        }
    }
    q->value = std::move(value);
    return start(std::move(q));
}

QueryId Kademlia::get_record(Bytes key) {
    auto q = Query::create(*this, Query::Kind::get_record, std::move(key));
    const Record* local = store_.get(q->key);
    if (local && !expired(*local, Clock::now())) {
        // Reported after the caller has the query's id.
        q->records_found = 1;
        auto self = shared_from_this();
        asio::post(swarm_->strand(), [self, id = q->id, key = q->key, value = local->value] {
            self->emit(kad_event::RecordFound{id, key, value, std::nullopt, 0});
        });
    }
    return start(std::move(q));
}

QueryId Kademlia::find_closest_peers(Bytes key) {
    auto q = Query::create(*this, Query::Kind::find_node, std::move(key));
    return start(std::move(q));
}

QueryId Kademlia::bootstrap() {
    const QueryId id = next_query_++;
    if (bootstrapping_) {
        // One bootstrap at a time; the running one serves this request too.
        auto self = shared_from_this();
        asio::post(swarm_->strand(), [self, id] {
            self->emit(kad_event::BootstrapFinished{id, self->table_.size()});
        });
        return id;
    }
    bootstrapping_ = true;
    asio::co_spawn(swarm_->strand(), run_bootstrap(id), asio::detached);
    return id;
}

Task<void> Kademlia::run_bootstrap(QueryId id) {
    auto self = shared_from_this();
    // The local peer first, which fills the nearest buckets; then one random
    // key in each bucket from the nearest non-empty one outwards.
    std::vector<Bytes> keys(1, swarm_->local_peer().bytes());
    bool first = true;
    while (!keys.empty() && !stopped_) {
        auto q = Query::create(*this, Query::Kind::bootstrap, std::move(keys.back()));
        keys.pop_back();
        q->report = false;
        q->done = std::make_shared<Signal>(swarm_->strand());
        auto done = q->done;
        start(q);
        while (!q->finished) co_await done->wait();
        if (first) {
            first = false;
            const auto buckets = table_.non_empty_buckets();
            if (!buckets.empty()) {
                // Buckets nearer than about 2^-16 of the key space cannot
                // be aimed at cheaply, and hold almost nobody anyway.
                for (std::size_t i = std::max<std::size_t>(buckets.front(), 240); i < kBucketCount;
                     ++i) {
                    if (auto k = random_key_in_bucket(table_.local_key(), i, 1 << 18)) {
                        keys.push_back(std::move(*k));
                    }
                }
            }
        }
    }
    bootstrapping_ = false;
    emit(kad_event::BootstrapFinished{id, table_.size()});
}

// Does the lookup's I/O: sends the requests it asks for, and sleeps until
// an answer or a failure comes in or until its wake-up time.
Task<void> Kademlia::run_query(std::shared_ptr<Query> q) {
    auto self = shared_from_this();
    const bool dropped = queries_.size() > config_.max_queries;
    if (dropped) log_->warn("too many Kademlia lookups at once; one was dropped");
    // put_record_to names its peers: nobody to look up.
    if (dropped || q->targets) q->lookup.stop();
    for (;;) {
        if (q->interrupted || stopped_) break;
        auto ask = q->lookup.next(Clock::now(),
                                  [this](const PeerId& p) { return swarm_->is_connected(p); });
        if (q->lookup.finished()) break;
        for (auto& peer : ask) {
            asio::co_spawn(swarm_->strand(), query_step(q, peer), asio::detached);
        }
        q->alarm.expires_at(q->lookup.wake_at().value_or(Clock::time_point::max()));
        (void)co_await q->alarm.async_wait(use_tuple);
    }
    if (q->kind == Query::Kind::put_record && !dropped && !q->timed_out() && !stopped_) {
        std::vector<PeerId> targets;
        if (q->targets) {
            targets = std::move(*q->targets);
        } else {
            targets = q->lookup.result();
        }
        co_await store_at(q, std::move(targets));
    }
    finish(*q);
}

Task<void> Kademlia::query_step(std::shared_ptr<Query> q, PeerId peer) {
    auto self = shared_from_this();
    KadMessage req;
    req.type = q->kind == Query::Kind::get_record ? MessageType::get_value : MessageType::find_node;
    req.key = q->key;
    auto reply = co_await request(peer, std::move(req), true);
    if (q->finished) co_return;
    if (!reply) {
        log_->trace("lookup request to {} failed: {}", peer.to_base58(), reply.error().message());
        q->lookup.on_failure(peer, Clock::now());
        q->alarm.cancel();
        co_return;
    }
    // A record goes to the caller before the named peers are worked
    // through: a caller that waits for several answers gets each one as
    // soon as it can.
    const auto& record = reply->message.record;
    if (q->kind == Query::Kind::get_record && record && record->key == q->key &&
        record->value.size() <= config_.store.max_value_size) {
        if (const auto hops = q->lookup.counts(peer, Clock::now())) {
            ++q->records_found;
            emit(kad_event::RecordFound{q->id, q->key, record->value, peer, *hops});
            if (q->finished) co_return;
        }
    }
    // The named peers worth asking: those we are connected to, and those
    // given an address the lookup's rules let it dial (which goes into the
    // address book for the dial).
    std::vector<PeerId> closer;
    for (const auto& kp : reply->message.closer_peers) {
        auto id = PeerId::from_bytes(kp.id);
        if (!id || *id == swarm_->local_peer()) continue;
        if (swarm_->is_connected(*id)) {
            closer.push_back(std::move(*id));
            continue;
        }
        std::vector<Multiaddr> named;
        for (const auto& a : kp.addrs) {
            auto addr = Multiaddr::from_bytes(a);
            if (addr && swarm_->can_dial(*addr)) named.push_back(std::move(*addr));
        }
        const auto dial = q->named.admit(*id, named, reply->via);
        if (dial.empty()) continue;
        for (const auto& a : dial) swarm_->add_address(*id, a);
        closer.push_back(std::move(*id));
    }
    (void)q->lookup.on_success(peer, closer, Clock::now());
    q->alarm.cancel();
}

Task<void> Kademlia::store_at(std::shared_ptr<Query> q, std::vector<PeerId> targets) {
    auto self = shared_from_this();
    std::size_t pending = targets.size();
    Signal all_done(swarm_->strand());
    for (const auto& peer : targets) {
        KadMessage put;
        put.type = MessageType::put_value;
        put.key = q->key;
        put.record = KadRecord{q->key, q->value, now_rfc3339()};
        auto one = [self, q, peer, put = std::move(put), &pending, &all_done]() -> Task<void> {
            auto echo = co_await self->request(peer, put, true);
            if (echo && echo->message.record == put.record) ++q->stored;
            if (--pending == 0) all_done.notify();
        };
        asio::co_spawn(swarm_->strand(), std::move(one), asio::detached);
    }
    while (pending > 0) co_await all_done.wait();
}

void Kademlia::finish(Query& q) {
    if (q.finished) return;
    q.finished = true;
    queries_.erase(q.id);
    if (q.done) q.done->notify();
    if (!q.report) return;
    switch (q.kind) {
        case Query::Kind::get_record:
            emit(kad_event::GetRecordFinished{q.id, q.key, q.records_found, q.timed_out()});
            break;
        case Query::Kind::put_record:
            emit(kad_event::PutRecordFinished{q.id, q.key, q.stored, q.timed_out()});
            break;
        case Query::Kind::find_node:
            emit(kad_event::ClosestPeersFinished{q.id, q.key, q.lookup.result(), q.timed_out()});
            break;
        case Query::Kind::bootstrap:
            break;
    }
}

// ---------------------------------------------------------------------------
// Periodic jobs

void Kademlia::replicate_records(bool own) {
    if (stopped_) return;
    const auto now = Clock::now();
    std::vector<std::pair<Bytes, Bytes>> due;
    for (const Record* r : store_.records()) {
        if (r->local != own || expired(*r, now)) continue;
        due.emplace_back(r->key, r->value);
    }
    for (auto& [key, value] : due) {
        auto q = Query::create(*this, Query::Kind::put_record, std::move(key));
        q->value = std::move(value);
        q->report = false;
        start(std::move(q));
    }
}

}  // namespace p2p::kad
