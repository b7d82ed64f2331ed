// A controllable node built on our p2p layer, for interoperability tests and
// benchmarks against js-libp2p. Driven like the js test peer: JSON commands
// on standard input, JSON replies and events on standard output.
//
//   p2p_node [port]            listens on /ip4/127.0.0.1/tcp/<port>
//   env ORVI_TEST_SEED=<hex>   fixed 32-byte identity seed
//   env ORVI_TEST_NO_KAD=1     no Kademlia: its bootstrap dials every peer it
//                              learns of, which a fixed topology must not get
//   p2p_node [port] --names    (or env ORVI_TEST_NAMES=1) names mode: the
//                              Kademlia stores name records only as the node
//                              does (core::NameRecordValidator), names are
//                              registered signed and resolved with a quorum
//                              (see name_register and name_resolve)
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <array>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/src/memory.hpp"
#include "orvi-core/src/name_resolution.hpp"
#include "orvi-core/src/names.hpp"
#include "orvi-core/src/network/direct_message.hpp"
#include "p2p/discovery/mdns/mdns.hpp"
#include "p2p/protocols/gossipsub/gossipsub.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/kademlia.hpp"
#include "p2p/protocols/ping/ping.hpp"
#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/swarm/swarm.hpp"

namespace {

using nlohmann::json;
using namespace p2p;

// Serializes output lines written from both the input thread (the "not JSON" reply) and the
// event-loop thread, so that JSON lines never interleave.
std::mutex out_mutex;
// Each reply or event is one JSON object on one line, flushed at once so the driving process sees
// it without waiting for stdio buffering.
void emit(const json& j) {
    std::string line = j.dump() + "\n";
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Hex of the SHA-256 of the bytes, used to compare bodies without printing them.
std::string sha256_hex(BytesView b) {
    std::uint8_t h[32];
    crypto_hash_sha256(h, b.data(), b.size());
    return to_hex(BytesView(h, 32));
}

// Invalid hex becomes an empty byte string rather than an error, so a malformed "hex" field sends
// an empty body.
Bytes hex_bytes(const std::string& s) { return p2p::from_hex(s).value_or(Bytes{}); }

// Fills n bytes with the repeating run 0, 1, …, 250. For example, n = 253 ends with …, 249, 250,
// 0, 1.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
    return b;
}

// The length and the hash are always present; the hex body is added only up to 1 MiB, to keep
// reply lines bounded.
json body_fields(BytesView b) {
    json j{{"length", b.size()}, {"sha256", sha256_hex(b)}};
    if (b.size() <= 1024 * 1024) j["hex"] = to_hex(b);
    return j;
}

struct TestNode;
// mDNS commands ("mdns_*"), defined after TestNode; true when `cmd` was one.
Task<bool> mdns_command(TestNode& node, const json& cmd);
// Site fetches ("content"), defined after TestNode; true when `cmd` was one.
Task<bool> content_command(TestNode& node, const json& cmd);

// Holds the node's whole state. Every member is used on the strand except the output, which emit
// guards with its mutex.
struct TestNode {
    asio::io_context io;
    // Commands, observers and spawned dials all run on this strand over one io_context, which is
    // what lets the maps below go without locks.
    Executor strand = asio::make_strand(io);
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<Identify> identify;
    std::shared_ptr<RequestResponse> dm;
    std::shared_ptr<kad::Kademlia> kad;
    // Kademlia queries a command waits for, by query id.
    std::map<kad::QueryId, std::function<void(const kad::KadEvent&)>> kad_waiters;
    // The answer sent to every inbound direct message until set_dm_response replaces it: an
    // accepted DirectMessageResponse with status 200.
    Bytes dm_response = orvi::core::encode(orvi::core::DirectMessageResponse{true, {}, "", 200});
    // Who waits for the outcome of each outbound request.
    std::map<RequestId, std::function<void(base::Result<Bytes>)>> waiters;
    // Number of Identify results per peer (base58). bench_dial measures progress as the growth of
    // this count.
    std::map<std::string, int> identify_count;
    // The latest Identify result per peer; peer_info polls this map.
    std::map<std::string, IdentifyInfo> identified;

    // Names mode: records are checked on the way in, registered signed and
    // resolved with a quorum of answers.
    bool names_mode = false;
    // The identity key, kept for signing name records.
    Ed25519Keypair identity;
    // The seq of the last record registered for each name.
    std::map<std::string, std::uint64_t> name_seq;

    // The key is cloned before it is moved into the Swarm, so name records can still be signed
    // with it.
    TestNode(Ed25519Keypair key, bool names) : names_mode(names), identity(key.clone()) {
        // Benchmarks open thousands of connections between two processes,
        // all from 127.0.0.1.
        SwarmConfig cfg;
        // Benchmark limits, high enough that thousands of connections from one address are not
        // refused.
        cfg.max_connections_per_peer = 4096;
        cfg.max_connections = 8192;
        cfg.max_pending_inbound = 1024;
        // The per-IP limits equal the global ones, because every benchmark connection comes from
        // the same address.
        cfg.max_pending_inbound_per_ip = cfg.max_pending_inbound;
        cfg.max_inbound_per_ip = cfg.max_connections;
        // The swarm receives both the strand and the io_context's own executor.
        swarm = std::make_shared<Swarm>(strand, io.get_executor(), std::move(key), cfg);
        IdentifyConfig idc;
        idc.protocol_version = "/orvi/id/1.0.0";
        identify = std::make_shared<Identify>(swarm, idc);
        identify->install();
        install_gossip();
        install_ping_handler(*swarm);
        RequestResponseConfig rc;
        rc.protocol = std::string(orvi::core::kDirectMessageProtocol);
        dm = std::make_shared<RequestResponse>(swarm, rc);
        dm->install();
        install_perf();
        // Only the exact value "1" disables Kademlia. kad then stays null, and handle() refuses
        // kad_ and name_ commands.
        if (const char* no_kad = std::getenv("ORVI_TEST_NO_KAD"); no_kad == nullptr || std::string(no_kad) != "1") {
            install_kad();
        }

        // Each inbound request is reported with its body fields and then answered with whatever
        // dm_response holds at that moment.
        dm->on_request = [this](RequestResponse::InboundRequest r) {
            json ev{{"event", "dm_request"}, {"peer", r.peer.to_base58()}};
            ev.update(body_fields(r.request));
            emit(ev);
            r.slot->respond(dm_response);
        };
        // Success and failure both end in finish(), which hands the result to the waiter
        // registered when the request was sent.
        dm->on_response = [this](RequestResponse::Response r) { finish(r.id, std::move(r.response)); };
        dm->on_failure = [this](RequestResponse::Failure f) { finish(f.id, std::move(f.error)); };
        // Records the peer's Identify result before emitting the event, so that a peer_info poll
        // or a bench_dial count sees it.
        identify->add_observer([this](const IdentifyInfo& info) {
            identified.insert_or_assign(info.peer.to_base58(), info);
            ++identify_count[info.peer.to_base58()];
            // Set only during bench_dial, so that each benchmark connection is closed as soon as
            // it has been identified.
            if (close_after_identify) close_connection(info.connection);
            json addrs = json::array();
            for (const auto& a : info.listen_addrs) addrs.push_back(a.to_string());
            emit({{"event", "identify"},
                  {"peer", info.peer.to_base58()},
                  {"protocol_version", info.protocol_version},
                  {"agent_version", info.agent_version},
                  {"protocols", info.protocols},
                  {"listen_addrs", addrs}});
        });
        // Emits only the opening and closing of connections; every other swarm event is ignored.
        swarm->add_observer([](const SwarmEvent& ev) {
            if (auto* e = std::get_if<swarm_event::ConnectionEstablished>(&ev)) {
                emit({{"event", "connection_open"},
                      {"peer", e->peer.to_base58()},
                      {"connection", e->connection},
                      {"remote_addr", e->remote_addr.to_string()},
                      {"direction", e->outbound ? "outbound" : "inbound"}});
            } else if (auto* c = std::get_if<swarm_event::ConnectionClosed>(&ev)) {
                emit({{"event", "connection_close"},
                      {"peer", c->peer.to_base58()},
                      {"connection", c->connection},
                      {"reason", c->reason}});
            }
        });
    }

