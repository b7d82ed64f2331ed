// A real swarm on loopback against misbehaving raw clients and against
// peers past its limits: each bad or surplus connection or stream ends,
// and the swarm keeps serving a good peer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <map>
#include <thread>

#include "p2p/multistream/multistream.hpp"
#include "p2p/protocols/gossipsub/gossipsub.hpp"
#include "p2p/protocols/kad/kademlia.hpp"
#include "p2p/protocols/ping/ping.hpp"
#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/security/noise/secure_channel.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/testing/run.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p {
namespace {

using testing::sleep_for;
using namespace std::chrono_literals;

constexpr std::string_view kEcho = "/test/echo/1.0.0";
// (Byte lists live here: GCC 12 rejects braced arrays inside coroutines.)
const Bytes kShortNoiseMessage{0x00, 0x05, 1, 2, 3, 4, 5};
const Bytes kLength64{0x00, 0x40};
const Bytes kPing{'p', 'i', 'n', 'g'};

// Limits of the inbound streams of the other protocols the server speaks.
constexpr auto kStreamIdleLimit = 1000ms;  // Kademlia and ping
constexpr std::size_t kKadStreamsPerConnection = 2;
constexpr std::size_t kGossipStreamsPerPeer = 2;
constexpr std::size_t kRequestsPerConnection = 2;

// A swarm serving an echo request-response protocol, Kademlia, GossipSub
// and ping, run on its own thread.
struct Server {
    asio::io_context io;
    Executor strand = asio::make_strand(io);
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<RequestResponse> rr;
    std::shared_ptr<kad::Kademlia> kad;
    std::shared_ptr<gossipsub::Gossipsub> gossip;
    Multiaddr addr;
    std::thread thread;

    explicit Server(const std::function<void(SwarmConfig&)>& adjust = {}) {
        SwarmConfig cfg;
        cfg.negotiation_timeout = 500ms;
        cfg.upgrade_timeout = 1s;
        if (adjust) adjust(cfg);
        swarm = std::make_shared<Swarm>(strand, io.get_executor(), Ed25519Keypair::generate(), cfg);
        RequestResponseConfig rc;
        rc.protocol = std::string(kEcho);
        rc.timeout = 2s;
        rc.max_request_size = 1024;
        rc.max_concurrent_streams = kRequestsPerConnection;
        rr = std::make_shared<RequestResponse>(swarm, rc);
        rr->install();
        rr->on_request = [](RequestResponse::InboundRequest r) { r.slot->respond(r.request); };
        kad::KademliaConfig kc;
        kc.inbound_idle_timeout = kStreamIdleLimit;
        kc.max_inbound_streams_per_connection = kKadStreamsPerConnection;
        kad = std::make_shared<kad::Kademlia>(swarm, kc);
        kad->install();
        gossipsub::Config gc;
        gc.max_inbound_streams_per_peer = kGossipStreamsPerPeer;
        gossip = std::make_shared<gossipsub::Gossipsub>(swarm, gc);
        EXPECT_TRUE(gossip->install());
        install_ping_handler(*swarm, kStreamIdleLimit);
        std::promise<Multiaddr> bound;
        asio::co_spawn(
            strand,
            [&]() -> Task<void> {
                auto addrs = co_await swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
                bound.set_value(addrs->front());
            },
            asio::detached);
        thread = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run();
        });
        addr = bound.get_future().get();
    }
    ~Server() {
        io.stop();
        thread.join();
    }
};

