// Circuit relay end to end: three swarms or more in one process over the
// in-memory transport with the real Noise, Yamux, relay service and circuit
// transport. B reserves with the relay R; A dials B's circuit address, and
// the swarms run Noise and Yamux over the relayed stream. Everything runs on
// one single-threaded io_context.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p2p/core/varint.hpp"
#include "p2p/protocols/relay/circuit_transport.hpp"
#include "p2p/protocols/relay/relay_service.hpp"
#include "p2p/protocols/relay/relay_stream.hpp"
#include "p2p/testing/co_assert.hpp"
#include "p2p/testing/run.hpp"
#include "p2p/transport/memory_transport.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

// Protocol served by every test node's echo handler.
const std::string kEcho = "/test/echo/1.0.0";
const std::vector<std::string> kEchoOnly{kEcho};
// Cap of 1 MiB handed to read_to_end on both the echoing and the reading side.
constexpr std::size_t kMaxEcho = 1 << 20;

// Empty on success, otherwise the error chain, for test messages.
std::string error_text(const auto& r) {
    return r ? "" : r.error().chain();
}

// Reads until the peer half-closes, writes everything back and half-closes in turn, so a caller
// must close its write side before it can get an answer.
Task<void> echo(std::shared_ptr<yamux::Stream> s, Bytes buffered) {
    BufferedReader r(*s, buffered);
    auto all = co_await r.read_to_end(kMaxEcho);
    if (!all) {
        s->abort();
        co_return;
    }
    auto w = co_await s->write(*all);
    if (w) (void)co_await s->close_write();
}

// One test peer: its swarm, its circuit transport and a dialable address ending in its own /p2p
// id.
struct Node {
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<CircuitTransport> circuit;
    Multiaddr addr;  // with /p2p/
};

class Net {
  public:
    // One executor for both the swarm's state and its connections.
    explicit Net(Executor ex) : ex_(ex), io_(std::move(ex)) {}
    // Swarm state on `strand`, connections on strands of `io`.
    Net(Executor strand, Executor io, bool tcp)
        : ex_(std::move(strand)), io_(std::move(io)), tcp_(tcp) {}
    ~Net() {
        // Shuts every added swarm down when the test body ends.
        for (auto& n : nodes_) n.swarm->shutdown();
    }

    // Every node gets a circuit transport ahead of its memory or TCP transport, and serves echo.
    Task<Node> add() {
        auto circuit = std::make_shared<CircuitTransport>();
        std::vector<std::shared_ptr<Transport>> transports{circuit, memory_};
        // TCP replaces the memory transport in the last slot.
        if (tcp_) transports.back() = std::make_shared<TcpTransport>();
        auto s = std::make_shared<Swarm>(ex_, io_, Ed25519Keypair::generate(), SwarmConfig{},
                                         transports);
        // Links the circuit transport to this swarm before it listens or dials.
        circuit->attach(s);
        s->set_handler(kEcho, [](InboundStream in) {
            const Executor ex = in.stream->session().executor();
            asio::co_spawn(ex, echo(in.stream, std::move(in.buffered)), asio::detached);
        });
        // Port 0 lets TCP pick a free port; the addresses actually bound come back from listen.
        const Multiaddr any =
            tcp_ ? *Multiaddr::parse("/ip4/127.0.0.1/tcp/0") : Multiaddr::from_memory(0);
        auto addrs = co_await s->listen(any);
        EXPECT_TRUE(addrs) << error_text(addrs);
        // The first bound address with this peer's id appended is what the others dial.
        Node n{s, circuit, addrs ? addrs->front().with_peer_id(s->local_peer()) : Multiaddr()};
        nodes_.push_back(n);
        co_return n;
    }

    // Installing registers the hop protocol, so this must come before any node reserves.
    Task<std::shared_ptr<RelayService>> add_relay_service(const Node& relay, RelayLimits limits) {
        auto svc = std::make_shared<RelayService>(relay.swarm, limits);
        svc->install();
        co_return svc;
    }

