// AutoNAT on real swarms over loopback: a node that can be dialled back is
// found public, one that cannot is found private, and a server refuses to
// dial anyone but the requester.
#include "p2p/protocols/autonat/autonat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "p2p/core/varint.hpp"
#include "p2p/protocols/identify/identify.hpp"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;

// Runs f on the executor and blocks the test thread until it has run, returning its value. The
// posted lambda captures the promise and f by reference, which stays valid because get() does not
// return before the handler has set the value. It must not be called from the io thread itself,
// which would then wait on its own queue.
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

// Spawns the coroutine made by f() on the executor and blocks until it finishes. An exception that
// escapes the coroutine is stored in the promise and rethrown on the test thread by get().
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

// Reachability changes of one node, readable from the test thread.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<ReachabilityChanged> events;

    void add(const ReachabilityChanged& ev) {
        std::lock_guard lock(m);
        events.push_back(ev);
        cv.notify_all();
    }
    // Blocks for up to limit until some recorded event has the given new state, returning the
    // latest such event, or an empty optional if the limit passes. The predicate rescans all
    // events, so an event recorded before the call is found at once.
    std::optional<ReachabilityChanged> wait_for(Reachability state,
                                                std::chrono::seconds limit = 30s) {
        std::unique_lock lock(m);
        std::optional<ReachabilityChanged> found;
        cv.wait_for(lock, limit, [&] {
            for (const auto& e : events) {
                if (e.new_state == state) found = e;
            }
            return found.has_value();
        });
        return found;
    }
};

struct Node {
    Executor strand;
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<Identify> identify;
    std::shared_ptr<AutoNat> autonat;  // none for a bare swarm
    // Set only for a listening node: the first address the swarm reports after listening.
    std::optional<Multiaddr> addr;
    // Shared, so the observer lambda installed on AutoNat keeps recording into the same Recorder
    // after the Node is moved into the deque.
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
};

// A short retry interval keeps rounds coming quickly under test; the other client settings keep
// their defaults.
AutoNatConfig test_config() {
    AutoNatConfig c;
    c.client.retry_interval = 300ms;
    c.request_timeout = 10s;
    return c;
}

// Owns one io_context run by a single background thread, with one strand per node on it. The test
// thread reaches a node only through on() and await_on(), which post to that strand and block
// until done.
class Network {
  public:
    // Each node's AutoNat is shut down before its swarm, on the node's strand, while the io thread
    // still runs; only then is the context stopped and the thread joined.
    ~Network() {
        for (auto& n : nodes) {
            on(n.strand, [&] {
                if (n.autonat) n.autonat->shutdown();
                n.swarm->shutdown();
            });
        }
        io_.stop();
        thread_.join();
    }

    // Builds a node, links Identify results to AutoNat when with_autonat is set, installs both
    // protocols on the node's strand and, if listen is set, listens on a loopback TCP port. The
    // returned reference stays valid as more nodes are added, because appending to a deque does
    // not move existing elements.
    Node& add(bool listen, bool with_autonat = true, AutoNatConfig cfg = test_config()) {
        Node n;
        n.strand = asio::make_strand(io_);
        n.swarm = std::make_shared<Swarm>(n.strand, io_.get_executor(), Ed25519Keypair::generate());
        n.identify = std::make_shared<Identify>(n.swarm, IdentifyConfig{});
        if (with_autonat) {
            n.autonat = std::make_shared<AutoNat>(n.swarm, cfg);
            n.autonat->add_observer(
                [rec = n.events](const ReachabilityChanged& ev) { rec->add(ev); });
            n.identify->add_observer(
                [a = n.autonat](const IdentifyInfo& info) { a->on_identify(info); });
        }
        // n is still a local here and is captured by reference, which works because on() blocks
        // until the lambda has run.
        on(n.strand, [&] {
            n.identify->install();
            if (n.autonat) n.autonat->install();
        });
        if (listen) {
            auto swarm = n.swarm;
            n.addr = await_on<Multiaddr>(n.strand, [swarm]() -> Task<Multiaddr> {
                // Port 0 lets the operating system pick a free port; the first reported address,
                // which carries the real port, becomes the node's address.
                auto addrs = co_await swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
                co_return addrs->front();
            });
        }
        nodes.push_back(std::move(n));
        return nodes.back();
    }