    // ------------------------------------------------------------ gossipsub
    // GossipSub with the node's settings, signing its messages.
    // Commands: gossip_subscribe {topic} -> subscribed (newly); gossip_unsubscribe
    // {topic}; gossip_publish {topic, hex} -> msg_id (error: the publish error);
    // gossip_peers {topic} -> subscribers, mesh. Events: gossip_message {topic,
    // hex, source (author or null), propagation_source, msg_id},
    // gossip_subscribed / gossip_unsubscribed {peer, topic}.
    //
    // Benchmark commands (the same on peer.mjs). Payloads of benchmark
    // messages start with the sequence number and the send time
    // (CLOCK_MONOTONIC, ns), both 8 bytes big-endian, so every process stamps
    // on one clock:
    //   gossip_publish_many {topic, count, size, seq} publishes count messages
    //       of size bytes (at least 16), sequence numbers from seq, one after
    //       the other -> published, errors, error (the first)
    //   gossip_bench_start {topic, report_every} records arrivals on topic
    //       instead of reporting each as gossip_message; every report_every
    //       arrivals an event gossip_bench_progress {count} -> now_us
    //   gossip_bench_stop -> records [[seq, sent_us, arrived_us]], count,
    //       now_us, dropped_frames (frames dropped at full peer queues so far)
    std::shared_ptr<gossipsub::Gossipsub> gossip;

    // Arrival records of a running benchmark. Each record holds the sequence number, the send time
    // in µs and the arrival time in µs.
    struct GossipBench {
        bool on = false;
        std::string topic;
        std::size_t report_every = 0;
        std::size_t count = 0;
        std::vector<std::array<std::int64_t, 3>> records;
    };
    GossipBench gossip_bench;  // on the swarm's strand, like the observer

    // CLOCK_MONOTONIC in nanoseconds, the clock stamped into benchmark payloads; it is comparable
    // only between processes on the same machine.
    static std::int64_t monotonic_ns() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    // Reads 8 bytes as a big-endian integer. For example, 00 00 00 00 00 00 01 02 gives 258.
    static std::uint64_t read_be64(const std::uint8_t* p) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
        return v;
    }