    // Connects `n` to the relay, reserves and listens on /p2p-circuit.
    Task<base::Result<ReservationInfo>> reserve(const Node& n, const Node& relay) {
        // The reservation is requested over a direct connection to the relay, so that connection
        // is dialled first.
        auto dialled = co_await n.swarm->dial(relay.addr);
        if (!dialled) co_return std::move(dialled).error();
        auto info = co_await n.circuit->reserve(relay.swarm->local_peer());
        if (!info) co_return info;
        const auto circuit_listen = *Multiaddr::parse("/p2p-circuit");
        // Listens on /p2p-circuit only when that is not already the last listen address.
        if (n.swarm->listen_addrs().empty() || n.swarm->listen_addrs().back() != circuit_listen) {
            auto listening = co_await n.swarm->listen(circuit_listen);
            if (!listening) co_return std::move(listening).error();
        }
        co_return info;
    }

  private:
    Executor ex_;
    Executor io_;
    bool tcp_ = false;
    std::shared_ptr<MemoryTransport> memory_ = std::make_shared<MemoryTransport>();
    std::vector<Node> nodes_;
};

// Gives relay address, then /p2p-circuit/p2p/ and the target's id, the shape
// is_circuit_dial_address accepts.
Multiaddr circuit_to(const Node& relay, const Node& target) {
    return *Multiaddr::parse(relay.addr.to_string() + "/p2p-circuit/p2p/" +
                             target.swarm->local_peer().to_base58());
}

// Sends `payload` to `to`'s echo handler over a connection from `from` and
// returns what came back.
Task<base::Result<Bytes>> echo_through(const Node& from, const PeerId& to, Bytes payload) {
    auto conn = co_await from.swarm->connect(to);
    if (!conn) co_return std::move(conn).error();
    // Writes the payload, half-closes so the echo handler sees the end, then reads everything
    // echoed back.
    std::function<Task<base::Result<Bytes>>(yamux::Stream&, BufferedReader&)> body =
        [payload](yamux::Stream& s, BufferedReader& r) -> Task<base::Result<Bytes>> {
        auto w = co_await s.write(payload);
        if (!w) co_return std::move(w).error();
        auto c = co_await s.close_write();
        if (!c) co_return std::move(c).error();
        co_return co_await r.read_to_end(kMaxEcho);
    };
    // The stream's deadline, 10 s from now, covers the whole exchange.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    co_return co_await from.swarm->with_stream<Bytes>(*conn, kEchoOnly, std::move(body), {},
                                                      deadline);
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // Byte i is (7i + 3) mod 256, e.g. i = 40 gives 283 mod 256 = 27, so a dropped or reordered
    // chunk shows in the comparison.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// B reserves with R, A dials B's circuit address, and echoes run both ways over that one relayed
// connection.
TEST(CircuitRelay, ADialsBThroughTheRelayAndTalksBothWays) {
    EXPECT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        Net net(ex);
        const Node r = co_await net.add();
        const Node a = co_await net.add();
        const Node b = co_await net.add();
        auto svc = co_await net.add_relay_service(r, {});
        auto reserved = co_await net.reserve(b, r);
        CO_ASSERT_TRUE(reserved);
        EXPECT_EQ(reserved->relay, r.swarm->local_peer());
        EXPECT_EQ(reserved->voucher.peer, b.swarm->local_peer());
        CO_ASSERT_TRUE(!reserved->circuit_addrs.empty());
        EXPECT_TRUE(b.circuit->has_reservation(r.swarm->local_peer()));

        const Multiaddr target = circuit_to(r, b);
        EXPECT_TRUE(a.swarm->can_dial(target));
        auto dialled = co_await a.swarm->dial(target);
        CO_ASSERT_TRUE(dialled);
        EXPECT_EQ(*dialled, b.swarm->local_peer());
        // A's dial left exactly one circuit in the relay's core.
        EXPECT_EQ(svc->core().num_circuits(), 1u);
        // A and R are connected directly, A and B only through R.
        EXPECT_TRUE(a.swarm->is_connected(r.swarm->local_peer()));
        auto a_to_b = a.swarm->connections_of(b.swarm->local_peer());
        CO_ASSERT_TRUE(a_to_b.size() == 1);
        // The connection remembers the circuit address it was dialled at.
        EXPECT_EQ(a_to_b.front()->remote_addr, target);

        // 100,000 bytes spans several 16 KiB relay chunks each way.
        const Bytes payload = pattern(100'000);
        auto back = co_await echo_through(a, b.swarm->local_peer(), payload);
        EXPECT_TRUE(back) << error_text(back);
        if (back) {
            EXPECT_EQ(*back, payload);
        }
        // And the other way over the same relayed connection.
        auto back2 = co_await echo_through(b, a.swarm->local_peer(), pattern(1000));
        EXPECT_TRUE(back2) << error_text(back2);
        if (back2) {
            EXPECT_EQ(*back2, pattern(1000));
        }
        // B sees one connection to A, the relayed one, not a second.
        EXPECT_EQ(b.swarm->connections_of(a.swarm->local_peer()).size(), 1u);
    }));
}