// A peer with a swarm of its own that stays connected between exchanges.
// Lives on the test's single-threaded executor.
class Peer {
public:
    explicit Peer(Executor ex, std::size_t max_response_size = RequestResponseConfig{}.max_response_size)
        : strand_(asio::make_strand(ex)),
          swarm_(std::make_shared<Swarm>(strand_, ex, Ed25519Keypair::generate())),
          done_(strand_) {
        RequestResponseConfig rc;
        rc.protocol = std::string(kEcho);
        rc.max_response_size = max_response_size;
        rr_ = std::make_shared<RequestResponse>(swarm_, rc);
        rr_->install();
        rr_->on_response = [this](RequestResponse::Response r) {
            result_ = std::move(r.response);
            done_.notify();
        };
        rr_->on_failure = [this](RequestResponse::Failure f) {
            result_ = f.error;
            done_.notify();
        };
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { swarm_->shutdown(); }

    Swarm& swarm() { return *swarm_; }

    // One echo exchange with the server, dialling it when not connected.
    Task<base::Result<Bytes>> exchange(const Multiaddr& addr, const PeerId& server) {
        result_.reset();
        auto work = [&]() -> Task<void> {
            swarm_->add_address(server, addr);
            rr_->send_request(server, Bytes{'p', 'i', 'n', 'g'});
            while (!result_) co_await done_.wait();
        };
        co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
        co_return std::move(*result_);
    }

    // A further connection to the server, whatever connections exist.
    Task<base::Result<PeerId>> dial(const Multiaddr& addr, const PeerId& server) {
        auto work = [&]() -> Task<base::Result<PeerId>> {
            co_return co_await swarm_->dial(addr.with_peer_id(server));
        };
        co_return co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
    }

private:
    Executor strand_;
    std::shared_ptr<Swarm> swarm_;
    std::shared_ptr<RequestResponse> rr_;
    std::optional<base::Result<Bytes>> result_;
    Signal done_;
};

// A good peer: one request-response exchange with the server.
Task<base::Result<Bytes>> good_exchange(Executor ex, const Multiaddr& addr, const PeerId& server) {
    Peer peer(ex);
    co_return co_await peer.exchange(addr, server);
}

// True when an exchange of `peer` with the server succeeds.
Task<bool> served(Peer& peer, const Server& server) {
    auto r = co_await peer.exchange(server.addr, server.swarm->local_peer());
    co_return r && as_chars(*r) == "ping";
}

// Raw TCP to the server; from `source` when given, one of the loopback
// addresses (127.0.0.2, 127.0.0.3, ... all reach loopback on Linux), so
// that one test can play several hosts.
Task<std::unique_ptr<TcpStream>> raw_connect(Executor ex, const Multiaddr& addr,
                                             const char* source = nullptr) {
    if (!source) {
        auto sock = co_await tcp_connect(ex, addr, 2s);
        EXPECT_TRUE(sock);
        co_return std::make_unique<TcpStream>(std::move(*sock));
    }
    Tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(Tcp::v4(), ec);
    if (!ec) sock.bind(Tcp::endpoint(asio::ip::make_address_v4(source), 0), ec);
    EXPECT_FALSE(ec) << ec.message();
    auto [connected] = co_await sock.async_connect(*tcp_endpoint(addr), use_tuple);
    EXPECT_FALSE(connected) << connected.message();
    co_return std::make_unique<TcpStream>(std::move(sock));
}

// Reads until the server ends the connection; false if it stays open.
Task<bool> closed_by_server(ByteStream& s, std::chrono::milliseconds within = 3000ms) {
    auto ex = co_await asio::this_coro::executor;
    bool closed = false;
    asio::steady_timer timer(ex, within);
    timer.async_wait([&](boost::system::error_code ec) {
        if (!ec) s.abort();
    });
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) {
            closed = timer.expiry() > std::chrono::steady_clock::now();
            break;
        }
    }
    timer.cancel();
    co_return closed;
}

// A client that completes Noise and Yamux negotiation by hand and then
// writes raw Yamux frames.
struct RawMuxClient {
    std::unique_ptr<noise::SecureChannel> channel;
    Bytes leftover;
};

// Nothing when the server ends the connection before the negotiation is done.
Task<std::optional<RawMuxClient>> try_raw_mux_client(Executor ex, const Multiaddr& addr,
                                                     const char* source = nullptr) {
    auto raw = co_await raw_connect(ex, addr, source);
    BufferedReader reader(*raw);
    std::vector<std::string> noise_id{std::string(noise::kProtocolId)};
    if (!co_await multistream::select_outbound(*raw, reader, noise_id)) co_return std::nullopt;
    auto key = Ed25519Keypair::generate();
    auto hs = noise::Handshake::initiator(key);
    auto secured = co_await noise::secure(std::move(raw), reader, hs);
    if (!secured) co_return std::nullopt;
    BufferedReader creader(*secured->channel);
    std::vector<std::string> mux_id{std::string(yamux::kProtocolId)};
    if (!co_await multistream::select_outbound(*secured->channel, creader, mux_id)) {
        co_return std::nullopt;
    }
    co_return RawMuxClient{std::move(secured->channel), creader.take_buffered()};
}