    // Writes from the last byte backwards, shifting 8 bits each step, so the most significant byte
    // ends at p[0].
    static void write_be64(std::uint8_t* p, std::uint64_t v) {
        for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xff);
    }

    // Converts the nanosecond send stamp in bytes 8–15 to µs to match the arrival time. A payload
    // shorter than 16 bytes still counts toward count but leaves no record.
    void bench_record(const Bytes& data) {
        const std::int64_t arrived = monotonic_ns() / 1000;
        if (data.size() >= 16) {
            gossip_bench.records.push_back({static_cast<std::int64_t>(read_be64(data.data())),
                                            static_cast<std::int64_t>(read_be64(data.data() + 8) / 1000),
                                            arrived});
        }
        ++gossip_bench.count;
        // A report_every of 0 disables progress events. With 100, events come at counts 100, 200
        // and so on.
        if (gossip_bench.report_every > 0 && gossip_bench.count % gossip_bench.report_every == 0) {
            emit({{"event", "gossip_bench_progress"}, {"count", gossip_bench.count}});
        }
    }

    // Without GossipSub the node is of no use, so an install failure reports an error event and
    // ends the process with status 1.
    void install_gossip() {
        gossip = std::make_shared<gossipsub::Gossipsub>(swarm);
        if (auto ok = gossip->install(); !ok) {
            emit({{"event", "error"}, {"error", ok.error().chain()}});
            std::_Exit(1);
        }
        gossip->add_observer([this](const gossipsub::Event& ev) {
            if (const auto* m = std::get_if<gossipsub::event::Message>(&ev)) {
                // While a benchmark runs, messages on its topic go to bench_record instead of
                // being reported one by one. Other topics are still reported.
                if (gossip_bench.on && m->message.topic == gossip_bench.topic) {
                    return bench_record(m->message.data.value_or(Bytes{}));
                }
                emit({{"event", "gossip_message"},
                      {"topic", m->message.topic},
                      {"hex", to_hex(m->message.data.value_or(Bytes{}))},
                      {"source", m->author ? json(m->author->to_base58()) : json()},
                      {"propagation_source", m->propagation_source.to_base58()},
                      {"msg_id", m->id}});
            } else if (const auto* s = std::get_if<gossipsub::event::Subscribed>(&ev)) {
                emit({{"event", "gossip_subscribed"}, {"peer", s->peer.to_base58()}, {"topic", s->topic}});
            } else if (const auto* u = std::get_if<gossipsub::event::Unsubscribed>(&ev)) {
                emit({{"event", "gossip_unsubscribed"}, {"peer", u->peer.to_base58()}, {"topic", u->topic}});
            }
        });
    }

    // Answers a gossip_* command; false for other commands.
    bool handle_gossip(const std::string& name, const json& cmd, const json& id) {
        // A missing topic is the empty string, which is passed through unchanged.
        const std::string topic = cmd.value("topic", "");
        if (name == "gossip_subscribe") {
            emit({{"id", id}, {"ok", true}, {"subscribed", gossip->subscribe(topic)}});
        } else if (name == "gossip_unsubscribe") {
            emit({{"id", id}, {"ok", true}, {"unsubscribed", gossip->unsubscribe(topic)}});
        } else if (name == "gossip_publish") {
            auto mid = gossip->publish(topic, hex_bytes(cmd.value("hex", "")));
            if (!mid) {
                emit({{"id", id}, {"ok", false}, {"error", mid.error().message()}});
            } else {
                emit({{"id", id}, {"ok", true}, {"msg_id", *mid}});
            }
        } else if (name == "gossip_publish_many") {
            // A count of 0 publishes nothing but still replies, with zero counts.
            const auto count = cmd.value("count", std::size_t{0});
            // At least 16 bytes, so the sequence number and the send time fit. The rest of the
            // payload is 'a' (0x61).
            const auto size = std::max<std::size_t>(16, cmd.value("size", std::size_t{100}));
            const auto seq = cmd.value("seq", std::uint64_t{0});
            std::size_t published = 0, errors = 0;
            json first;
            for (std::size_t i = 0; i < count; ++i) {
                Bytes data(size, 0x61);
                write_be64(data.data(), seq + i);
                // The send time is stamped just before each publish, so the time a publish spends
                // inside the loop counts toward delivery time.
                write_be64(data.data() + 8, static_cast<std::uint64_t>(monotonic_ns()));
                if (auto mid = gossip->publish(topic, std::move(data))) {
                    ++published;
                } else {
                    ++errors;
                    // Only the first error text is kept; when nothing failed, "error" is JSON
                    // null.
                    if (first.is_null()) first = mid.error().message();
                }
            }
            emit({{"id", id}, {"ok", true}, {"published", published}, {"errors", errors}, {"error", first}});
        } else if (name == "gossip_bench_start") {
            // Starting a benchmark discards any earlier records and counts.
            gossip_bench = GossipBench{true, topic, cmd.value("report_every", std::size_t{0}), 0, {}};
            emit({{"id", id}, {"ok", true}, {"now_us", monotonic_ns() / 1000}});
        } else if (name == "gossip_bench_stop") {
            json records = json::array();
            for (const auto& r : gossip_bench.records) records.push_back({r[0], r[1], r[2]});
            const std::size_t count = gossip_bench.count;
            // Stopping resets the benchmark, so later messages on the topic are reported normally
            // again.
            gossip_bench = GossipBench{};
            emit({{"id", id},
                  {"ok", true},
                  {"records", records},
                  {"count", count},
                  {"now_us", monotonic_ns() / 1000},
                  {"dropped_frames", gossip->dropped_frames()}});
        } else if (name == "gossip_peers") {
            json subs = json::array(), mesh = json::array();
            for (const auto& p : gossip->router().topic_peers(topic)) subs.push_back(p.to_base58());
            for (const auto& p : gossip->router().mesh_peers(topic)) mesh.push_back(p.to_base58());
            emit({{"id", id}, {"ok", true}, {"subscribers", subs}, {"mesh", mesh}});
        } else {
            return false;
        }
        return true;
    }

    // The waiter is moved out and erased before it runs, so a callback that adds waiters does not
    // disturb this lookup. An id with no waiter is ignored.
    void finish(RequestId rid, base::Result<Bytes> r) {
        auto it = waiters.find(rid);
        if (it == waiters.end()) return;
        auto f = std::move(it->second);
        waiters.erase(it);
        f(std::move(r));
    }

    bool close_after_identify = false;

    // The connection is looked up on the node's strand, but its session is closed on the
    // connection's own strand through post. The close event is emitted later by the swarm
    // observer.
    void close_connection(ConnectionId cid) {
        if (auto c = swarm->connection(cid)) {
            auto session = c->session;
            asio::post(c->strand, [session] { session->close(); });
        }
    }

    void disconnect(const PeerId& peer) {
        for (const auto& c : swarm->connections_of(peer)) {
            auto session = c->session;
            asio::post(c->strand, [session] { session->close(); });
        }
    }

    static double ms_since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    }

    // Waits on the node's strand, so other commands and observers run during the pause.
    Task<void> idle(std::chrono::steady_clock::duration d) {
        asio::steady_timer t(strand, d);
        co_await t.async_wait(use_tuple);
    }

    // "/perf/1.0.0": read the 8-byte size and everything else the client
    // sends, then send that many bytes back.
    void install_perf() {
        // Each inbound perf stream gets its own detached coroutine on its session's executor, so
        // slow transfers do not block one another.
        swarm->set_handler("/perf/1.0.0", [](InboundStream in) {
            const Executor ex = in.stream->session().executor();
            asio::co_spawn(
                ex,
                [in = std::move(in)]() -> Task<void> {
                    BufferedReader r(*in.stream, std::move(in.buffered));
                    // The client first sends the number of bytes it wants back, as 8 bytes
                    // big-endian.
                    auto header = co_await r.read_exact(8);
                    if (!header) co_return;
                    std::uint64_t n = 0;
                    for (auto b : *header) n = (n << 8) | b;
                    Bytes sink(256 * 1024);
                    // Bytes the reader already buffered past the header are discarded. The upload
                    // is then drained until end of stream (0) or an error, and only after that is
                    // anything sent back.
                    for (Bytes first = r.take_buffered();;) {
                        (void)first;
                        auto got = co_await in.stream->read_some(sink);
                        if (!got || *got == 0) break;
                    }
                    Bytes chunk(256 * 1024, 0xa5);
                    // Sends n bytes in 256 KiB chunks. For example, 600 KiB goes out as 256, 256
                    // and 88 KiB. A failed write ends the handler without close_write.
                    while (n > 0) {
                        const std::size_t k = std::min<std::uint64_t>(n, chunk.size());
                        if (!co_await in.stream->write(BytesView(chunk).first(k))) co_return;
                        n -= k;
                    }
                    (void)co_await in.stream->close_write();
                },
                asio::detached);
        });
    }


    // Kademlia, fed by Identify as in the node: every listen address a peer
    // reports goes into the routing table.
    void install_kad() {
        // Benchmarks run networks of up to hundreds of these nodes, all on
        // 127.0.0.1: one host only because they share this machine.
        kad::KademliaConfig kc;
        kc.max_named_peers_per_host = kc.max_query_candidates;
        if (names_mode) {
            // In names mode, records entering the store are validated as name records, and lookups
            // use the name-lookup parallelism.
            kc.validator = std::make_shared<orvi::core::NameRecordValidator>();
            kc.record_parallelism = orvi::core::kNameLookupParallelism;
        }
        kad = std::make_shared<kad::Kademlia>(swarm, kc);
        kad->install();
        // A second Identify observer, added after the one in the constructor, feeds each listen
        // address the peer reports into the routing table.
        identify->add_observer([this](const IdentifyInfo& info) {
            for (const auto& a : info.listen_addrs) kad->add_address(info.peer, a);
        });
        kad->add_observer([this](const kad::KadEvent& ev) {
            // Routing updates are only reported; they are not tied to any query.
            if (const auto* r = std::get_if<kad::kad_event::RoutingUpdated>(&ev)) {
                emit({{"event", "kad_routing_updated"},
                      {"peer", r->peer.to_base58()},
                      {"is_new_peer", r->is_new_peer}});
                return;
            }
            // Events that carry a query id go to the waiter for that id. Events without one map to
            // 0, and any id with no waiter is dropped.
            const kad::QueryId q = std::visit(
                [](const auto& e) -> kad::QueryId {
                    if constexpr (requires { e.query; }) {
                        return e.query;
                    } else {
                        return 0;
                    }
                },
                ev);
            auto it = kad_waiters.find(q);
            if (it != kad_waiters.end()) it->second(ev);
        });
    }

    // Kademlia commands: kad_put {key, value} (hex) -> stored;
    // kad_get {key} -> records [{peer|null, hex, hops}]; kad_closest {key}
    // -> peers; kad_add {addr with /p2p/}; kad_has {key} -> has; kad_table
    // -> peers.
    // Names (Kademlia commands too):
    //   name_register {name, ttl_s=3600} puts a record for the name naming
    //       this node: in names mode signed with its key, with seq one more
    //       than the last one registered here and `expires` ttl_s from now;
    //       else unsigned as the older form -> stored, value (hex)
    //   name_resolve {name, quorum=3} looks the name up -> ms and hops until
    //       it was decided (names mode: core::NameResolution has `quorum`
    //       valid answers from other peers; else: the first record from
    //       another peer that decodes and names the name), or until the
    //       lookup ended undecided; decided, owner (or null), trust
    //       (verified, unverified, conflict), answers (records from other
    //       peers in the whole lookup), valid (of those weighed before the
    //       decision), first_ms (to the first record from another peer, or
    //       null), total_ms (the whole lookup)
    void name_register(const json& cmd, const json& id) {
        using orvi::core::NameRecord;
        // Names are lowercased before use, so registering "Foo" and "foo" writes the same key.
        const std::string name = orvi::core::lowercase(cmd.value("name", ""));
        const base::UtcTime now = base::UtcTime::now();
        // Outside names mode the record stays in the older form: unsigned, naming this peer's
        // base58 id.
        NameRecord record = NameRecord::create(name, swarm->local_peer().to_base58());
        if (names_mode) {
            // Sequence numbers count per name within this process only, starting at 1. A restarted
            // node starts again at 1.
            const std::uint64_t seq = ++name_seq[name];
            // Expiry is now plus ttl_s seconds, 3600 when the command gives none.
            const base::UtcTime expires{now.seconds + cmd.value("ttl_s", std::int64_t{3600}), 0};
            record = NameRecord::create_signed(name, identity, seq, now, expires);
        }
        auto value = NameRecord::to_bytes(record);
        // An encoding failure replies at once, and no query is started.
        if (!value) return emit({{"id", id}, {"ok", false}, {"error", value.error().message()}});
        const auto key = NameRecord::dht_key(name);
        const std::string hex = to_hex(*value);
        auto q = kad->put_record(Bytes(key.begin(), key.end()), std::move(*value));
        if (!q) return emit({{"id", id}, {"ok", false}, {"error", q.error().message()}});
        // The waiter replies only on PutRecordFinished and then erases itself. The hex of the
        // stored value is captured because the value itself was moved into the put.
        kad_waiters[*q] = [this, id, q = *q, hex](const kad::KadEvent& ev) {
            if (const auto* e = std::get_if<kad::kad_event::PutRecordFinished>(&ev)) {
                emit({{"id", id}, {"ok", true}, {"stored", e->stored}, {"value", hex}});
                kad_waiters.erase(q);
            }
        };
    }

    // State of one name_resolve, shared between the command and its waiter through a shared_ptr
    // for the whole lookup.
    struct NameLookup {
        std::string name;
        std::optional<orvi::core::NameResolution> resolution;  // names mode
        std::chrono::steady_clock::time_point start;
        bool decided = false;
        double ms = 0;
        // −1 means no record from another peer has arrived yet.
        double first_ms = -1;  // the first record from another peer
        std::size_t hops = 0, max_hops = 0, answers = 0;
        json owner;  // first-record mode: the peer the first record names
    };

    void name_resolve(const json& cmd, const json& id) {
        using orvi::core::NameRecord;
        auto lookup = std::make_shared<NameLookup>();
        lookup->name = orvi::core::lowercase(cmd.value("name", ""));
        lookup->start = std::chrono::steady_clock::now();
        if (names_mode) {
            // The quorum comes from the command and defaults to NameResolution::kQuorum; the other
            // arguments are fixed here.
            lookup->resolution.emplace(lookup->name, std::nullopt, base::UtcTime::now(),
                                       cmd.value("quorum", orvi::core::NameResolution::kQuorum));
        }
        const auto key = NameRecord::dht_key(lookup->name);
        const kad::QueryId q = kad->get_record(Bytes(key.begin(), key.end()));
        kad_waiters[q] = [this, id, q, lookup](const kad::KadEvent& ev) {
            NameLookup& l = *lookup;
            if (const auto* r = std::get_if<kad::kad_event::RecordFound>(&ev)) {
                // Only records from other peers (peer set) count as answers or set first_ms. A
                // local record (no peer) does not.
                if (r->peer) {
                    if (l.answers++ == 0) l.first_ms = ms_since(l.start);
                    l.max_hops = std::max(l.max_hops, r->hops);
                }
                // After the decision, later records still update answers and max_hops but are no
                // longer weighed.
                if (l.decided) return;
                if (l.resolution) {
                    // In names mode every record, the local one included (as nullopt), goes to the
                    // resolution, and the resolution decides.
                    l.resolution->add(r->peer ? std::optional(r->peer->to_base58()) : std::nullopt, r->value);
                    l.decided = l.resolution->decided();
                } else if (r->peer) {
                    auto rec = NameRecord::from_bytes(r->value);
                    if (rec && orvi::core::lowercase(rec->name) == l.name) {
                        l.decided = true;
                        l.owner = rec->peer_id;
                    }
                }
                // The time and hop count are taken at the record that decided.
                if (l.decided) {
                    l.ms = ms_since(l.start);
                    l.hops = r->hops;
                }
            } else if (std::get_if<kad::kad_event::GetRecordFinished>(&ev)) {
                const double total = ms_since(l.start);
                // An undecided lookup reports the whole lookup's time and its largest hop count.
                // In first-record mode, "valid" is 1 or 0 according to whether the lookup decided.
                json reply{{"id", id}, {"ok", true}, {"decided", l.decided}, {"total_ms", total},
                           {"ms", l.decided ? l.ms : total}, {"hops", l.decided ? l.hops : l.max_hops},
                           {"answers", l.answers}, {"owner", l.owner}, {"trust", "unverified"},
                           {"first_ms", l.first_ms >= 0 ? json(l.first_ms) : json()},
                           {"valid", l.decided ? 1 : 0}};
                // In names mode, owner, trust and valid are replaced by the resolution's outcome.
                if (l.resolution) {
                    const auto out = l.resolution->outcome();
                    reply["owner"] = out.owner ? json(*out.owner) : json();
                    reply["trust"] = out.trust == orvi::core::NameTrust::verified     ? "verified"
                                     : out.trust == orvi::core::NameTrust::conflict ? "conflict"
                                                                                    : "unverified";
                    reply["valid"] = out.valid;
                }
                emit(reply);
                kad_waiters.erase(q);
            }
        };
    }

    // Returns false only for a name it does not know, so handle() can reply "unknown command".
    // Every known command has replied or registered a waiter.
    Task<bool> handle_kad(const std::string& name, const json& cmd, const json& id) {
        auto fail = [&](const std::string& why) { emit({{"id", id}, {"ok", false}, {"error", why}}); };
        if (name == "kad_put") {
            // Key and value arrive as hex; invalid hex becomes empty bytes.
            auto q = kad->put_record(hex_bytes(cmd.value("key", "")), hex_bytes(cmd.value("value", "")));
            if (!q) {
                fail(q.error().message());
                co_return true;
            }
            kad_waiters[*q] = [this, id, q = *q](const kad::KadEvent& ev) {
                if (const auto* e = std::get_if<kad::kad_event::PutRecordFinished>(&ev)) {
                    emit({{"id", id}, {"ok", true}, {"stored", e->stored}});
                    kad_waiters.erase(q);
                }
            };
        } else if (name == "kad_get") {
            const auto start = std::chrono::steady_clock::now();
            const kad::QueryId q = kad->get_record(hex_bytes(cmd.value("key", "")));
            auto records = std::make_shared<json>(json::array());
            // Records are collected in arrival order with their time since the command, and sent
            // all together when the query finishes.
            kad_waiters[q] = [this, id, q, records, start](const kad::KadEvent& ev) {
                if (const auto* r = std::get_if<kad::kad_event::RecordFound>(&ev)) {
                    records->push_back({{"peer", r->peer ? json(r->peer->to_base58()) : json()},
                                        {"hex", to_hex(r->value)},
                                        {"hops", r->hops},
                                        {"ms", ms_since(start)}});
                } else if (std::get_if<kad::kad_event::GetRecordFinished>(&ev)) {
                    emit({{"id", id}, {"ok", true}, {"records", *records}, {"ms", ms_since(start)}});
                    kad_waiters.erase(q);
                }
            };
        } else if (name == "kad_closest") {
            const kad::QueryId q = kad->find_closest_peers(hex_bytes(cmd.value("key", "")));
            kad_waiters[q] = [this, id, q](const kad::KadEvent& ev) {
                if (const auto* e = std::get_if<kad::kad_event::ClosestPeersFinished>(&ev)) {
                    json peers = json::array();
                    for (const auto& p : e->peers) peers.push_back(p.to_base58());
                    emit({{"id", id}, {"ok", true}, {"peers", peers}});
                    kad_waiters.erase(q);
                }
            };
        } else if (name == "kad_add") {
            auto addr = Multiaddr::parse(cmd.value("addr", ""));
            // The address must end in /p2p/, since the peer id is taken from it.
            if (!addr || !addr->peer_id()) {
                fail("bad addr");
                co_return true;
            }
            kad->add_address(*addr->peer_id(), *addr);
            emit({{"id", id}, {"ok", true}});
        } else if (name == "kad_has") {
            // Checks only this node's local record store; no network query is made.
            emit({{"id", id}, {"ok", true}, {"has", kad->store().get(hex_bytes(cmd.value("key", ""))) != nullptr}});
        } else if (name == "name_register") {
            name_register(cmd, id);
        } else if (name == "name_resolve") {
            name_resolve(cmd, id);
        } else if (name == "kad_table") {
            json peers = json::array();
            // Lists the peers of every bucket in bucket order.
            for (std::size_t b = 0; b < kad::kBucketCount; ++b) {
                for (const auto& e : kad->routing_table().bucket(b)) peers.push_back(e.peer.to_base58());
            }
            emit({{"id", id}, {"ok", true}, {"peers", peers}});
        } else {
            co_return false;
        }
        co_return true;
    }

    // Commands are spawned separately on the strand, so several may be in progress at once,
    // interleaving at their co_await points. kad_ and name_ commands are checked first, then
    // content, mDNS and gossip, then the rest.
    Task<void> handle(json cmd) {
        const json id = cmd.value("id", json());
        const std::string name = cmd.value("cmd", "");
        auto fail = [&](const std::string& why) { emit({{"id", id}, {"ok", false}, {"error", why}}); };
        if (name.starts_with("kad_") || name.starts_with("name_")) {
            // A Kademlia command with Kademlia off gets this error rather than "unknown command".
            if (!kad) co_return fail("Kademlia is off (ORVI_TEST_NO_KAD)");
            if (!co_await handle_kad(name, cmd, id)) fail("unknown command");
            co_return;
        }
        if (co_await content_command(*this, cmd)) co_return;
        if (co_await mdns_command(*this, cmd)) co_return;
        // A gossip_ name that handle_gossip does not know falls through to "unknown command" at
        // the end.
        if (name.starts_with("gossip_") && handle_gossip(name, cmd, id)) co_return;
        if (name == "dial") {
            auto addr = Multiaddr::parse(cmd.value("addr", ""));
            if (!addr) co_return fail(addr.error().chain());
            auto peer = co_await swarm->dial(*addr);
            if (!peer) co_return fail(peer.error().chain());
            emit({{"id", id}, {"ok", true}, {"peer", peer->to_base58()}});
        } else if (name == "dm") {
            std::optional<PeerId> peer;
            // An address with /p2p/ is added to the swarm's address book so the request can dial
            // it. Without an address, a base58 "peer" is used.
            if (cmd.contains("addr")) {
                auto addr = Multiaddr::parse(cmd["addr"].get<std::string>());
                if (!addr) co_return fail(addr.error().chain());
                peer = addr->peer_id();
                if (peer) swarm->add_address(*peer, *addr);
            } else if (auto p = PeerId::from_base58(cmd.value("peer", ""))) {
                peer = *p;
            }
            if (!peer) co_return fail("no peer");
            // The reply is sent by the waiter when the response or the failure arrives, not here.
            const RequestId rid = dm->send_request(*peer, hex_bytes(cmd.value("hex", "")));
            waiters[rid] = [id](base::Result<Bytes> r) {
                if (!r) return emit({{"id", id}, {"ok", false}, {"error", r.error().chain()}});
                json reply{{"id", id}, {"ok", true}};
                reply.update(body_fields(*r));
                emit(reply);
            };
        } else if (name == "set_dm_response") {
            // "size" takes precedence over "hex"; with neither, the default accepted response is
            // restored. The reply leaves out the hex body.
            if (cmd.contains("size")) {
                dm_response = pattern(cmd["size"].get<std::size_t>());
            } else if (cmd.contains("hex")) {
                dm_response = hex_bytes(cmd["hex"].get<std::string>());
            } else {
                dm_response = orvi::core::encode(orvi::core::DirectMessageResponse{true, {}, "", 200});
            }
            json reply{{"id", id}, {"ok", true}};
            reply.update(body_fields(dm_response));
            reply.erase("hex");
            emit(reply);
        } else if (name == "peer_info") {
            const std::string peer = cmd.value("peer", "");
            // Polls every 20 ms until Identify for the peer has arrived or wait_ms (5000 by
            // default) has passed.
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(cmd.value("wait_ms", 5000));
            while (!identified.count(peer) && std::chrono::steady_clock::now() < deadline) {
                asio::steady_timer t(strand, std::chrono::milliseconds(20));
                co_await t.async_wait(use_tuple);
            }
            auto it = identified.find(peer);
            if (it == identified.end()) co_return fail("not identified");
            json addrs = json::array();
            for (const auto& a : it->second.listen_addrs) addrs.push_back(a.to_string());
            emit({{"id", id},
                  {"ok", true},
                  {"protocol_version", it->second.protocol_version},
                  {"agent_version", it->second.agent_version},
                  {"protocols", it->second.protocols},
                  {"listen_addrs", addrs}});
        } else if (name == "connections") {
            json list = json::array();
            for (const auto& p : swarm->connected_peers()) {
                for (const auto& c : swarm->connections_of(p)) {
                    list.push_back({{"peer", p.to_base58()},
                                    {"connection", c->id},
                                    {"remote_addr", c->remote_addr.to_string()},
                                    {"direction", c->outbound ? "outbound" : "inbound"}});
                }
            }
            emit({{"id", id}, {"ok", true}, {"connections", list}});
        } else if (name == "bench_dial") {
            // New connections, each counted when the remote's Identify has
            // arrived; `concurrency` dials at a time (1: one after another,
            // each closed before the next).
            auto addr = Multiaddr::parse(cmd.value("addr", ""));
            // The address must name the peer, because completions are counted per peer id.
            if (!addr || !addr->peer_id()) co_return fail("bad addr");
            const PeerId peer = *addr->peer_id();
            const std::string key = peer.to_base58();
            const int count = cmd.value("count", 1);
            const int concurrency = std::max(1, cmd.value("concurrency", 1));
            // Existing connections to the peer are closed first.
            disconnect(peer);
            // Only Identify results that arrive after this point count.
            const int base = identify_count[key];
            int started = 0, failed = 0;
            // Completed dials are identified connections plus failed dials. For example, with
            // count 10, 8 identified and 2 failed make done() reach 10.
            auto done = [&] { return identify_count[key] - base + failed; };
            close_after_identify = true;
            const auto start = std::chrono::steady_clock::now();
            // The benchmark gives up after 60 s even if some dials are still outstanding.
            const auto limit = start + std::chrono::seconds(60);
            while (done() < count && std::chrono::steady_clock::now() < limit) {
                // Keeps at most `concurrency` dials started but not yet counted as done.
                while (started < count && started - done() < concurrency) {
                    ++started;
                    asio::co_spawn(
                        strand,
                        [&, a = *addr]() -> Task<void> {
                            if (!co_await swarm->dial(a)) ++failed;
                        },
                        asio::detached);
                }
                // Identify results arrive without a signal here, so progress is polled every 50
                // µs.
                co_await idle(std::chrono::microseconds(50));
            }
            const double ms = ms_since(start);
            close_after_identify = false;
            disconnect(peer);
            // ok is true only when no dial failed and every requested connection completed within
            // the limit.
            emit({{"id", id}, {"ok", failed == 0 && done() >= count}, {"count", count},
                  {"failed", failed}, {"ms", ms}});
        } else if (name == "bench_dm") {
            auto addr = Multiaddr::parse(cmd.value("addr", ""));
            if (!addr || !addr->peer_id()) co_return fail("bad addr");
            const PeerId peer = *addr->peer_id();
            // Dials only when not already connected, so requests can reuse an existing connection.
            if (!swarm->is_connected(peer)) {
                if (auto d = co_await swarm->dial(*addr); !d) co_return fail(d.error().chain());
            }
            const int count = cmd.value("count", 1);
            const int concurrency = std::max(1, cmd.value("concurrency", 1));
            const Bytes request = hex_bytes(cmd.value("hex", ""));
            int sent = 0, done = 0, failed = 0;
            Signal progress(strand);
            const auto start = std::chrono::steady_clock::now();
            while (done < count) {
                while (sent < count && sent - done < concurrency) {
                    ++sent;
                    // Every completion, success or failure, counts as done and wakes the loop,
                    // which refills the window of `concurrency` requests in flight.
                    waiters[dm->send_request(peer, request)] = [&](base::Result<Bytes> r) {
                        if (!r) ++failed;
                        ++done;
                        progress.notify();
                    };
                }
                co_await progress.wait();
            }
            emit({{"id", id}, {"ok", true}, {"count", count}, {"failed", failed},
                  {"ms", ms_since(start)}});
        } else if (name == "connect_many") {
            auto addr = Multiaddr::parse(cmd.value("addr", ""));
            if (!addr) co_return fail("bad addr");
            const int count = cmd.value("count", 1);
            int opened = 0, finished = 0;
            Signal progress(strand);
            const auto start = std::chrono::steady_clock::now();
            // At most 16 dials are in flight. The reply's count is the number that succeeded, not
            // the number requested.
            constexpr int kParallel = 16;
            int started = 0;
            while (finished < count) {
                while (started < count && started - finished < kParallel) {
                    ++started;
                    asio::co_spawn(
                        strand,
                        [&, a = *addr]() -> Task<void> {
                            if (co_await swarm->dial(a)) ++opened;
                            ++finished;
                            progress.notify();
                        },
                        asio::detached);
                }
                co_await progress.wait();
            }
            emit({{"id", id}, {"ok", true}, {"count", opened}, {"ms", ms_since(start)}});
        } else if (name == "close_connection") {
            // {connection}: closes that one connection (an id from
            // "connections"); its peer's other connections stay open.
            const auto conn = cmd.value("connection", ConnectionId{0});
            // An unknown id is refused rather than ignored.
            if (!swarm->connection(conn)) co_return fail("no such connection");
            close_connection(conn);
            emit({{"id", id}, {"ok", true}});
        } else if (name == "close_all") {
            for (const auto& p : swarm->connected_peers()) disconnect(p);
            emit({{"id", id}, {"ok", true}});
        } else if (name == "perf") {
            auto addr = Multiaddr::parse(cmd.value("addr", ""));
            if (!addr || !addr->peer_id()) co_return fail("bad addr");
            const PeerId peer = *addr->peer_id();
            swarm->add_address(peer, *addr);
            // connect() uses the address just added for the peer.
            auto conn = co_await swarm->connect(peer);
            if (!conn) co_return fail(conn.error().chain());
            const std::uint64_t upload = cmd.value("upload", 0ull);
            const std::uint64_t download = cmd.value("download", 0ull);
            const auto start = std::chrono::steady_clock::now();
            std::function<Task<base::Result<std::uint64_t>>(yamux::Stream&, BufferedReader&)> body =
                [upload, download](yamux::Stream& s, BufferedReader& r) -> Task<base::Result<std::uint64_t>> {
                Bytes header(8);
                // The download size, big-endian. For example, 1024 is sent as 00 00 00 00 00 00 04
                // 00.
                for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(download >> (56 - 8 * i));
                if (auto w = co_await s.write(header); !w) co_return std::move(w).error();
                Bytes chunk(64 * 1024, 0x5a);
                // The upload is sent in 64 KiB chunks of 0x5a. For example, 100 KiB goes out as 64
                // and 36 KiB.
                for (std::uint64_t left = upload; left > 0;) {
                    const std::size_t n = std::min<std::uint64_t>(left, chunk.size());
                    if (auto w = co_await s.write(BytesView(chunk).first(n)); !w) co_return std::move(w).error();
                    left -= n;
                }
                // Ending the upload lets the server, which drains until end of stream, start
                // sending.
                if (auto w = co_await s.close_write(); !w) co_return std::move(w).error();
                // Bytes the reader buffered during negotiation already belong to the download and
                // are counted.
                std::uint64_t got = r.take_buffered().size();
                Bytes buf(256 * 1024);
                for (;;) {
                    auto n = co_await s.read_some(buf);
                    if (!n) co_return std::move(n).error();
                    if (*n == 0) break;
                    got += *n;
                }
                co_return got;
            };
            std::vector<std::string> protos{"/perf/1.0.0"};
            // Opens a stream on the connection, negotiates "/perf/1.0.0" and runs the body on it.
            // The result is the number of bytes received.
            auto got = co_await swarm->with_stream<std::uint64_t>(*conn, std::move(protos), std::move(body));
            if (!got) co_return fail(got.error().chain());
            emit({{"id", id}, {"ok", true}, {"uploaded", upload}, {"downloaded", *got},
                  {"ms", ms_since(start)}});
        } else if (name == "quit") {
            // The reply is flushed, then the process ends without running destructors, so the
            // event-loop thread is never joined.
            emit({{"id", id}, {"ok", true}});
            std::fflush(stdout);
            std::_Exit(0);
        } else {
            fail("unknown command");
        }
    }
};