// The same over TCP with connections spread over several threads: a
// relayed stream is used from the circuit connection's strand and belongs
// to the relay connection's, so every operation must cross between them.
// (TCP, as the in-memory transport is for one thread.)
TEST(CircuitRelay, RelayedStreamsCrossStrandsOnSeveralThreads) {
    // Concurrency hint of 4; three threads below run the context.
    asio::io_context io(4);
    const Executor strand = asio::make_strand(io);
    std::atomic<bool> done{false};
    // Net lives in an inner scope so its swarms are shut down before `done` lets the threads stop.
    auto body = [&io, strand, &done]() -> Task<void> {
        {
            Net net(strand, io.get_executor(), true);
            const Node r = co_await net.add();
            const Node a = co_await net.add();
            const Node b = co_await net.add();
            auto svc = co_await net.add_relay_service(r, {});
            auto reserved = co_await net.reserve(b, r);
            EXPECT_TRUE(reserved) << error_text(reserved);
            if (reserved) {
                auto dialled = co_await a.swarm->dial(circuit_to(r, b));
                EXPECT_TRUE(dialled) << error_text(dialled);
                for (int i = 0; dialled && i < 5; ++i) {
                    const Bytes payload = pattern(50'000 + 1000 * i);
                    auto back = co_await echo_through(a, b.swarm->local_peer(), payload);
                    EXPECT_TRUE(back) << error_text(back);
                    if (back) {
                        EXPECT_EQ(*back, payload);
                    }
                }
            }
        }
        done = true;
    };
    asio::co_spawn(strand, std::move(body), asio::detached);
    std::vector<std::thread> threads;
    // Each thread runs the context in 50 ms slices until `done` is set or 20 s have passed.
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&io, &done] {
            const auto limit = std::chrono::steady_clock::now() + 20s;
            while (!done && std::chrono::steady_clock::now() < limit) io.run_for(50ms);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(done);
    // Runs the context once more, briefly, so work still queued after the threads stopped can run.
    io.run_for(100ms);
}

TEST(CircuitRelay, TheByteLimitCutsTheCircuit) {
    EXPECT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        Net net(ex);
        const Node r = co_await net.add();
        const Node a = co_await net.add();
        const Node b = co_await net.add();
        RelayLimits limits;
        // Each direction of a circuit may carry at most 65,536 bytes, counting the Noise and Yamux
        // traffic on top of the payload.
        limits.circuit_bytes = 64 * 1024;
        auto svc = co_await net.add_relay_service(r, limits);
        auto reserved = co_await net.reserve(b, r);
        CO_ASSERT_TRUE(reserved);
        auto dialled = co_await a.swarm->dial(circuit_to(r, b));
        CO_ASSERT_TRUE(dialled);
        // Small talk fits...
        auto small = co_await echo_through(a, b.swarm->local_peer(), pattern(1000));
        EXPECT_TRUE(small) << error_text(small);
        // ...a transfer past the limit does not get through.
        auto big = co_await echo_through(a, b.swarm->local_peer(), pattern(200'000));
        // 200,000 bytes is over three times the 65,536-byte limit, so the relay cuts the circuit
        // mid-transfer.
        EXPECT_FALSE(big);
        const PeerId bid = b.swarm->local_peer();
        // Polled until A has lost its relayed connection to B, and then until the relay's core has
        // released the circuit.
        auto gone = [&a, bid] { return !a.swarm->is_connected(bid); };
        EXPECT_TRUE(co_await testing::wait_until(gone, 5000ms));
        auto released = [svc] { return svc->core().num_circuits() == 0; };
        EXPECT_TRUE(co_await testing::wait_until(released, 5000ms));
    }));
}