Task<RawMuxClient> raw_mux_client(Executor ex, const Multiaddr& addr) {
    auto client = co_await try_raw_mux_client(ex, addr);
    EXPECT_TRUE(client);
    if (!client) throw std::runtime_error("the Noise and Yamux negotiation failed");
    co_return std::move(*client);
}

Bytes frame(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
            std::uint32_t length) {
    Bytes b(yamux::kHeaderSize);
    yamux::encode_header({yamux::FrameType::data, flags, id, length}, b.data());
    b[0] = version;
    b[1] = type;
    return b;
}

class Hostile : public ::testing::Test {
protected:
    Server server;

    // Runs `attack`, then checks a good peer is still served.
    void expect_served_after(std::function<Task<void>(Executor)> attack) {
        ASSERT_TRUE(testing::run_task(
            [&](Executor ex) -> Task<void> {
                co_await attack(ex);
                auto r = co_await good_exchange(ex, server.addr, server.swarm->local_peer());
                EXPECT_TRUE(r) << r.error().chain();
                if (r) {
                    EXPECT_EQ(as_chars(*r), "ping");
                }
            },
            15s));
    }
};

TEST_F(Hostile, GarbageAndOverlongNegotiationEndTheConnection) {
    expect_served_after([&](Executor ex) -> Task<void> {
        auto a = co_await raw_connect(ex, server.addr);
        co_await a->write(as_bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(co_await closed_by_server(*a));

        auto b = co_await raw_connect(ex, server.addr);
        Bytes overlong;
        multistream::append_message(overlong, multistream::kHeader);
        multistream::append_message(overlong, std::string(5000, 'x'));
        co_await b->write(overlong);
        EXPECT_TRUE(co_await closed_by_server(*b));

        // Silent after connecting: the upgrade time limit ends it.
        auto c = co_await raw_connect(ex, server.addr);
        EXPECT_TRUE(co_await closed_by_server(*c, 3000ms));
    });
}

TEST_F(Hostile, BadNoiseMessagesEndTheConnection) {
    expect_served_after([&](Executor ex) -> Task<void> {
        auto a = co_await raw_connect(ex, server.addr);
        Bytes out;
        multistream::append_message(out, multistream::kHeader);
        multistream::append_message(out, noise::kProtocolId);
        // A first handshake message too short to hold a key, then a
        // maximal one of garbage.
        out.insert(out.end(), kShortNoiseMessage.begin(), kShortNoiseMessage.end());
        co_await a->write(out);
        EXPECT_TRUE(co_await closed_by_server(*a));

        auto b = co_await raw_connect(ex, server.addr);
        out.clear();
        multistream::append_message(out, multistream::kHeader);
        multistream::append_message(out, noise::kProtocolId);
        out.push_back(0xff);
        out.push_back(0xff);
        out.resize(out.size() + 65535, 0x42);
        co_await b->write(out);
        // The responder answers msg2; our garbage never completes msg3.
        co_await b->write(kLength64);
        co_await b->write(Bytes(0x40, 0x13));
        EXPECT_TRUE(co_await closed_by_server(*b));
    });
}

TEST_F(Hostile, YamuxViolationsEndTheConnection) {
    struct Case {
        const char* what;
        Bytes wire;
    };
    Bytes overrun = frame(0, 0, yamux::flags::syn, 1, 256 * 1024 + 1);
    overrun.resize(overrun.size() + 256 * 1024 + 1, 0);
    const Case cases[] = {
        {"unknown frame type", frame(0, 9, 0, 1, 0)},
        {"unknown version", frame(3, 0, yamux::flags::syn, 1, 0)},
        {"window overrun", overrun},
    };
    for (const auto& c : cases) {
        expect_served_after([&](Executor ex) -> Task<void> {
            auto client = co_await raw_mux_client(ex, server.addr);
            co_await client.channel->write(c.wire);
            EXPECT_TRUE(co_await closed_by_server(*client.channel)) << c.what;
        });
    }
}

TEST_F(Hostile, StreamFloodAndStuckStreamsAreRefused) {
    expect_served_after([&](Executor ex) -> Task<void> {
        auto client = co_await raw_mux_client(ex, server.addr);
        // 600 streams opened at once: beyond 512 they are reset.
        Bytes syns;
        for (std::uint32_t i = 0; i < 600; ++i) {
            auto f = frame(0, 1, yamux::flags::syn, 1 + 2 * i, 0);
            syns.insert(syns.end(), f.begin(), f.end());
        }
        co_await client.channel->write(syns);
        // Read frames for a while: count resets, expect no go-away.
        BufferedReader r(*client.channel, std::move(client.leftover));
        int resets = 0;
        asio::steady_timer stop(ex, 1500ms);
        stop.async_wait([&](boost::system::error_code ec) {
            if (!ec) client.channel->abort();
        });
        bool go_away = false;
        for (;;) {
            auto h = co_await r.read_exact(yamux::kHeaderSize);
            if (!h) break;
            auto hdr = yamux::decode_header(h->data());
            if (!hdr) break;
            if (hdr->type == yamux::FrameType::go_away) go_away = true;
            if (hdr->flags & yamux::flags::rst) ++resets;
            if (hdr->type == yamux::FrameType::data && hdr->length > 0) {
                if (!co_await r.read_exact(hdr->length)) break;
            }
        }
        stop.cancel();
        // 88 over the limit, plus the 512 that never negotiated a protocol
        // within the negotiation time limit.
        EXPECT_GE(resets, 88);
        EXPECT_FALSE(go_away);
    });
}

TEST_F(Hostile, RequestThatNeverEndsIsReset) {
    expect_served_after([&](Executor ex) -> Task<void> {
        auto client = co_await raw_mux_client(ex, server.addr);
        // Open stream 1, pick the echo protocol, send part of a request
        // and never close it: the server's time limit resets the stream.
        Bytes out = frame(0, 1, yamux::flags::syn, 1, 0);
        Bytes body;
        multistream::append_message(body, multistream::kHeader);
        multistream::append_message(body, kEcho);
        body.push_back('x');
        Bytes data = frame(0, 0, 0, 1, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        co_await client.channel->write(out);

        BufferedReader r(*client.channel, std::move(client.leftover));
        bool reset = false;
        asio::steady_timer stop(ex, 4000ms);
        stop.async_wait([&](boost::system::error_code ec) {
            if (!ec) client.channel->abort();
        });
        while (!reset) {
            auto h = co_await r.read_exact(yamux::kHeaderSize);
            if (!h) break;
            auto hdr = yamux::decode_header(h->data());
            if (!hdr) break;
            if (hdr->stream_id == 1 && (hdr->flags & yamux::flags::rst)) reset = true;
            if (hdr->type == yamux::FrameType::data && hdr->length > 0) {
                if (!co_await r.read_exact(hdr->length)) break;
            }
        }
        stop.cancel();
        EXPECT_TRUE(reset);
    });
}

// Opens streams `first`, `first` + 2, ... that each pick `protocol`, send
// `payload` (ending their side with `fin`) and then stay silent.
Task<void> open_streams(RawMuxClient& client, std::string_view protocol, std::uint32_t first,
                        int count, const Bytes& payload = {}, bool fin = false) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t id = first + 2 * static_cast<std::uint32_t>(i);
        Bytes syn = frame(0, 1, yamux::flags::syn, id, 0);
        Bytes body;
        multistream::append_message(body, multistream::kHeader);
        multistream::append_message(body, protocol);
        body.insert(body.end(), payload.begin(), payload.end());
        Bytes data = frame(0, 0, fin ? yamux::flags::fin : 0, id, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), syn.begin(), syn.end());
        out.insert(out.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
    }
    co_await client.channel->write(out);
}