    void connect(Node& from, const Node& to) {
        auto swarm = from.swarm;
        // The target carries the remote peer ID; the assertion fails the test if the dial did not
        // succeed.
        const Multiaddr target = to.addr->with_peer_id(to.swarm->local_peer());
        auto ok = await_on<bool>(from.strand, [swarm, target]() -> Task<bool> {
            auto r = co_await swarm->dial(target);
            co_return r.has_value();
        });
        ASSERT_TRUE(ok);
    }

  private:
    // Declaration order matters: io_ is built before the thread that runs it, and on destruction
    // the nodes are released while io_ still exists.
    asio::io_context io_;

  public:
    std::deque<Node> nodes;

  private:
    // The work guard keeps run() from returning while no work is queued, so the thread serves
    // posts until the destructor calls stop().
    std::thread thread_{[this] {
        auto guard = asio::make_work_guard(io_);
        io_.run();
    }};
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    // Binds an ephemeral port to learn a free number, then closes the acceptor, so a dial to that
    // port finds nothing listening.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    return port;
}

// Three listening servers each give one vote, and the client listens too, so every server can dial
// it back.
TEST(AutoNat, AReachableNodeIsFoundPublicByThreeServers) {
    Network net;
    std::vector<Node*> servers;
    for (int i = 0; i < 3; ++i) servers.push_back(&net.add(true));
    Node& client = net.add(true);
    for (auto* s : servers) net.connect(client, *s);

    auto ev = client.events->wait_for(Reachability::public_);
    ASSERT_TRUE(ev) << "not found public";
    EXPECT_EQ(ev->old_state, Reachability::unknown);
    // The event's address must equal the client's listen address, the candidate it asked the
    // servers about.
    EXPECT_EQ(ev->address, client.addr);
    EXPECT_EQ(on(client.strand, [&] { return client.autonat->reachability(); }),
              Reachability::public_);
    EXPECT_EQ(on(client.strand, [&] { return client.autonat->confirmed_address(); }), client.addr);
    // The dial-back connections were closed again: one connection to each
    // server is left.
    const bool settled = [&] {
        // Polls for up to 200 × 25 ms = 5 s until the count falls to 3, one connection per server,
        // because dial-back connections close asynchronously.
        for (int i = 0; i < 200; ++i) {
            if (on(client.strand, [&] { return client.swarm->num_connections(); }) == 3)
                return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }();
    EXPECT_TRUE(settled);
}

// The client does not listen and claims a port with nothing behind it, so each server's dial-back
// fails and counts as unreachable.
TEST(AutoNat, ANodeNobodyCanDialBackIsFoundPrivate) {
    Network net;
    std::vector<Node*> servers;
    for (int i = 0; i < 3; ++i) servers.push_back(&net.add(true));
    Node& client = net.add(false);
    const auto claimed = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(closed_port()));
    // The claimed address is added on the client's strand before any server is connected.
    on(client.strand, [&] { client.autonat->add_external_address(claimed); });
    for (auto* s : servers) net.connect(client, *s);

    auto ev = client.events->wait_for(Reachability::private_);
    ASSERT_TRUE(ev) << "not found private";
    // A private state carries no address, because the tracker sets none for it.
    EXPECT_FALSE(ev->address);
    EXPECT_EQ(on(client.strand, [&] { return client.autonat->reachability(); }),
              Reachability::private_);
    for (auto* s : servers) {
        EXPECT_EQ(on(s->strand, [&] { return s->autonat->reachability(); }), Reachability::unknown)
            << "a server has one peer to ask, too few to decide";
    }
}