TEST(CircuitRelay, RefusedCircuitsAndReservations) {
    EXPECT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        Net net(ex);
        const Node r = co_await net.add();
        const Node a = co_await net.add();
        const Node b = co_await net.add();
        const Node c = co_await net.add();
        const Node d = co_await net.add();
        RelayLimits limits;
        // One reservation at most, taken by B below.
        limits.max_reservations = 1;
        auto svc = co_await net.add_relay_service(r, limits);
        auto reserved = co_await net.reserve(b, r);
        CO_ASSERT_TRUE(reserved);

        // C is connected to R but holds no reservation.
        auto c_dialled = co_await c.swarm->dial(r.addr);
        CO_ASSERT_TRUE(c_dialled);
        // R answers NO_RESERVATION, which surfaces in A's error chain.
        auto to_c = co_await a.swarm->dial(circuit_to(r, c));
        EXPECT_FALSE(to_c);
        if (!to_c) {
            EXPECT_NE(to_c.error().chain().find("NO_RESERVATION"), std::string::npos)
                << to_c.error().chain();
        }

        // A second reservation is over the cap; B's still works.
        auto flood = co_await net.reserve(c, r);
        // C's reservation would be the second, so it is refused with RESOURCE_LIMIT_EXCEEDED.
        EXPECT_FALSE(flood);
        if (!flood) {
            EXPECT_NE(flood.error().chain().find("RESOURCE_LIMIT_EXCEEDED"), std::string::npos)
                << flood.error().chain();
        }
        auto to_b = co_await a.swarm->dial(circuit_to(r, b));
        EXPECT_TRUE(to_b) << error_text(to_b);
        // The refused attempt left the reservation count unchanged.
        EXPECT_EQ(svc->core().num_reservations(), 1u);

        // A peer that dropped its reservation refuses what the relay hands
        // it, even though the relay still holds the reservation.
        b.circuit->drop_reservation(r.swarm->local_peer());
        // B refuses the stop stream, and the relay turns any failed stop handshake into
        // CONNECTION_FAILED for the dialer.
        auto to_b_again = co_await d.swarm->dial(circuit_to(r, b));
        EXPECT_FALSE(to_b_again);
        if (!to_b_again) {
            EXPECT_NE(to_b_again.error().chain().find("CONNECTION_FAILED"), std::string::npos)
                << to_b_again.error().chain();
        }

        // A relay that does not serve says so.
        svc->set_serving(false);
        // D's request reaches a relay whose serving flag is off, which answers PERMISSION_DENIED
        // before consulting its core.
        auto refused = co_await net.reserve(d, r);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_NE(refused.error().chain().find("PERMISSION_DENIED"), std::string::npos)
                << refused.error().chain();
        }
    }));
}

TEST(CircuitRelay, TheDurationLimitCutsTheCircuit) {
    EXPECT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        Net net(ex);
        const Node r = co_await net.add();
        const Node a = co_await net.add();
        const Node b = co_await net.add();
        RelayLimits limits;
        // Circuits end after one second.
        limits.circuit_duration = 1s;
        auto svc = co_await net.add_relay_service(r, limits);
        auto reserved = co_await net.reserve(b, r);
        CO_ASSERT_TRUE(reserved);
        auto dialled = co_await a.swarm->dial(circuit_to(r, b));
        CO_ASSERT_TRUE(dialled);
        const PeerId bid = b.swarm->local_peer();
        auto gone = [&a, bid] { return !a.swarm->is_connected(bid); };
        // Up to 8 s for the 1 s timer to cut the circuit and for A to notice.
        EXPECT_TRUE(co_await testing::wait_until(gone, 8000ms));
        // The reservation outlives the circuit.
        EXPECT_EQ(svc->core().num_reservations(), 1u);
    }));
}

// Writes `request` on a fresh stream of `protocol` from `from` to `to` and
// returns the status of the one answer (a hop or a stop message).
Task<base::Result<Status>> raw_request(const Node& from, const PeerId& to, std::string protocol,
                                       Bytes request, bool stop) {
    // Reads exactly one answer; `stop` picks the stop decoder, and a missing status comes back as
    // UNUSED.
    auto conn = co_await from.swarm->connect(to);
    if (!conn) co_return std::move(conn).error();
    std::function<Task<base::Result<Status>>(yamux::Stream&, BufferedReader&)> body =
        [request, stop](yamux::Stream& s, BufferedReader& r) -> Task<base::Result<Status>> {
        // `request` is written as given, so callers frame it themselves or send bytes that are no
        // message at all.
        auto w = co_await s.write(request);
        if (!w) co_return std::move(w).error();
        if (stop) {
            auto m = co_await read_stop(r);
            if (!m) co_return std::move(m).error();
            co_return m->status.value_or(Status::unused);
        }
        auto m = co_await read_hop(r);
        if (!m) co_return std::move(m).error();
        co_return m->status.value_or(Status::unused);
    };
    std::vector<std::string> protocols{std::move(protocol)};
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    co_return co_await from.swarm->with_stream<Status>(*conn, std::move(protocols), std::move(body),
                                                       {}, deadline);
}