// What the server sent on one of our streams.
struct StreamLog {
    Bytes data;
    std::optional<std::chrono::milliseconds> reset;  // since the read began
    std::optional<std::size_t> fin;                   // the frame's place among all read
};
using StreamLogs = std::map<std::uint32_t, StreamLog>;

// Reads frames for `within`, or until `done` holds; returns what came on
// each of our (odd-numbered) streams.
Task<StreamLogs> read_streams(RawMuxClient& client, BufferedReader& r, std::chrono::milliseconds within,
                              std::function<bool(const StreamLogs&)> done = {}) {
    auto ex = co_await asio::this_coro::executor;
    const auto start = std::chrono::steady_clock::now();
    StreamLogs logs;
    std::size_t frames = 0;
    asio::steady_timer stop(ex, within);
    stop.async_wait([&](boost::system::error_code ec) {
        if (!ec) client.channel->abort();
    });
    while (!done || !done(logs)) {
        auto h = co_await r.read_exact(yamux::kHeaderSize);
        if (!h) break;
        auto hdr = yamux::decode_header(h->data());
        if (!hdr) break;
        const bool ours = hdr->stream_id % 2 == 1;
        ++frames;
        if ((hdr->flags & yamux::flags::fin) && ours) logs[hdr->stream_id].fin = frames;
        if ((hdr->flags & yamux::flags::rst) && ours) {
            logs[hdr->stream_id].reset = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
        }
        if (hdr->type == yamux::FrameType::data && hdr->length > 0) {
            auto data = co_await r.read_exact(hdr->length);
            if (!data) break;
            if (ours) {
                auto& d = logs[hdr->stream_id].data;
                d.insert(d.end(), data->begin(), data->end());
            }
        }
    }
    stop.cancel();
    co_return logs;
}

