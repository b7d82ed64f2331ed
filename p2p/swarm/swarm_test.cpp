// The swarm's behaviour whatever carries its connections: the same cases
// run over TCP on loopback and over the in-memory transport, with the real
// Noise and Yamux on top. Everything runs on one single-threaded io_context;
// the swarms' state lives on its executor, where the test body runs too.
#include "p2p/swarm/swarm.hpp"

#include <gtest/gtest.h>

#include "p2p/core/deadline.hpp"
#include "p2p/protocols/ping/ping.hpp"
#include "p2p/testing/co_assert.hpp"
#include "p2p/testing/run.hpp"
#include "p2p/transport/memory_transport.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// (Protocol lists live here: GCC 12 rejects braced arrays inside coroutines.)
const std::vector<std::string> kPingOnly{std::string(kPingProtocol)};
// No swarm here registers this protocol, so negotiating it alone must fail; the servers serve only
// ping, installed in Swarms::add().
const std::vector<std::string> kUnknownOnly{"/no/such/1.0.0"};
// The server refuses the first proposal and accepts the second, so negotiation falls back to ping.
const std::vector<std::string> kUnknownThenPing{"/no/such/1.0.0", std::string(kPingProtocol)};

// Every SwarmConformance case runs once for each value, through INSTANTIATE_TEST_SUITE_P below.
enum class Carrier { tcp, memory };

// googletest finds this overload by argument-dependent lookup and uses it to print the parameter
// in failure messages.
void PrintTo(Carrier c, std::ostream* os) { *os << (c == Carrier::tcp ? "tcp" : "memory"); }

// Gives the name suffix of each instance, for example SwarmConformance.ConnectionLimits/Tcp.
std::string carrier_name(const ::testing::TestParamInfo<Carrier>& info) {
    return info.param == Carrier::tcp ? "Tcp" : "Memory";
}

// Empty on success, so it can be streamed into an expectation's message; a find() for an expected
// error then yields npos and the EXPECT_NE fails.
std::string error_text(const auto& result) { return result ? "" : result.error().chain(); }

// Swarms of one test, all serving ping, shut down at the end.
class Swarms {
public:
    // The same executor serves as each swarm's state strand and as the source of connection
    // strands, so everything stays on the one thread.
    Swarms(Executor ex, Carrier carrier) : ex_(std::move(ex)), carrier_(carrier) {}
    ~Swarms() {
        for (auto& s : swarms_) s->shutdown();
    }

    // Over memory, every swarm of the test gets the one shared MemoryTransport, so their memory
    // listeners and dials meet. Over TCP the list stays empty, which the Swarm constructor takes
    // as TCP alone.
    std::shared_ptr<Swarm> add(SwarmConfig cfg = {}) {
        std::vector<std::shared_ptr<Transport>> transports;
        if (carrier_ == Carrier::memory) transports.push_back(memory_);
        auto s = std::make_shared<Swarm>(ex_, ex_, Ed25519Keypair::generate(), cfg, transports);
        install_ping_handler(*s);
        swarms_.push_back(s);
        return s;
    }

    // Port 0 lets the transport pick a free port; the bound address comes back from listen().
    Multiaddr any_address() const {
        return carrier_ == Carrier::tcp ? *Multiaddr::parse("/ip4/127.0.0.1/tcp/0")
                                        : Multiaddr::from_memory(0);
    }

    // Listens; the address with the swarm's peer ID, empty on failure.
    Task<Multiaddr> listen(Swarm& s) {
        // A failure is also recorded here as a non-fatal expectation, besides the empty result the
        // caller checks.
        auto addrs = co_await s.listen(any_address());
        EXPECT_TRUE(addrs) << error_text(addrs);
        if (!addrs || addrs->empty()) co_return Multiaddr();
        // Only the first bound address is used; the /p2p/ suffix makes a dial to it check the
        // remote's identity.
        co_return addrs->front().with_peer_id(s.local_peer());
    }

    // The transport the swarms use, for raw connections.
    Transport& transport() {
        // The instance the swarms were given, so a raw dial reaches their listeners without the
        // swarm's Noise and Yamux upgrade.
        if (carrier_ == Carrier::memory) return *memory_;
        return tcp_;
    }

