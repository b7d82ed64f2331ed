// Kademlia on real swarms over loopback: a network of nodes that find each
// other from one bootstrap peer, store and find records, and a raw client
// that sends what a hostile peer would.
#include "p2p/protocols/kad/kademlia.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "p2p/core/varint.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;

// Runs `f` on `ex` and waits for its result.
template <class F>
auto on(const Executor& ex, F f) -> decltype(f()) {
    using R = decltype(f());
    std::promise<R> p;
    asio::post(ex, [&] {
        if constexpr (std::is_void_v<R>) {
            f();
            p.set_value();
        } else {
            p.set_value(f());
        }
    });
    return p.get_future().get();
}

// Runs a coroutine on `ex` and waits for its result.
template <class R>
R await_on(const Executor& ex, std::function<Task<R>()> f) {
    std::promise<R> p;
    asio::co_spawn(ex, f(), [&](std::exception_ptr e, R r) {
        if (e) {
            p.set_exception(e);
        } else {
            p.set_value(std::move(r));
        }
    });
    return p.get_future().get();
}

// Events of one node, readable from the test thread.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<KadEvent> events;

    void add(const KadEvent& ev) {
        std::lock_guard lock(m);
        events.push_back(ev);
        cv.notify_all();
    }
    template <class T, class Pred>
    std::optional<T> wait_for(Pred pred, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(m);
        std::optional<T> found;
        cv.wait_for(lock, limit, [&] {
            for (const auto& ev : events) {
                if (const T* t = std::get_if<T>(&ev); t && pred(*t)) {
                    found = *t;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    template <class T>
    std::vector<T> all() {
        std::lock_guard lock(m);
        std::vector<T> out;
        for (const auto& ev : events) {
            if (const T* t = std::get_if<T>(&ev)) out.push_back(*t);
        }
        return out;
    }
};

struct Node {
    Executor strand;
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<Kademlia> kad;  // none for a bare swarm
    std::shared_ptr<Identify> identify;
    Multiaddr addr;
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
};

KademliaConfig test_config() {
    KademliaConfig c;
    c.request_timeout = 3s;
    c.query_timeout = 30s;
    return c;
}

// Nodes on one io_context served by one background thread.
class Network {
public:
    ~Network() {
        for (auto& n : nodes) {
            on(n.strand, [&] {
                if (n.kad) n.kad->shutdown();
                n.swarm->shutdown();
            });
        }
        io_.stop();
        thread_.join();
    }

    // `before_listen` may set the handlers of a node without Kademlia.
    Node& add(KademliaConfig cfg = test_config(), bool with_kad = true,
              const std::function<void(Swarm&)>& before_listen = {}) {
        Node n;
        n.strand = asio::make_strand(io_);
        n.swarm = std::make_shared<Swarm>(n.strand, io_.get_executor(), Ed25519Keypair::generate());
        if (with_kad) {
            n.kad = std::make_shared<Kademlia>(n.swarm, cfg);
            n.kad->add_observer([rec = n.events](const KadEvent& ev) { rec->add(ev); });
            n.kad->install();
            // As in the node: the listen addresses a peer reports through
            // Identify go into the routing table.
            n.identify = std::make_shared<Identify>(n.swarm, IdentifyConfig{});
            n.identify->add_observer([kad = n.kad](const IdentifyInfo& info) {
                for (const auto& a : info.listen_addrs) kad->add_address(info.peer, a);
            });
            n.identify->install();
        }
        if (before_listen) before_listen(*n.swarm);
        auto swarm = n.swarm;
        n.addr = await_on<Multiaddr>(n.strand, [swarm]() -> Task<Multiaddr> {
            auto addrs = co_await swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
            co_return addrs->front();
        });
        nodes.push_back(std::move(n));
        return nodes.back();
    }

    // Every node after the first learns the first one's address, which
    // starts its automatic bootstrap.
    void join_all_via_first() {
        for (std::size_t i = 1; i < nodes.size(); ++i) {
            auto& n = nodes[i];
            on(n.strand, [&] { n.kad->add_address(nodes[0].swarm->local_peer(), nodes[0].addr); });
        }
    }

    std::size_t table_size(Node& n) {
        return on(n.strand, [&] { return n.kad->routing_table().size(); });
    }

private:
    asio::io_context io_;  // outlives the nodes

public:
    std::deque<Node> nodes;  // stable references as nodes are added

private:
    std::thread thread_{[this] {
        auto guard = asio::make_work_guard(io_);
        io_.run();
    }};
};

// Builds `n` nodes joined through the first, and waits until each has
// bootstrapped and knows a good share of the others.
void build(Network& net, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) net.add();
    net.join_all_via_first();
    for (std::size_t i = 1; i < n; ++i) {
        ASSERT_TRUE(net.nodes[i].events->wait_for<kad_event::BootstrapFinished>(
            [](const auto&) { return true; }))
            << "node " << i << " did not bootstrap";
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto& node : net.nodes) {
        while (net.table_size(node) < std::min<std::size_t>(n - 1, 10) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
    }
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Kademlia, ThirtyNodesFindEachOtherStoreAndFindRecords) {
    Network net;
    build(net, 30);
    for (auto& node : net.nodes) EXPECT_GE(net.table_size(node), 10u);

    // A lookup finds exactly the 20 nodes nearest the key among all of them.
    const Bytes target = bytes_of("some key to look near");
    auto& asker = net.nodes[7];
    const QueryId q = on(asker.strand, [&] { return asker.kad->find_closest_peers(target); });
    auto closest = asker.events->wait_for<kad_event::ClosestPeersFinished>(
        [&](const auto& e) { return e.query == q; });
    ASSERT_TRUE(closest);
    std::vector<PeerId> expected;
    for (auto& n : net.nodes) {
        if (&n != &asker) expected.push_back(n.swarm->local_peer());
    }
    const Key t = key_for_record(target);
    std::sort(expected.begin(), expected.end(), [&](const PeerId& a, const PeerId& b) {
        return distance(key_for_peer(a), t) < distance(key_for_peer(b), t);
    });
    expected.erase(expected.begin() + 20, expected.end());
    EXPECT_EQ(closest->peers, expected);

    // A record put on one node is stored at the peers nearest its key and
    // found from another node.
    const Bytes key = bytes_of("orvi-test-record");
    const Bytes value = bytes_of("the value");
    auto& writer = net.nodes[3];
    auto put = on(writer.strand, [&] { return writer.kad->put_record(key, value); });
    ASSERT_TRUE(put);
    auto put_done = writer.events->wait_for<kad_event::PutRecordFinished>(
        [&](const auto& e) { return e.query == *put; });
    ASSERT_TRUE(put_done);
    EXPECT_GE(put_done->stored, 15u);
    std::size_t holders = 0;
    Node* outsider = nullptr;  // a node without a copy
    for (auto& n : net.nodes) {
        const bool holds = on(n.strand, [&] { return n.kad->store().get(key) != nullptr; });
        holders += holds ? 1 : 0;
        if (!holds) outsider = &n;
    }
    EXPECT_EQ(holders, put_done->stored + 1);  // the writer keeps its own copy
    ASSERT_NE(outsider, nullptr);

    auto& reader = *outsider;
    const QueryId g = on(reader.strand, [&] { return reader.kad->get_record(key); });
    auto found = reader.events->wait_for<kad_event::RecordFound>(
        [&](const auto& e) { return e.query == g; });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, value);
    EXPECT_TRUE(found->peer.has_value());
    auto get_done = reader.events->wait_for<kad_event::GetRecordFinished>(
        [&](const auto& e) { return e.query == g; });
    ASSERT_TRUE(get_done);
    EXPECT_GE(get_done->records_found, 1u);
    // Every record found was reported separately.
    std::size_t reported = 0;
    for (const auto& e : reader.events->all<kad_event::RecordFound>()) reported += e.query == g;
    EXPECT_EQ(reported, get_done->records_found);

    // The writer's own lookup reports its local copy first.
    const QueryId own = on(writer.strand, [&] { return writer.kad->get_record(key); });
    writer.events->wait_for<kad_event::GetRecordFinished>(
        [&](const auto& e) { return e.query == own; });
    std::vector<kad_event::RecordFound> mine;
    for (const auto& e : writer.events->all<kad_event::RecordFound>()) {
        if (e.query == own) mine.push_back(e);
    }
    ASSERT_GE(mine.size(), 2u);
    EXPECT_FALSE(mine.front().peer.has_value());
    EXPECT_EQ(mine.front().hops, 0u);

    // A key nobody stores: no record, only the end of the lookup.
    const QueryId none = on(reader.strand, [&] { return reader.kad->get_record(bytes_of("nobody")); });
    auto none_done = reader.events->wait_for<kad_event::GetRecordFinished>(
        [&](const auto& e) { return e.query == none; });
    ASSERT_TRUE(none_done);
    EXPECT_EQ(none_done->records_found, 0u);
    for (const auto& e : reader.events->all<kad_event::RecordFound>()) EXPECT_NE(e.query, none);
}

TEST(Kademlia, LocalPutRefusedByTheStoreIsAnError) {
    Network net;
    KademliaConfig cfg = test_config();
    cfg.store.max_value_size = 10;
    auto& n = net.add(cfg);
    auto too_big = on(n.strand, [&] { return n.kad->put_record(bytes_of("k"), Bytes(11, 1)); });
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "the record is too large");
    auto empty_key = on(n.strand, [&] { return n.kad->put_record(Bytes{}, Bytes(1, 1)); });
    EXPECT_FALSE(empty_key);
    // Alone, a put stores locally and finishes with nobody to copy it to.
    auto ok = on(n.strand, [&] { return n.kad->put_record(bytes_of("k"), Bytes(10, 1)); });
    ASSERT_TRUE(ok);
    auto done = n.events->wait_for<kad_event::PutRecordFinished>(
        [&](const auto& e) { return e.query == *ok; });
    ASSERT_TRUE(done);
    EXPECT_EQ(done->stored, 0u);
}

TEST(Kademlia, RoutingUpdatesReportNewPeersAndNewAddresses) {
    Network net;
    auto& a = net.add();
    auto& b = net.add();
    const PeerId pb = b.swarm->local_peer();
    on(a.strand, [&] { a.kad->add_address(pb, b.addr); });
    auto first = a.events->wait_for<kad_event::RoutingUpdated>([](const auto&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->peer, pb);
    EXPECT_TRUE(first->is_new_peer);
    // The same address again changes nothing; another one is an update.
    const auto other = *Multiaddr::parse("/ip4/127.0.0.2/tcp/1");
    on(a.strand, [&] {
        a.kad->add_address(pb, b.addr);
        a.kad->add_address(pb, other);
    });
    auto second = a.events->wait_for<kad_event::RoutingUpdated>(
        [](const auto& e) { return !e.is_new_peer; });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->addresses.size(), 2u);
    EXPECT_EQ(a.events->all<kad_event::RoutingUpdated>().size(), 2u);
    // The automatic bootstrap contacted b, which now knows a (a dialled it).
    ASSERT_TRUE(a.events->wait_for<kad_event::BootstrapFinished>([](const auto&) { return true; }));
    EXPECT_TRUE(on(b.strand, [&] { return b.kad->routing_table().contains(a.swarm->local_peer()); }));
}

TEST(Kademlia, RecordsReachPeersThatJoinLaterThroughRepublicationAndReplication) {
    Network net;
    KademliaConfig cfg = test_config();
    cfg.publication_interval = 300ms;
    cfg.replication_interval = 300ms;
    auto& writer = net.add(cfg);
    // Alone, the writer keeps its record to itself.
    const Bytes key = bytes_of("late");
    ASSERT_TRUE(on(writer.strand, [&] { return writer.kad->put_record(key, bytes_of("v")); }));
    auto& first = net.add(cfg);
    on(first.strand, [&] { first.kad->add_address(writer.swarm->local_peer(), writer.addr); });
    auto holds = [&](Node& n) {
        return on(n.strand, [&] { return n.kad->store().get(key) != nullptr; });
    };
    // The writer's re-publication copies it to the newcomer ...
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!holds(first) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(holds(first));
    EXPECT_FALSE(on(first.strand, [&] { return first.kad->store().get(key)->local; }));
    // ... and once the writer is gone, the newcomer's replication passes it on.
    on(writer.strand, [&] {
        writer.kad->shutdown();
        writer.swarm->shutdown();
    });
    auto& second = net.add(cfg);
    on(second.strand, [&] { second.kad->add_address(first.swarm->local_peer(), first.addr); });
    while (!holds(second) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(holds(second));
}

// ---------------------------------------------------------------------------
// A raw client: a swarm without Kademlia that writes frames itself.

Bytes framed(const KadMessage& m) {
    const Bytes body = encode(m);
    Bytes out;
    varint::append(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct RawClient {
    Executor strand;
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<Connection> conn;
};

RawClient raw_client(Network& net, Node& server) {
    Node& shell = net.add(test_config(), false);
    RawClient c{shell.strand, shell.swarm, nullptr};
    auto swarm = c.swarm;
    const PeerId peer = server.swarm->local_peer();
    const Multiaddr addr = server.addr;
    c.conn = await_on<std::shared_ptr<Connection>>(
        c.strand, [swarm, peer, addr]() -> Task<std::shared_ptr<Connection>> {
            swarm->add_address(peer, addr);
            auto conn = co_await swarm->connect(peer);
            co_return *conn;
        });
    return c;
}

// Writes `out` on one stream, closes it for writing, and reads up to
// `replies` answers; returns the answers read before the stream ended.
std::vector<KadMessage> exchange(RawClient& c, Bytes out, std::size_t replies) {
    auto swarm = c.swarm;
    auto conn = c.conn;
    return await_on<std::vector<KadMessage>>(
        c.strand, [swarm, conn, out, replies]() -> Task<std::vector<KadMessage>> {
            std::function<Task<base::Result<std::vector<KadMessage>>>(yamux::Stream&,
                                                                      BufferedReader&)>
                body = [out, replies](yamux::Stream& s, BufferedReader& r)
                -> Task<base::Result<std::vector<KadMessage>>> {
                std::vector<KadMessage> got;
                if (!co_await s.write(out)) co_return got;
                (void)co_await s.close_write();
                while (got.size() < replies) {
                    auto f = co_await r.read_length_prefixed(kMaxKadMessage);
                    if (!f) break;
                    auto m = decode_kad(*f);
                    if (!m) break;
                    got.push_back(std::move(*m));
                }
                co_return got;
            };
            std::vector<std::string> protocols(1, std::string(kKadProtocol));
            auto res = co_await swarm->with_stream<std::vector<KadMessage>>(
                conn, std::move(protocols), std::move(body), Bytes{},
                std::chrono::steady_clock::now() + 10s);
            co_return res ? std::move(*res) : std::vector<KadMessage>{};
        });
}

KadMessage put_message(const Bytes& key, const Bytes& value) {
    KadMessage m;
    m.type = MessageType::put_value;
    m.key = key;
    m.record = KadRecord{key, value, ""};
    return m;
}

KadMessage get_message(MessageType type, const Bytes& key) {
    KadMessage m;
    m.type = type;
    m.key = key;
    return m;
}

TEST(Kademlia, AnswersSeveralRequestsOnOneStreamAndRefusesBadOnes) {
    Network net;
    KademliaConfig cfg = test_config();
    cfg.store.max_value_size = 1000;
    auto& server = net.add(cfg);
    auto client = raw_client(net, server);
    const Bytes key = bytes_of("k1");

    // PUT, GET and PING in sequence on one stream, answered in order.
    Bytes out = framed(put_message(key, bytes_of("v1")));
    auto more = framed(get_message(MessageType::get_value, key));
    out.insert(out.end(), more.begin(), more.end());
    more = framed(get_message(MessageType::ping, {}));
    out.insert(out.end(), more.begin(), more.end());
    auto replies = exchange(client, out, 3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], put_message(key, bytes_of("v1")));  // echoed
    ASSERT_TRUE(replies[1].record);
    EXPECT_EQ(replies[1].record->value, bytes_of("v1"));
    EXPECT_EQ(replies[2].type, MessageType::ping);

    struct Case {
        const char* what;
        Bytes wire;
    };
    KadMessage mismatched = put_message(key, bytes_of("v2"));
    mismatched.record->key = bytes_of("other");
    KadMessage no_record = get_message(MessageType::put_value, key);
    Bytes oversized;
    varint::append(oversized, kMaxKadMessage + 1);
    oversized.resize(oversized.size() + kMaxKadMessage + 1, 0);
    const Case cases[] = {
        {"record key differs from the message key", framed(mismatched)},
        {"put without a record", framed(no_record)},
        {"value past the store's limit", framed(put_message(bytes_of("big"), Bytes(1001, 7)))},
        {"malformed protobuf", Bytes{0x03, 0xff, 0xff, 0xff}},
        {"frame longer than the limit", oversized},
    };
    for (const auto& c : cases) {
        // Nothing answers the bad request, and nothing after it on the stream.
        Bytes wire = c.wire;
        more = framed(get_message(MessageType::ping, {}));
        wire.insert(wire.end(), more.begin(), more.end());
        EXPECT_TRUE(exchange(client, wire, 2).empty()) << c.what;
    }
    // The store kept the first value and the server still answers.
    replies = exchange(client, framed(get_message(MessageType::get_value, key)), 1);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].record);
    EXPECT_EQ(replies[0].record->value, bytes_of("v1"));
}

// Puts of `count` distinct records from `client`, 100 per stream, named
// `prefix`0, `prefix`1, ...; returns how many were acknowledged.
std::size_t put_many(RawClient& client, std::string_view prefix, int count) {
    std::size_t acknowledged = 0;
    for (int first = 0; first < count; first += 100) {
        Bytes wire;
        const int n = std::min(100, count - first);
        for (int i = 0; i < n; ++i) {
            auto f = framed(put_message(bytes_of(std::string(prefix) + std::to_string(first + i)),
                                        bytes_of("x")));
            wire.insert(wire.end(), f.begin(), f.end());
        }
        acknowledged += exchange(client, wire, static_cast<std::size_t>(n)).size();
    }
    return acknowledged;
}

TEST(Kademlia, PutFloodCannotPushOutTheNodesOwnRecords) {
    Network net;
    // One client stands for a crowd of peers here: no quota per peer, so
    // that it alone fills the whole share of remote records.
    KademliaConfig cfg = test_config();
    cfg.store.max_records_per_peer = cfg.store.max_records;
    auto& server = net.add(cfg);
    auto client = raw_client(net, server);
    const Bytes own_key = bytes_of("own");
    ASSERT_TRUE(on(server.strand, [&] { return server.kad->put_record(own_key, bytes_of("mine")); }));

    // 1200 distinct records from a peer.
    const std::size_t acknowledged = put_many(client, "flood-", 1200);
    const auto limits = cfg.store;
    EXPECT_EQ(acknowledged, limits.max_records - limits.reserved_for_local);
    EXPECT_EQ(on(server.strand, [&] { return server.kad->store().remote_size(); }),
              limits.max_records - limits.reserved_for_local);
    // The own record survives, a remote put cannot replace it, and the node
    // can still store records of its own.
    EXPECT_TRUE(exchange(client, framed(put_message(own_key, bytes_of("theirs"))), 1).empty());
    EXPECT_EQ(on(server.strand, [&] { return server.kad->store().get(own_key)->value; }),
              bytes_of("mine"));
    EXPECT_TRUE(on(server.strand, [&] { return server.kad->put_record(bytes_of("own2"), bytes_of("b")); }));
}

// One peer filling the store cannot keep another peer's new record out:
// its puts past its quota are refused, replacing its own still works, and
// the other peer's put is stored.
TEST(Kademlia, OnePeerCannotKeepAnotherPeersPutOut) {
    Network net;
    auto& server = net.add();
    auto flooder = raw_client(net, server);
    auto other = raw_client(net, server);
    const std::size_t quota = RecordStore::Limits{}.max_records_per_peer;

    EXPECT_EQ(put_many(flooder, "flood-", 1200), quota);
    EXPECT_EQ(exchange(flooder, framed(put_message(bytes_of("flood-3"), bytes_of("y"))), 1).size(), 1u);
    EXPECT_EQ(put_many(other, "other-", 1), 1u);
    EXPECT_EQ(on(server.strand, [&] { return server.kad->store().remote_size(); }), quota + 1);
    // The stored record and the peer remembered for it, if any.
    auto stored = [&](std::string_view key) {
        return on(server.strand, [&]() -> std::optional<Record> {
            const Record* r = server.kad->store().get(bytes_of(key));
            return r ? std::optional<Record>(*r) : std::nullopt;
        });
    };
    const auto theirs = stored("other-0");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->from, other.swarm->local_peer());
    const auto replaced = stored("flood-3");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->value, bytes_of("y"));
    EXPECT_EQ(replaced->from, flooder.swarm->local_peer());
}