// Per protocol: streams past its cap are reset at once, idle streams at the
// idle limit where the protocol has one; the connection stays and a good
// peer is served meanwhile.
TEST_F(Hostile, InboundStreamCapsAndIdleLimits) {
    struct Case {
        std::string protocol;
        int streams;
        Bytes payload;
        bool fin;
        std::size_t reset_at_once;    // past a cap
        std::size_t reset_when_idle;  // at kStreamIdleLimit
    };
    const Case cases[] = {
        {std::string(kKadProtocol), 3, {}, false, 1, 2},
        {std::string(kPingProtocol), 2, {}, false, 0, 2},
        // GossipSub streams live as long as the connection.
        {std::string(gossipsub::kProtocolV11), 3, {}, false, 1, 0},
        // A request past the size limit (1024 bytes here).
        {std::string(kEcho), 1, Bytes(2000, 'x'), true, 1, 0},
    };
    for (const auto& c : cases) {
        expect_served_after([&](Executor ex) -> Task<void> {
            auto client = co_await raw_mux_client(ex, server.addr);
            BufferedReader r(*client.channel, std::move(client.leftover));
            co_await open_streams(client, c.protocol, 1, c.streams, c.payload, c.fin);
            auto logs = co_await read_streams(client, r, 2500ms);
            std::size_t at_once = 0;
            std::size_t when_idle = 0;
            for (const auto& [id, log] : logs) {
                if (!log.reset) continue;
                if (*log.reset < kStreamIdleLimit / 2) ++at_once;
                else ++when_idle;
            }
            EXPECT_EQ(at_once, c.reset_at_once) << c.protocol;
            EXPECT_EQ(when_idle, c.reset_when_idle) << c.protocol;
        });
    }
}

// Requests past the concurrent-stream cap of a connection wait for a slot:
// the one behind two silent requests is answered only after one of them
// has ended and been answered.
TEST_F(Hostile, RequestsPastTheStreamCapWaitForASlot) {
    expect_served_after([&](Executor ex) -> Task<void> {
        auto client = co_await raw_mux_client(ex, server.addr);
        BufferedReader r(*client.channel, std::move(client.leftover));
        co_await open_streams(client, kEcho, 1, static_cast<int>(kRequestsPerConnection));
        co_await sleep_for(100ms);
        const std::uint32_t waiting = 1 + 2 * kRequestsPerConnection;
        co_await open_streams(client, kEcho, waiting, 1, kPing, true);
        co_await sleep_for(300ms);
        // Stream 1 ends its (empty) request, which is answered at once.
        co_await client.channel->write(frame(0, 0, yamux::flags::fin, 1, 0));
        auto logs = co_await read_streams(client, r, 1500ms, [&](const StreamLogs& l) {
            return l.contains(waiting) && l.at(waiting).fin;
        });
        EXPECT_TRUE(as_chars(logs[waiting].data).ends_with("ping"));
        EXPECT_TRUE(logs[1].fin && logs[waiting].fin);
        EXPECT_LT(logs[1].fin.value_or(0), logs[waiting].fin.value_or(0));
        EXPECT_FALSE(logs[waiting].reset);
    });
}