    // Tells whether an address is of this carrier's kind: a TCP target over TCP, a memory port
    // over memory.
    bool carries(const Multiaddr& addr) const {
        return carrier_ == Carrier::tcp ? addr.tcp_target().has_value()
                                        : addr.memory_port().has_value();
    }

private:
    Executor ex_;
    Carrier carrier_;
    std::shared_ptr<MemoryTransport> memory_ = std::make_shared<MemoryTransport>();
    TcpTransport tcp_;
    std::vector<std::shared_ptr<Swarm>> swarms_;
};

// One ping over a new stream to `to`, negotiated from `protocols`.
Task<base::Result<void>> ping(Swarm& from, const PeerId& to,
                              std::vector<std::string> protocols = kPingOnly) {
    // Reuses an existing connection, or dials an address from the book. Without one it fails
    // before any stream is opened.
    auto conn = co_await from.connect(to);
    if (!conn) co_return std::move(conn).error();
    std::function<Task<base::Result<bool>>(yamux::Stream&, BufferedReader&)> body =
        [](yamux::Stream& s, BufferedReader& r) -> Task<base::Result<bool>> {
        // The bytes are i*7 for i from 0 to 31, so 0, 7, 14 up to 217. All fit in a byte, and each
        // differs from its neighbours, so a lost or reordered byte shows.
        Bytes payload(32);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        if (auto w = co_await s.write(payload); !w) co_return std::move(w).error();
        auto back = co_await r.read_exact(payload.size());
        if (!back) co_return std::move(back).error();
        // A mismatch is a false result, not an error; the caller below turns it into "ping came
        // back altered".
        co_return std::equal(back->begin(), back->end(), payload.begin(), payload.end());
    };
    // No early data. The 5 s deadline covers negotiation and the echo, so a stalled stream gives
    // "timed out" rather than hanging the test.
    auto echoed = co_await from.with_stream<bool>(*conn, std::move(protocols), std::move(body), {},
                                                  std::chrono::steady_clock::now() + 5s);
    if (!echoed) co_return std::move(echoed).error();
    if (!*echoed) co_return base::Error("ping came back altered");
    co_return base::Result<void>{};
}

class SwarmConformance : public ::testing::TestWithParam<Carrier> {
protected:
    // Swarms lives inside the coroutine, so its destructor shuts every swarm down when the body
    // ends. run_task bounds the whole case at 15 s.
    void run(std::function<Task<void>(Swarms&)> body) {
        ASSERT_TRUE(testing::run_task(
            [&](Executor ex) -> Task<void> {
                Swarms swarms(ex, GetParam());
                co_await body(swarms);
            },
            15s));
    }
};

TEST_P(SwarmConformance, DialOpensAConnectionThatCarriesStreams) {
    run([](Swarms& net) -> Task<void> {
        auto server = net.add();
        auto client = net.add();
        // Events may come after the test body; the list outlives it.
        auto server_events = std::make_shared<std::vector<SwarmEvent>>();
        server->add_observer([server_events](const SwarmEvent& ev) { server_events->push_back(ev); });
        const Multiaddr addr = co_await net.listen(*server);
        CO_ASSERT_TRUE(!addr.empty());

        // The result is the peer ID the remote proved, checked against the server's own.
        auto dialled = co_await client->dial(addr);
        EXPECT_TRUE(dialled) << error_text(dialled);
        CO_ASSERT_TRUE(dialled && *dialled == server->local_peer());
        EXPECT_TRUE(client->is_connected(server->local_peer()));

        // Both ends see the connection, with addresses of the carrier.
        const auto accepted = [&] { return server->is_connected(client->local_peer()); };
        // The accepting side registers the connection only after its own upgrade, so this polls
        // for up to 3 s instead of checking at once.
        CO_ASSERT_TRUE(co_await wait_until(accepted, 3000ms));
        const auto inbound = server->connections_of(client->local_peer());
        CO_ASSERT_TRUE(inbound.size() == 1);
        // On the accepting side the connection is marked inbound.
        EXPECT_FALSE(inbound.front()->outbound);
        EXPECT_TRUE(net.carries(inbound.front()->remote_addr)) << inbound.front()->remote_addr.to_string();
        EXPECT_TRUE(net.carries(inbound.front()->local_addr)) << inbound.front()->local_addr.to_string();
        EXPECT_TRUE(std::any_of(server_events->begin(), server_events->end(), [](const auto& ev) {
            return std::holds_alternative<swarm_event::ConnectionEstablished>(ev);
        }));

        // Streams: several in turn on the one connection, the first
        // protocol the server serves chosen, none when it serves none.
        std::vector<base::Result<void>> pings;
        // Run one after another. Each ping opens a new Yamux stream on the connection that
        // connect() found.
        for (int i = 0; i < 4; ++i) pings.push_back(co_await ping(*client, server->local_peer()));
        for (const auto& p : pings) EXPECT_TRUE(p) << error_text(p);
        auto fallback = co_await ping(*client, server->local_peer(), kUnknownThenPing);
        EXPECT_TRUE(fallback) << error_text(fallback);
        // Negotiation fails; with_stream aborts that stream and returns the negotiation error.
        auto unknown = co_await ping(*client, server->local_peer(), kUnknownOnly);
        EXPECT_FALSE(unknown);
        // The connection outlives a refused protocol.
        EXPECT_TRUE(co_await ping(*client, server->local_peer()));
        // Every ping above went over the first connection; none dialled a second.
        EXPECT_EQ(client->connections_of(server->local_peer()).size(), 1u);
    });
}