// ---------------------------------------------------------------- mDNS
//   mdns_start {listen?, ttl_s=360, query_interval_s=300}
//       listens also on `listen` (e.g. /ip4/0.0.0.0/tcp/0) when given, then
//       starts mDNS discovery -> peer_name, addrs (every listen address)
//       events: mdns_discovered / mdns_expired {peer, addr, ms}, where ms
//       is the time since mdns_start
//   mdns_peers -> peers: [{peer, addr}]
//   mdns_stop  sends the goodbye and stops
struct MdnsState {
    // One mDNS service per process; null until mdns_start succeeds and again after mdns_stop.
    std::shared_ptr<mdns::Mdns> service;
    std::chrono::steady_clock::time_point started;
};
MdnsState mdns_state;

void mdns_reply_error(const json& cmd, const std::string& why) {
    emit({{"id", cmd.value("id", json())}, {"ok", false}, {"error", why}});
}

// Emits one event per peer address, each with the time since mdns_start.
void mdns_report(const char* event, const std::vector<mdns::PeerAddress>& peers) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mdns_state.started).count();
    for (const auto& p : peers) {
        emit({{"event", event}, {"peer", p.peer.to_base58()}, {"addr", p.address.to_string()}, {"ms", ms}});
    }
}

// The commands that need no waiting (JSON building stays out of coroutines).
void mdns_sync_command(TestNode& node, const json& cmd) {
    const std::string name = cmd.value("cmd", "");
    const json id = cmd.value("id", json());
    if (name == "mdns_start") {
        mdns::Config config;
        // Defaults: a 360 s record TTL and a query every 300 s.
        config.ttl = std::chrono::seconds(cmd.value("ttl_s", 360));
        config.query_interval = std::chrono::seconds(cmd.value("query_interval_s", 300));
        auto service = mdns::Mdns::for_swarm(node.swarm, config);
        service->add_observer([](const mdns::Event& ev) {
            if (const auto* d = std::get_if<mdns::Discovered>(&ev)) mdns_report("mdns_discovered", d->peers);
            if (const auto* e = std::get_if<mdns::Expired>(&ev)) mdns_report("mdns_expired", e->peers);
        });
        // The start time is set before start(), so events caused by starting already have a
        // baseline.
        mdns_state.started = std::chrono::steady_clock::now();
        if (auto started = service->start(); !started) {
            // On failure the service is not stored, so a later mdns_start can try again.
            return mdns_reply_error(cmd, started.error().context("Failed to create mDNS behaviour").chain());
        }
        mdns_state.service = service;
        json addrs = json::array();
        // Lists every listen address with the node's /p2p/ suffix, including one just added
        // through "listen".
        for (const auto& a : node.swarm->listen_addrs()) {
            addrs.push_back(a.with_peer_id(node.swarm->local_peer()).to_string());
        }
        emit({{"id", id}, {"ok", true}, {"peer_name", service->peer_name()}, {"addrs", addrs}});
    } else if (name == "mdns_peers") {
        json peers = json::array();
        if (mdns_state.service) {
            for (const auto& p : mdns_state.service->discovered()) {
                peers.push_back({{"peer", p.peer.to_base58()}, {"addr", p.address.to_string()}});
            }
        }
        emit({{"id", id}, {"ok", true}, {"peers", peers}});
    } else if (name == "mdns_stop") {
        if (mdns_state.service) mdns_state.service->stop();
        // Resetting the service allows a later mdns_start.
        mdns_state.service.reset();
        emit({{"id", id}, {"ok", true}});
    } else {
        // Other mdns_ names get an error reply here, so they never reach handle()'s own "unknown
        // command".
        mdns_reply_error(cmd, "unknown command");
    }
}