// A raw client: sends `request` to `server` and returns the answer.
Message ask_raw(Node& client, Node& server, Message request) {
    // Frames the encoded request with a varint length and opens a kProtocol stream on the first
    // existing connection to the server. It then reads one length-prefixed reply of at most
    // kMaxMessage bytes. No connection or any failure yields a default Message, whose empty
    // dial_response makes the caller's assertion fail.
    auto swarm = client.swarm;
    const PeerId target = server.swarm->local_peer();
    return await_on<Message>(client.strand, [swarm, target, request]() -> Task<Message> {
        auto conns = swarm->connections_of(target);
        if (conns.empty()) co_return Message{};
        Bytes body = encode(request);
        Bytes out;
        varint::append(out, body.size());
        out.insert(out.end(), body.begin(), body.end());
        std::function<Task<base::Result<Message>>(yamux::Stream&, BufferedReader&)> read =
            [](yamux::Stream&, BufferedReader& r) -> Task<base::Result<Message>> {
            auto bytes = co_await r.read_length_prefixed(kMaxMessage);
            if (!bytes) co_return std::move(bytes).error();
            co_return decode_message(*bytes);
        };
        std::vector<std::string> protos{std::string(kProtocol)};
        auto reply = co_await swarm->with_stream<Message>(
            conns.front(), protos, std::move(read), std::move(out),
            std::chrono::steady_clock::now() + 20s, true);
        if (!reply) co_return Message{};
        co_return *reply;
    });
}

// Only the server runs AutoNat; client and bystander are bare swarms, and only the client connects
// to the server.
TEST(AutoNat, TheServerRefusesAThirdPartysAddressAndServesTheRequester) {
    Network net;
    Node& server = net.add(true);
    Node& client = net.add(true, false);
    Node& bystander = net.add(true, false);
    net.connect(client, server);
    const PeerId me = client.swarm->local_peer();

    // On loopback every node shares one IP, so a third party is named here
    // by another loopback IP, or by another peer's ID and address.
    const struct Case {
        const char* name;
        Message request;
        ResponseStatus expected;
    } cases[] = {
        {"another IP",
         make_dial(me.bytes(), {Multiaddr::parse("/ip4/127.0.0.2/tcp/4001")->bytes()}),
         ResponseStatus::e_dial_refused},
        {"another peer on our IP",
         make_dial(bystander.swarm->local_peer().bytes(), {bystander.addr->bytes()}),
         ResponseStatus::e_dial_refused},
        {"not a dial", make_response(ResponseStatus::ok), ResponseStatus::e_bad_request},
        // Last: a served request uses the requester's allowance.
        {"our own address", make_dial(me.bytes(), {client.addr->bytes()}), ResponseStatus::ok},
    };
    for (const auto& c : cases) {
        const Message reply = ask_raw(client, server, c.request);
        ASSERT_TRUE(reply.dial_response) << c.name;
        EXPECT_EQ(reply.dial_response->status, c.expected) << c.name;
    }
    // A dial to the bystander would leave it connected to the server; no connection shows the
    // third-party request was refused without a dial.
    EXPECT_FALSE(on(bystander.strand, [&] {
        return bystander.swarm->is_connected(server.swarm->local_peer());
    })) << "the server dialled the bystander";

    // Asked again at once: refused by the per-peer limit.
    const Message again = ask_raw(client, server, make_dial(me.bytes(), {client.addr->bytes()}));
    ASSERT_TRUE(again.dial_response);
    EXPECT_EQ(again.dial_response->status, ResponseStatus::e_dial_refused);
}

TEST(AutoNat, ServingCanBeTurnedOff) {
    Network net;
    Node& server = net.add(true);
    Node& client = net.add(true, false);
    net.connect(client, server);
    // Serving is switched off after the connection exists, and a valid dial for the client's own
    // address is then refused instead of dialled.
    on(server.strand, [&] { server.autonat->set_serve(false); });
    const Message reply = ask_raw(
        client, server, make_dial(client.swarm->local_peer().bytes(), {client.addr->bytes()}));
    ASSERT_TRUE(reply.dial_response);
    EXPECT_EQ(reply.dial_response->status, ResponseStatus::e_dial_refused);
}

}  // namespace
}  // namespace p2p::autonat