// The same framing as write_message, built synchronously for raw requests.
Bytes framed(BytesView message) {
    Bytes out;
    varint::append(out, message.size());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// Each request below must get an error status back rather than silence, and the relay must keep
// serving afterwards.
TEST(CircuitRelay, HostileRequestsGetAnErrorStatus) {
    EXPECT_TRUE(testing::run_task([](Executor ex) -> Task<void> {
        Net net(ex);
        const Node r = co_await net.add();
        const Node a = co_await net.add();
        const Node b = co_await net.add();
        auto svc = co_await net.add_relay_service(r, {});
        auto reserved = co_await net.reserve(b, r);
        CO_ASSERT_TRUE(reserved);
        auto a_dialled = co_await a.swarm->dial(r.addr);
        CO_ASSERT_TRUE(a_dialled);
        // A also holds a direct connection to B for the stop-protocol cases.
        auto ab = co_await a.swarm->dial(b.addr);
        CO_ASSERT_TRUE(ab);

        HopMessage connect_without_peer;
        connect_without_peer.type = HopType::connect;
        HopMessage status_to_relay;
        status_to_relay.type = HopType::status;
        status_to_relay.status = Status::ok;
        StopMessage stop_connect;
        stop_connect.type = StopType::connect;
        stop_connect.peer = RelayPeer{a.swarm->local_peer(), {}};
        // A frame of bytes that must not decode as a relay message.
        const Bytes garbage{0x05, 0xff, 0xff, 0xff, 0xff, 0xff};
        struct Case {
            const char* name;
            const Node* to;
            std::string protocol;
            Bytes request;
            bool stop;
            Status want;
        };
        // Each case opens a fresh stream and expects this exact status in its single answer.
        const std::vector<Case> cases{
            {"garbage hop message", &r, std::string(kHopProtocol), garbage, false,
             Status::malformed_message},
            {"CONNECT without a peer", &r, std::string(kHopProtocol),
             framed(encode(connect_without_peer)), false, Status::malformed_message},
            {"STATUS sent to the relay", &r, std::string(kHopProtocol),
             framed(encode(status_to_relay)), false, Status::unexpected_message},
            // A is no relay of B's: B must not take a circuit from it.
            {"stop CONNECT from a peer that is not our relay", &b, std::string(kStopProtocol),
             framed(encode(stop_connect)), true, Status::permission_denied},
            {"garbage stop message", &b, std::string(kStopProtocol), garbage, true,
             Status::malformed_message},
        };
        for (const auto& c : cases) {
            auto got =
                co_await raw_request(a, c.to->swarm->local_peer(), c.protocol, c.request, c.stop);
            EXPECT_TRUE(got) << c.name << ": " << error_text(got);
            if (got) {
                EXPECT_EQ(*got, c.want) << c.name << ": " << status_name(*got);
            }
        }
        // An oversized length prefix is refused without reading on.
        Bytes huge;
        // Only a length prefix one over the limit, with no body; the relay may answer
        // MALFORMED_MESSAGE or just reset, so either outcome passes.
        varint::append(huge, kMaxRelayMessage + 1);
        auto over =
            co_await raw_request(a, r.swarm->local_peer(), std::string(kHopProtocol), huge, false);
        EXPECT_TRUE(!over || *over == Status::malformed_message);
        // The relay still serves.
        auto through = co_await a.swarm->dial(circuit_to(r, b));
        // After all of these, a real circuit still opens and B's reservation still stands.
        EXPECT_TRUE(through) << error_text(through);
        EXPECT_EQ(svc->core().num_reservations(), 1u);
    }));
}

}  // namespace
}  // namespace p2p::relay