// Returns false only for names outside mdns_, so handle() goes on to its other commands.
Task<bool> mdns_command(TestNode& node, const json& cmd) {
    const std::string name = cmd.value("cmd", "");
    if (!name.starts_with("mdns_")) co_return false;
    // A second start is refused before any listening, so no extra listener is opened.
    if (name == "mdns_start" && mdns_state.service) {
        mdns_reply_error(cmd, "mDNS already started");
        co_return true;
    }
    // The extra listener is opened before discovery starts, so its address is among those
    // announced and returned.
    if (name == "mdns_start" && cmd.contains("listen")) {
        auto listen = Multiaddr::parse(cmd.value("listen", ""));
        if (!listen) {
            mdns_reply_error(cmd, listen.error().chain());
            co_return true;
        }
        auto bound = co_await node.swarm->listen(*listen);
        if (!bound) {
            mdns_reply_error(cmd, bound.error().chain());
            co_return true;
        }
    }
    mdns_sync_command(node, cmd);
    co_return true;
}

// ---------------------------------------------------------------- content
//   content {addr|peer, path, tag?, msg_type="content_request", repeat=1}
//       fetches `path` from the peer's hosted site as a node does: a
//       DirectMessage (from = own peer ID, payload = the bytes of `path`,
//       the current time, empty signature, `msg_type`) sent over
//       "/orvi/dm/1.0.0", `repeat` times one after another on the same
//       connection; each answer is decoded as a DirectMessageResponse
//       -> accepted, status, content_type, length, sha256, hex (up to 1 MiB)
//          of the last answer's payload; wire_length, wire_sha256 of its
//          encoding as received; ms: the time of each exchange, from the
//          request to the decoded answer; decode_ms: the decoding's share
//          of it; tag as given
//       error: the exchange's failure (timeout, refused stream, ...) or why
//       the answer did not decode
struct ContentFetch {
    std::optional<PeerId> peer;
    Bytes request;
    int repeat = 1;
    std::string error;  // set when the command cannot start
};