TEST_P(SwarmConformance, ConnectDialsAnAddressFromTheBook) {
    run([](Swarms& net) -> Task<void> {
        auto server = net.add();
        auto client = net.add();
        const Multiaddr addr = co_await net.listen(*server);
        CO_ASSERT_TRUE(!addr.empty());
        // The book is still empty for this peer, so connect() has nothing to dial.
        auto before = co_await client->connect(server->local_peer());
        EXPECT_NE(error_text(before).find("no known address"), std::string::npos) << error_text(before);
        client->add_address(server->local_peer(), addr);
        // connect() inside ping() now dials the address just remembered.
        auto p = co_await ping(*client, server->local_peer());
        EXPECT_TRUE(p) << error_text(p);
    });
}

TEST_P(SwarmConformance, FailedDialsAreErrorsAndEvents) {
    run([](Swarms& net) -> Task<void> {
        auto server = net.add();
        auto client = net.add();
        // Shared so that the observer can keep it alive; events may arrive after the body's locals
        // are gone.
        auto failures = std::make_shared<std::size_t>(0);
        client->add_observer([failures](const SwarmEvent& ev) {
            if (std::holds_alternative<swarm_event::OutgoingConnectionError>(ev)) ++*failures;
        });
        const Multiaddr addr = co_await net.listen(*server);
        CO_ASSERT_TRUE(!addr.empty());
        const PeerId stranger = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
        // The server's real address with another peer's ID: the remote proves a different
        // identity, so the dial fails and no connection is kept.
        auto mismatch = co_await client->dial(addr.with_peer_id(stranger));
        EXPECT_NE(error_text(mismatch).find("peer ID mismatch"), std::string::npos) << error_text(mismatch);
        EXPECT_FALSE(client->is_connected(server->local_peer()));

        // Nobody listens at an address that was a listener's.
        auto gone = net.add();
        const Multiaddr closed = co_await net.listen(*gone);
        CO_ASSERT_TRUE(!closed.empty());
        // Shutdown closes the listener, so the address it had no longer accepts.
        gone->shutdown();
        auto refused = co_await client->dial(closed);
        EXPECT_FALSE(refused);

        // No transport takes UDP, so this fails with "unsupported address" before touching the
        // network.
        auto foreign = co_await client->dial(*Multiaddr::parse("/ip4/127.0.0.1/udp/1"));
        EXPECT_NE(error_text(foreign).find("unsupported address"), std::string::npos);
        // The server's address, but asking for the client's own ID. With the count of two expected
        // below, this and the UDP dial are the failures that never reach the network; the mismatch
        // and the refused dial are reported.
        auto self = co_await client->dial(addr.without_peer_id().with_peer_id(client->local_peer()));
        EXPECT_FALSE(self);
        // Only dials that reached the network are reported.
        EXPECT_EQ(*failures, 2u);
    });
}