// ---------------------------------------------------------------------------
// A validator

// Values "owner:seq", or "owner:seq:ms" for a record that expires `ms`
// milliseconds after it is validated. Only the same owner with a higher seq
// replaces a record; anything else (such as "bad") is invalid.
class SeqValidator : public RecordValidator {
public:
    base::Result<std::optional<WallTime>> validate(BytesView, BytesView value,
                                                   WallTime now) const override {
        auto v = parse(value);
        if (!v) return base::Error("not owner:seq");
        if (!v->ms) return std::optional<WallTime>{};
        return std::optional<WallTime>(now + std::chrono::milliseconds(*v->ms));
    }
    bool better(BytesView, BytesView incoming, BytesView stored, WallTime) const override {
        auto in = parse(incoming);
        auto old = parse(stored);
        return in && old && in->owner == old->owner && in->seq > old->seq;
    }

private:
    struct Value {
        std::string owner;
        std::uint64_t seq = 0;
        std::optional<std::uint64_t> ms;
    };
    static std::optional<std::uint64_t> number(std::string_view s) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
        return n;
    }
    static std::optional<Value> parse(BytesView bytes) {
        const std::string_view s = as_chars(bytes);
        const auto colon = s.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        Value v;
        v.owner = std::string(s.substr(0, colon));
        std::string_view rest = s.substr(colon + 1);
        const auto second = rest.find(':');
        if (second != std::string_view::npos) {
            v.ms = number(rest.substr(second + 1));
            if (!v.ms) return std::nullopt;
            rest = rest.substr(0, second);
        }
        auto seq = number(rest);
        if (!seq) return std::nullopt;
        v.seq = *seq;
        return v;
    }
};