// Builds the request once. An "addr" with /p2p/ is added to the address book; otherwise "peer"
// (base58) is used. The error is set when neither yields a peer.
ContentFetch content_parse(TestNode& node, const json& cmd) {
    ContentFetch f;
    if (cmd.contains("addr")) {
        auto addr = Multiaddr::parse(cmd.value("addr", ""));
        if (!addr) {
            f.error = addr.error().chain();
            return f;
        }
        f.peer = addr->peer_id();
        if (f.peer) node.swarm->add_address(*f.peer, *addr);
    } else if (auto p = PeerId::from_base58(cmd.value("peer", ""))) {
        f.peer = *p;
    }
    if (!f.peer) {
        f.error = "no peer";
        return f;
    }
    orvi::core::DirectMessage message;
    message.from = node.swarm->local_peer().to_base58();
    const std::string path = cmd.value("path", "");
    // The payload is the path's bytes, with no terminator.
    message.payload.assign(path.begin(), path.end());
    // Seconds since the epoch, taken once at parse time; every repeat sends identical bytes.
    message.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    message.msg_type = cmd.value("msg_type", "content_request");
    f.request = orvi::core::encode(message);
    // repeat is at least 1, so a single exchange always happens.
    f.repeat = std::max(1, cmd.value("repeat", 1));
    return f;
}