// A response past the requester's size limit fails the exchange; the
// connection stays and serves the next exchange.
TEST_F(Hostile, ResponsePastTheSizeLimitFails) {
    ASSERT_TRUE(testing::run_task(
        [&](Executor ex) -> Task<void> {
            Peer small(ex, 3);
            auto r = co_await small.exchange(server.addr, server.swarm->local_peer());
            EXPECT_FALSE(r);
            EXPECT_TRUE(small.swarm().is_connected(server.swarm->local_peer()));
            Peer other(ex);
            EXPECT_TRUE(co_await served(other, server));
        },
        15s));
}

// The connection caps: past each, the new connection is closed while the
// connections already open keep being served, and a freed place is taken.
TEST(ConnectionCaps, TotalConnections) {
    Server server([](SwarmConfig& c) { c.max_connections = 2; });
    ASSERT_TRUE(testing::run_task(
        [&](Executor ex) -> Task<void> {
            auto a = std::make_unique<Peer>(ex);
            Peer b(ex);
            Peer c(ex);
            EXPECT_TRUE(co_await served(*a, server));
            EXPECT_TRUE(co_await served(b, server));
            EXPECT_FALSE(co_await served(c, server));  // the third connection
            EXPECT_TRUE(co_await served(*a, server));
            EXPECT_TRUE(co_await served(b, server));
            a.reset();  // frees a place once the server sees the close
            bool later = false;
            for (int i = 0; i < 40 && !later; ++i) {
                later = co_await served(c, server);
                if (!later) co_await sleep_for(100ms);
            }
            EXPECT_TRUE(later);
        },
        20s));
}

TEST(ConnectionCaps, ConnectionsPerPeer) {
    Server server([](SwarmConfig& c) { c.max_connections_per_peer = 1; });
    ASSERT_TRUE(testing::run_task(
        [&](Executor ex) -> Task<void> {
            Peer a(ex);
            const PeerId id = server.swarm->local_peer();
            EXPECT_TRUE(co_await served(a, server));
            // A second connection completes its upgrade, then the server
            // closes it; the first one stays.
            EXPECT_TRUE(co_await a.dial(server.addr, id));
            std::size_t open = 2;
            for (int i = 0; i < 40 && open != 1; ++i) {
                co_await sleep_for(50ms);
                open = a.swarm().connections_of(id).size();
            }
            EXPECT_EQ(open, 1u);
            EXPECT_TRUE(co_await served(a, server));
            Peer b(ex);
            EXPECT_TRUE(co_await served(b, server));
        },
        20s));
}

TEST(ConnectionCaps, PendingInboundUpgrades) {
    // One upgrade at a time; the upgrade time limit is 1 s.
    Server server([](SwarmConfig& c) { c.max_pending_inbound = 1; });
    ASSERT_TRUE(testing::run_task(
        [&](Executor ex) -> Task<void> {
            Peer a(ex);
            EXPECT_TRUE(co_await served(a, server));
            auto silent = co_await raw_connect(ex, server.addr);
            co_await sleep_for(100ms);
            // Closed at once, well before the upgrade time limit.
            auto refused = co_await raw_connect(ex, server.addr);
            EXPECT_TRUE(co_await closed_by_server(*refused, 500ms));
            EXPECT_TRUE(co_await served(a, server));
            // The silent one is dropped at the upgrade time limit.
            EXPECT_TRUE(co_await closed_by_server(*silent, 3000ms));
            Peer b(ex);
            EXPECT_TRUE(co_await served(b, server));
        },
        20s));
}