// The limits hold whatever the transport: past each, the surplus connection
// is refused or closed and the others stay.
TEST_P(SwarmConformance, ConnectionLimits) {
    // kept is how many connections both the server and the clients together should hold once
    // things settle.
    struct Case {
        const char* what;
        std::function<void(SwarmConfig&)> adjust;
        int peers;
        int dials_each;
        std::size_t kept;
    };
    // Worked cases: within the limits, 2 peers times 2 dials gives 4. For total, 3 dials against a
    // cap of 2 keep 2. For per peer, a cap of 1 keeps one of each peer's 2 dials, so 2. With no
    // handshake place, no inbound connection is admitted, so 0.
    const Case cases[] = {
        {"within the limits", [](SwarmConfig&) {}, 2, 2, 4},
        {"total", [](SwarmConfig& c) { c.max_connections = 2; }, 3, 1, 2},
        {"per peer", [](SwarmConfig& c) { c.max_connections_per_peer = 1; }, 2, 2, 2},
        {"pending inbound", [](SwarmConfig& c) { c.max_pending_inbound = 0; }, 2, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh run, and with it a fresh io_context and a fresh set of swarms.
        run([&](Swarms& net) -> Task<void> {
            SwarmConfig cfg;
            c.adjust(cfg);
            auto server = net.add(cfg);
            const Multiaddr addr = co_await net.listen(*server);
            CO_ASSERT_TRUE(!addr.empty());
            std::vector<std::shared_ptr<Swarm>> clients;
            for (int p = 0; p < c.peers; ++p) {
                clients.push_back(net.add());
                // Results are ignored: a surplus dial may fail outright or succeed and then be
                // closed by the server.
                for (int d = 0; d < c.dials_each; ++d) (void)co_await clients.back()->dial(addr);
            }
            const auto client_side = [&] {
                std::size_t n = 0;
                for (const auto& cl : clients) n += cl->num_connections();
                return n;
            };
            // Both sides must agree. A connection the server drops must also disappear from the
            // client that dialled it.
            const auto settled = [&] {
                return server->num_connections() == c.kept && client_side() == c.kept;
            };
            EXPECT_TRUE(co_await wait_until(settled, 3000ms))
                << "server " << server->num_connections() << ", clients " << client_side();
            // The connections kept still serve.
            for (const auto& cl : clients) {
                // Clients whose connection was refused are skipped; connect() would find no
                // address for them in the book.
                if (cl->is_connected(server->local_peer())) {
                    EXPECT_TRUE(co_await ping(*cl, server->local_peer()));
                }
            }
        });
    }
}

// A raw connection that never starts the upgrade is dropped at the
// upgrade time limit.
TEST_P(SwarmConformance, SilentRawConnectionIsDroppedAtTheUpgradeLimit) {
    run([](Swarms& net) -> Task<void> {
        SwarmConfig cfg;
        // Short, so that the silent connection is dropped well within the wait below.
        cfg.upgrade_timeout = 300ms;
        auto server = net.add(cfg);
        auto timed_out = std::make_shared<bool>(false);
        server->add_observer([timed_out](const SwarmEvent& ev) {
            // Each incoming error overwrites the flag, which is set only if the text reports the
            // upgrade time limit.
            if (auto* e = std::get_if<swarm_event::IncomingConnectionError>(&ev)) {
                *timed_out = e->error.find("upgrade timed out") != std::string::npos;
            }
        });
        const Multiaddr addr = co_await net.listen(*server);
        CO_ASSERT_TRUE(!addr.empty());
        const Executor ex = co_await asio::this_coro::executor;
        const Executor conn_strand = asio::make_strand(ex);
        // A raw connection on its own strand. It never sends a byte, so the server's upgrade
        // cannot finish.
        auto raw = co_await net.transport().dial(conn_strand, addr.without_peer_id(), 2s);
        CO_ASSERT_TRUE(raw);
        // Whatever the server sends (its multistream header), the stream
        // then ends: read to its end, within a bound of our own.
        Deadline guard(ex);
        // Aborts the stream after 5 s so that read_to_end cannot hang. An unexpired guard then
        // shows the server ended the stream itself.
        guard.arm(5s, [&] { raw->stream->abort(); });
        BufferedReader reader(*raw->stream);
        (void)co_await reader.read_to_end(4096);
        EXPECT_FALSE(guard.expired());
        const auto reported = [&] { return *timed_out; };
        EXPECT_TRUE(co_await wait_until(reported, 3000ms));
        // The silent connection never completed an upgrade, so it was never counted.
        EXPECT_EQ(server->num_connections(), 0u);
    });
}

// Each TEST_P above runs once over TCP and once over memory.
INSTANTIATE_TEST_SUITE_P(Carriers, SwarmConformance, ::testing::Values(Carrier::tcp, Carrier::memory),
                         carrier_name);

// One swarm on two transports: reached over each by a swarm that has only
// that one, which in turn cannot use the other's addresses.
TEST(SwarmTransports, OneSwarmOnTcpAndMemory) {
    ASSERT_TRUE(testing::run_task(
        [](Executor ex) -> Task<void> {
            auto memory = std::make_shared<MemoryTransport>();
            // Memory comes first, but each address is taken only by the one transport of its kind,
            // so the order changes nothing here.
            std::vector<std::shared_ptr<Transport>> both{memory, std::make_shared<TcpTransport>()};
            auto server = std::make_shared<Swarm>(ex, ex, Ed25519Keypair::generate(), SwarmConfig{}, both);
            auto via_memory = std::make_shared<Swarm>(ex, ex, Ed25519Keypair::generate(), SwarmConfig{},
                                                      std::vector<std::shared_ptr<Transport>>{memory});
            // With no transports given, TCP alone.
            auto via_tcp = std::make_shared<Swarm>(ex, ex, Ed25519Keypair::generate());
            install_ping_handler(*server);
            auto on_memory = co_await server->listen(Multiaddr::from_memory(0));
            auto on_tcp = co_await server->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
            CO_ASSERT_TRUE(on_memory && on_tcp);
            // One loopback address from each listen.
            EXPECT_EQ(server->listen_addrs().size(), 2u);
            EXPECT_TRUE(server->can_dial(on_memory->front()));
            EXPECT_TRUE(server->can_dial(on_tcp->front()));
            // Each single-transport swarm refuses the address kind it has no transport for.
            EXPECT_FALSE(via_memory->can_dial(on_tcp->front()));
            EXPECT_FALSE(via_tcp->can_dial(on_memory->front()));

            const PeerId id = server->local_peer();
            EXPECT_TRUE(co_await via_memory->dial(on_memory->front().with_peer_id(id)));
            EXPECT_TRUE(co_await via_tcp->dial(on_tcp->front().with_peer_id(id)));
            EXPECT_TRUE(co_await ping(*via_memory, id));
            EXPECT_TRUE(co_await ping(*via_tcp, id));
            // One connection per transport, both to the same server.
            EXPECT_EQ(server->num_connections(), 2u);

            auto wrong = co_await via_memory->dial(on_tcp->front());
            EXPECT_NE(error_text(wrong).find("unsupported address"), std::string::npos);
            // No transport of this swarm takes a TCP address, so listening fails.
            auto no_listen = co_await via_memory->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
            EXPECT_FALSE(no_listen);
            // These swarms are not held by a Swarms helper, so they are shut down by hand.
            for (auto* s : {server.get(), via_memory.get(), via_tcp.get()}) s->shutdown();
        },
        15s));
}

// A dial to a memory address nobody listens on fails at once, with the
// address in the error, however long the dial may take.
TEST(SwarmTransports, MemoryDialToAnUnknownAddressFailsAtOnce) {
    ASSERT_TRUE(testing::run_task(
        [](Executor ex) -> Task<void> {
            SwarmConfig cfg;
            // An hour-long upgrade limit, so the failure must come from the memory transport
            // itself, not from a timeout.
            cfg.upgrade_timeout = std::chrono::hours(1);
            auto swarm = std::make_shared<Swarm>(ex, ex, Ed25519Keypair::generate(), cfg,
                                                 std::vector<std::shared_ptr<Transport>>{
                                                     std::make_shared<MemoryTransport>()});
            auto r = co_await swarm->dial(Multiaddr::from_memory(12345));
            // The exact text, with the address dialled.
            EXPECT_EQ(error_text(r), "nothing listens at /memory/12345");
            swarm->shutdown();
        },
        5s));
}

}  // namespace
}  // namespace p2p