// Body fields describe the decoded payload, while wire_length and wire_sha256 describe the encoded
// answer as received.
void content_reply(const json& cmd, const Bytes& wire, const orvi::core::DirectMessageResponse& r,
                   const std::vector<double>& ms, const std::vector<double>& decode_ms) {
    json reply{{"id", cmd.value("id", json())},
               {"ok", true},
               {"accepted", r.accepted},
               {"status", r.status},
               {"content_type", r.content_type},
               {"wire_length", wire.size()},
               {"wire_sha256", sha256_hex(wire)},
               {"ms", ms},
               {"decode_ms", decode_ms}};
    reply.update(body_fields(r.payload));
    // The tag is echoed unchanged, so the driver can match replies to requests.
    if (cmd.contains("tag")) reply["tag"] = cmd["tag"];
    emit(reply);
}

void content_fail(const json& cmd, const std::string& why) {
    json reply{{"id", cmd.value("id", json())}, {"ok", false}, {"error", why}};
    if (cmd.contains("tag")) reply["tag"] = cmd["tag"];
    emit(reply);
}

// One exchange's outcome, filled in by the request's waiter on the strand.
struct ContentExchange {
    bool done = false;
    base::Result<Bytes> result = Bytes{};
};

// Each repeat sends, waits for its waiter, then decodes. Any failed exchange or undecodable answer
// ends the whole command with content_fail.
Task<bool> content_command(TestNode& node, const json& cmd) {
    if (cmd.value("cmd", "") != "content") co_return false;
    ContentFetch f = content_parse(node, cmd);
    if (!f.error.empty()) {
        content_fail(cmd, f.error);
        co_return true;
    }
    std::vector<double> ms, decode_ms;
    Bytes wire;
    orvi::core::DirectMessageResponse last;
    Signal progress(node.strand);
    for (int i = 0; i < f.repeat; ++i) {
        // The outcome lives on the heap and is owned by the waiter, so finish() can fill it in;
        // progress is captured by reference and outlives the wait.
        auto exchange = std::make_shared<ContentExchange>();
        const auto start = std::chrono::steady_clock::now();
        node.waiters[node.dm->send_request(*f.peer, f.request)] = [exchange, &progress](base::Result<Bytes> r) {
            exchange->result = std::move(r);
            exchange->done = true;
            progress.notify();
        };
        // The waiter runs on this strand, so it cannot fire between the
        // check and the wait.
        while (!exchange->done) co_await progress.wait();
        if (!exchange->result) {
            content_fail(cmd, exchange->result.error().chain());
            co_return true;
        }
        // ms runs from sending to the end of decoding, while decode_ms starts from this point, so
        // it is the decode's share of ms.
        const auto received = std::chrono::steady_clock::now();
        auto decoded = orvi::core::decode_direct_message_response(*exchange->result);
        ms.push_back(TestNode::ms_since(start));
        decode_ms.push_back(TestNode::ms_since(received));
        if (!decoded) {
            content_fail(cmd, "undecodable answer: " + decoded.error().chain());
            co_return true;
        }
        // Only the last answer is kept for the reply; earlier ones contribute only their times.
        wire = std::move(*exchange->result);
        last = std::move(*decoded);
    }
    content_reply(cmd, wire, last, ms, decode_ms);
    co_return true;
}

}  // namespace