// One address cannot take the places other hosts need: past its per-IP
// caps its further connections are closed at once, a peer from another
// address still completes its handshake and is served, and the places come
// back once the address's connections are gone. The node-wide caps here
// are small enough that the attacker alone would fill them.
TEST(ConnectionCaps, OneAddressCannotCrowdOutOtherAddresses) {
    constexpr const char* kAttacker = "127.0.0.2";
    constexpr std::size_t kPerIp = 4;
    constexpr int kAttempts = 12;
    struct Case {
        const char* what;
        bool handshake;  // false: silent sockets, never a byte sent
    };
    const Case cases[] = {
        {"silent sockets hold handshake places", false},
        {"completed handshakes hold connection places", true},
    };
    for (const auto& c : cases) {
        Server server([](SwarmConfig& cfg) {
            cfg.upgrade_timeout = 10s;  // silent sockets hold their places all through
            cfg.max_pending_inbound = 8;
            cfg.max_connections = 8;
            cfg.max_pending_inbound_per_ip = kPerIp;
            cfg.max_inbound_per_ip = kPerIp;
        });
        ASSERT_TRUE(testing::run_task(
            [&](Executor ex) -> Task<void> {
                std::vector<std::unique_ptr<ByteStream>> held;
                std::size_t completed = 0;
                for (int i = 0; i < kAttempts; ++i) {
                    if (c.handshake) {
                        auto client = co_await try_raw_mux_client(ex, server.addr, kAttacker);
                        if (!client) continue;
                        ++completed;
                        held.push_back(std::move(client->channel));
                    } else {
                        held.push_back(co_await raw_connect(ex, server.addr, kAttacker));
                    }
                }
                if (c.handshake) {
                    EXPECT_EQ(completed, kPerIp) << c.what;
                } else {
                    // The last one is past the cap: closed at once (well
                    // before the upgrade time limit), which also shows the
                    // server has taken in every socket before the next dial.
                    EXPECT_TRUE(co_await closed_by_server(*held.back(), 3000ms)) << c.what;
                }
                Peer other(ex);
                EXPECT_TRUE(co_await served(other, server)) << c.what;

                // The attacker's connections go: its address is admitted again.
                held.clear();
                bool again = false;
                for (int i = 0; i < 40 && !again; ++i) {
                    again = (co_await try_raw_mux_client(ex, server.addr, kAttacker)).has_value();
                    if (!again) co_await sleep_for(100ms);
                }
                EXPECT_TRUE(again) << c.what;
            },
            30s));
    }
}

// The address book: past its cap the addresses of a peer we are not
// connected to are forgotten, never those of a connected peer.
TEST(ConnectionCaps, AddressBookForgetsUnconnectedPeersFirst) {
    Server server;
    ASSERT_TRUE(testing::run_task(
        [&](Executor ex) -> Task<void> {
            auto strand = asio::make_strand(ex);
            SwarmConfig cfg;
            cfg.max_address_book_peers = 2;
            auto swarm = std::make_shared<Swarm>(strand, ex, Ed25519Keypair::generate(), cfg);
            const PeerId id = server.swarm->local_peer();
            const PeerId p1 = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
            const PeerId p2 = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
            const Multiaddr nowhere = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
            auto work = [&]() -> Task<void> {
                swarm->add_address(id, server.addr);
                EXPECT_TRUE(co_await swarm->connect(id));
                swarm->add_address(p1, nowhere);
                swarm->add_address(p2, nowhere);  // the book is full: p1 goes
                auto forgotten = co_await swarm->connect(p1);
                EXPECT_FALSE(forgotten);
                const std::string why_forgotten = forgotten ? "" : forgotten.error().message();
                EXPECT_NE(why_forgotten.find("no known address"), std::string::npos);
                auto kept = co_await swarm->connect(p2);
                EXPECT_FALSE(kept);  // nothing listens there, but it was tried
                const std::string why_kept = kept ? "" : kept.error().message();
                EXPECT_EQ(why_kept.find("no known address"), std::string::npos);
                EXPECT_TRUE(co_await swarm->connect(id));
            };
            co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
            swarm->shutdown();
        },
        15s));
}

// A request to a peer whose first dial (by an address naming it, as the
// bootstrap dial is) is still under way waits for that dial instead of
// failing for want of a known address.
TEST(ConnectionCaps, ConnectWaitsForADialByAddressUnderWay) {
    Server server;
    ASSERT_TRUE(testing::run_task(
        [&](Executor ex) -> Task<void> {
            auto strand = asio::make_strand(ex);
            auto swarm = std::make_shared<Swarm>(strand, ex, Ed25519Keypair::generate(), SwarmConfig{});
            const PeerId id = server.swarm->local_peer();
            auto work = [&]() -> Task<void> {
                asio::co_spawn(strand, swarm->dial(server.addr.with_peer_id(id)), asio::detached);
                co_await asio::post(strand, asio::use_awaitable);  // the dial starts
                auto conn = co_await swarm->connect(id);
                EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
                EXPECT_EQ(swarm->connections_of(id).size(), 1u);
            };
            co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
            swarm->shutdown();
        },
        15s));
}

}  // namespace
}  // namespace p2p