KademliaConfig validating_config() {
    KademliaConfig c = test_config();
    c.validator = std::make_shared<SeqValidator>();
    return c;
}

TEST(Kademlia, ValidatorDecidesWhichPutsAreStoredAndUntilWhen) {
    Network net;
    auto& server = net.add(validating_config());
    auto client = raw_client(net, server);
    auto stored = [&](std::string_view key) {
        return on(server.strand, [&]() -> std::optional<Record> {
            const Record* r = server.kad->store().get(bytes_of(key));
            return r ? std::optional<Record>(*r) : std::nullopt;
        });
    };
    auto own_put = [&](std::string_view key, std::string_view value) {
        return on(server.strand, [&] { return server.kad->put_record(bytes_of(key), bytes_of(value)); });
    };
    ASSERT_TRUE(own_put("own", "me:1"));

    // Remote puts, in order; `after` is the value stored afterwards.
    struct Case {
        const char* what;
        const char* key;
        const char* value;
        bool acknowledged;
        const char* after;  // nullptr: nothing stored
    };
    const Case cases[] = {
        {"a first record", "name", "alice:1", true, "alice:1"},
        {"an invalid record", "name", "bad", false, "alice:1"},
        {"a lower seq", "name", "alice:0", false, "alice:1"},
        {"a higher seq", "name", "alice:2", true, "alice:2"},
        {"another owner with a higher seq", "name", "bob:9", false, "alice:2"},
        {"an invalid record under a free key", "free", "bad", false, nullptr},
        {"a better record over the node's own", "own", "me:2", false, "me:1"},
    };
    for (const auto& c : cases) {
        const auto replies = exchange(client, framed(put_message(bytes_of(c.key), bytes_of(c.value))), 1);
        EXPECT_EQ(replies.size() == 1, c.acknowledged) << c.what;
        const auto r = stored(c.key);
        if (!c.after) {
            EXPECT_FALSE(r) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->value, bytes_of(c.after)) << c.what;
    }

    // A remote record expires at the validator's expiry (well before the
    // store's 48 hours), is not served after it, and then no longer keeps
    // another owner out.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(exchange(client, framed(put_message(bytes_of("short"), bytes_of("alice:1:300"))), 1).size(), 1u);
    const auto after = std::chrono::steady_clock::now();
    const auto expires = stored("short")->expires;
    ASSERT_TRUE(expires);
    EXPECT_GE(*expires, before + 300ms);
    EXPECT_LE(*expires, after + 300ms);
    auto served = [&] {
        auto replies = exchange(client, framed(get_message(MessageType::get_value, bytes_of("short"))), 1);
        return replies.size() == 1 && replies[0].record.has_value();
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (served() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(served());
    EXPECT_EQ(exchange(client, framed(put_message(bytes_of("short"), bytes_of("bob:1"))), 1).size(), 1u);
    EXPECT_EQ(stored("short")->value, bytes_of("bob:1"));

    // The node's own puts: an invalid one is an error and changes nothing;
    // a valid one replaces its own record whatever the owner and seq, and
    // takes the validator's expiry.
    auto invalid = own_put("own", "bad");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "not owner:seq");
    EXPECT_EQ(stored("own")->value, bytes_of("me:1"));
    EXPECT_FALSE(stored("own")->expires);
    ASSERT_TRUE(own_put("own", "other:0:60000"));
    const auto own = stored("own");
    EXPECT_EQ(own->value, bytes_of("other:0:60000"));
    EXPECT_TRUE(own->local);
    ASSERT_TRUE(own->expires);
    EXPECT_LE(*own->expires, std::chrono::steady_clock::now() + 60s);
}

TEST(Kademlia, PutRecordToReachesExactlyTheNamedPeers) {
    Network net;
    auto& a = net.add(validating_config());
    auto& b = net.add();  // takes every record, as often as it comes
    auto& c = net.add(validating_config());
    auto& d = net.add(validating_config());
    on(a.strand, [&] {
        for (Node* n : {&b, &c, &d}) a.kad->add_address(n->swarm->local_peer(), n->addr);
    });
    auto holds = [](Node& n, const Bytes& key) {
        return on(n.strand, [&]() -> std::optional<Bytes> {
            const Record* r = n.kad->store().get(key);
            return r ? std::optional<Bytes>(r->value) : std::nullopt;
        });
    };
    const PeerId stranger = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
    const Bytes key = bytes_of("name");
    struct Case {
        const char* what;
        const char* value;
        std::vector<Node*> to;
        bool stranger;  // also named: a peer with no known address
        std::size_t stored;
    };
    const Case cases[] = {
        // b twice, a itself and a stranger: b and c acknowledge, once each.
        {"to b and c", "alice:1", {&b, &c, &b, &a}, true, 2},
        // d has no record under the key; c's is another owner's.
        {"to c and d, which only d takes", "bob:1", {&c, &d}, false, 1},
        {"an invalid record, to c", "bad", {&c}, false, 0},
    };
    for (const auto& cs : cases) {
        std::vector<PeerId> peers;
        for (Node* n : cs.to) peers.push_back(n->swarm->local_peer());
        if (cs.stranger) peers.push_back(stranger);
        const QueryId q = on(a.strand, [&] { return a.kad->put_record_to(key, bytes_of(cs.value), peers); });
        auto done = a.events->wait_for<kad_event::PutRecordFinished>(
            [&](const auto& e) { return e.query == q; });
        ASSERT_TRUE(done) << cs.what;
        EXPECT_EQ(done->stored, cs.stored) << cs.what;
        EXPECT_FALSE(done->timed_out) << cs.what;
        EXPECT_EQ(done->key, key) << cs.what;
    }
    // Nothing is stored locally, and each peer holds what it took.
    EXPECT_FALSE(holds(a, key));
    EXPECT_EQ(holds(b, key), bytes_of("alice:1"));
    EXPECT_EQ(holds(c, key), bytes_of("alice:1"));
    EXPECT_EQ(holds(d, key), bytes_of("bob:1"));
}

// Listeners that count the connections made to them and close each at once.
class Trap {
public:
    Trap(const char* ip, std::size_t ports) {
        for (std::size_t i = 0; i < ports; ++i) {
            auto& a = acceptors_.emplace_back(io_, Tcp::endpoint(asio::ip::make_address_v4(ip), 0));
            addrs.push_back(tcp_multiaddr(a.local_endpoint()));
            accept(a);
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Trap() {
        io_.stop();
        thread_.join();
    }
    std::size_t connections() const { return accepted_; }

    std::vector<Multiaddr> addrs;

private:
    void accept(Tcp::acceptor& a) {
        a.async_accept([this, &a](boost::system::error_code ec, Tcp::socket s) {
            if (ec) return;
            ++accepted_;
            s.close(ec);
            accept(a);
        });
    }

    asio::io_context io_;
    std::deque<Tcp::acceptor> acceptors_;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

// A node without Kademlia that answers each Kademlia request with `named`.
void answer_every_request_with(Swarm& swarm, std::vector<KadPeer> named) {
    swarm.set_handler(std::string(kKadProtocol), [named](InboundStream in) {
        const Executor ex = in.stream->session().executor();
        auto serve = [in = std::move(in), named]() -> Task<void> {
            BufferedReader reader(*in.stream, in.buffered);
            auto request = co_await reader.read_length_prefixed(kMaxKadMessage);
            if (!request) co_return;
            auto m = decode_kad(*request);
            if (!m) co_return;
            KadMessage answer;
            answer.type = m->type;
            answer.key = m->key;
            answer.closer_peers = named;
            if (!co_await in.stream->write(framed(answer))) co_return;
            (void)co_await in.stream->close_write();
            // Until the requester ends its side: a stream dropped before that
            // is reset, and the answer with it.
            while (co_await reader.read_length_prefixed(kMaxKadMessage)) {
            }
        };
        asio::co_spawn(ex, std::move(serve), asio::detached);
    });
}

// A hostile peer answers with many made-up peers at one address, or at many
// ports of one host: one lookup dials the address once, and no more peers
// on the host than its cap.
TEST(Kademlia, MadeUpPeersInAnswersAreDialledOncePerAddressAndUpToTheCapPerHost) {
    constexpr std::size_t kPerHost = 4;
    struct Case {
        const char* what;
        const char* host;
        std::size_t ports;
        std::size_t fakes;
        std::size_t dials;
    };
    const Case cases[] = {
        {"twenty made-up peers at one address", "127.0.0.5", 1, 20, 1},
        {"thirty made-up peers at thirty ports of one host", "127.0.0.6", 30, 30, kPerHost},
    };
    for (const auto& c : cases) {
        Trap trap(c.host, c.ports);
        std::vector<KadPeer> named;
        for (std::size_t i = 0; i < c.fakes; ++i) {
            KadPeer p;
            p.id = PeerId::from_public_key(Ed25519Keypair::generate().public_key()).bytes();
            p.addrs.push_back(trap.addrs[i % trap.addrs.size()].bytes());
            named.push_back(std::move(p));
        }
        Network net;
        auto& hostile = net.add(test_config(), false,
                                [&](Swarm& s) { answer_every_request_with(s, named); });
        KademliaConfig cfg = test_config();
        cfg.auto_bootstrap_delay = std::chrono::hours(1);  // one lookup only: the test's
        cfg.bootstrap_interval = std::chrono::hours(1);
        cfg.max_named_peers_per_host = kPerHost;
        auto& node = net.add(cfg);
        on(node.strand, [&] { node.kad->add_address(hostile.swarm->local_peer(), hostile.addr); });
        const QueryId q = on(node.strand, [&] { return node.kad->find_closest_peers(bytes_of("k")); });
        auto done = node.events->wait_for<kad_event::ClosestPeersFinished>(
            [&](const auto& e) { return e.query == q; });
        ASSERT_TRUE(done) << c.what;
        EXPECT_EQ(trap.connections(), c.dials) << c.what;
    }
}

TEST(Kademlia, ProvidersOnlyForTheSenderItself) {
    Network net;
    auto& server = net.add();
    auto client = raw_client(net, server);
    const Bytes key = bytes_of("content");
    auto announce = [&](const PeerId& who) {
        KadMessage m = get_message(MessageType::add_provider, key);
        KadPeer p;
        p.id = who.bytes();
        p.addrs.push_back(Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")->bytes());
        m.provider_peers.push_back(p);
        return framed(m);
    };
    // Someone else named as provider is ignored; the sender itself is kept.
    Bytes wire = announce(PeerId::from_public_key(Ed25519Keypair::generate().public_key()));
    auto self_announce = announce(client.swarm->local_peer());
    wire.insert(wire.end(), self_announce.begin(), self_announce.end());
    auto get = framed(get_message(MessageType::get_providers, key));
    wire.insert(wire.end(), get.begin(), get.end());
    auto replies = exchange(client, wire, 1);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].provider_peers.size(), 1u);
    EXPECT_EQ(replies[0].provider_peers[0].id, client.swarm->local_peer().bytes());
}

}  // namespace
}  // namespace p2p::kad