int main(int argc, char** argv) {
    base::retain_freed_memory();
    base::log::init("ORVI_LOG");
    int port = 0;
    bool names = false;
    // Names mode is on with ORVI_TEST_NAMES=1 or --names.
    if (const char* n = std::getenv("ORVI_TEST_NAMES"); n != nullptr && std::string(n) == "1") names = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--names") {
            names = true;
        } else {
            // Every other argument is read as the port, and the last one wins. atoi gives 0 for
            // non-numeric text, which means an ephemeral port.
            port = std::atoi(argv[i]);
        }
    }
    std::optional<Ed25519Keypair> key;
    if (const char* seed = std::getenv("ORVI_TEST_SEED")) {
        auto raw = hex_bytes(seed);
        // The seed is used only when it decodes to exactly 32 bytes; otherwise a fresh identity is
        // generated.
        if (raw.size() == 32) key.emplace(Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(raw.data(), 32)));
    }
    TestNode node(key ? std::move(*key) : Ed25519Keypair::generate(), names);

    asio::co_spawn(
        node.strand,
        [&]() -> Task<void> {
            auto addr = Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
            auto addrs = co_await node.swarm->listen(*addr);
            if (!addrs) {
                // Without a listener the node cannot be reached, so it reports the error and exits
                // with status 1.
                emit({{"event", "error"}, {"error", addrs.error().chain()}});
                std::_Exit(1);
            }
            json list = json::array();
            // The "ready" event gives full dialable addresses, each with this node's /p2p/ suffix.
            for (const auto& a : *addrs) list.push_back(a.with_peer_id(node.swarm->local_peer()).to_string());
            emit({{"event", "ready"}, {"peer_id", node.swarm->local_peer().to_base58()}, {"addrs", list}});
        },
        asio::detached);

    // Keeps io.run() from returning while no work is queued, for example before the first command
    // arrives.
    auto work = asio::make_work_guard(node.io);
    // One event-loop thread, as in orvi-node: hand-offs between loop threads
    // cost more than they gain. Standard input is read on the main thread.
    std::thread loop([&] { node.io.run(); });

    std::string line;
    while (std::getline(std::cin, line)) {
        // The non-throwing parse marks bad input as discarded instead of raising.
        auto cmd = json::parse(line, nullptr, false);
        if (cmd.is_discarded()) {
            emit({{"id", nullptr}, {"ok", false}, {"error", "not JSON"}});
            continue;
        }
        // Each command runs on the strand in its own detached coroutine. The input thread does not
        // wait, so the next line is read at once.
        asio::co_spawn(node.strand, node.handle(std::move(cmd)), asio::detached);
    }
    std::fflush(stdout);
    // End of input ends the process with status 0 without joining the loop thread, so work still
    // in progress is dropped.
    std::_Exit(0);
}
