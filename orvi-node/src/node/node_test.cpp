// Two network services in one process over loopback, driven through their
// queues exactly as the node drives them. (Commands are built in named
// variables: GCC 12 mishandles aggregate temporaries inside co_await.)
#include "orvi-core/src/network/node_network.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "p2p/testing/run.hpp"

namespace orvi::core {
namespace {

namespace fs = std::filesystem;
namespace asio = p2p::asio;
using namespace std::chrono_literals;

struct Side {
    std::unique_ptr<NodeNetwork> net;
    CommandSender cmd;
    EventReceiver events;
    p2p::Multiaddr addr;  // loopback listen address with /p2p/
};

// The next event of a kind (for which `want` holds), within `limit`; other
// events are kept in `seen`.
template <class T>
p2p::Task<std::optional<T>> next(Side& s, std::vector<NetworkEvent>& seen,
                                 std::function<bool(const T&)> want = nullptr,
                                 std::chrono::milliseconds limit = 15000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto it = seen.begin(); it != seen.end(); ++it) {
        if (auto* t = std::get_if<T>(&*it); t && (!want || want(*t))) {
            T v = std::move(*t);
            seen.erase(it);
            co_return v;
        }
    }
    while (std::chrono::steady_clock::now() < deadline) {
        bool ended = false;
        auto ev = s.events.try_receive(ended);
        if (!ev) {
            co_await p2p::testing::sleep_for(5ms);
            continue;
        }
        if (auto* t = std::get_if<T>(&*ev); t && (!want || want(*t))) co_return std::move(*t);
        seen.push_back(std::move(*ev));
    }
    co_return std::nullopt;
}

class NodeNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("orvi-net-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "site");
        std::ofstream(root_ / "site" / "index.html") << "<p>hello</p>";
        ::setenv("ORVI_SITE_DIR", (root_ / "site").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ORVI_SITE_DIR");
        fs::remove_all(root_);
    }

    Side make(asio::io_context& io, const std::string& name) {
        auto identity = NodeIdentity::load_or_generate(root_ / name);
        auto [etx, erx] = make_queue<NetworkEvent>(kNetworkQueueCapacity);
        auto [ctx, crx] = make_queue<NetworkCommand>(kNetworkQueueCapacity);
        auto net = NodeNetwork::create(io.get_executor(), *identity, 0, std::move(etx), std::move(crx));
        Side s{std::move(*net), std::move(ctx), std::move(erx), {}};
        auto* raw = s.net.get();
        auto run = [raw]() -> p2p::Task<void> { (void)co_await raw->run(0); };
        asio::co_spawn(io, std::move(run), asio::detached);
        while (s.net->listen_addrs().empty()) std::this_thread::sleep_for(5ms);
        for (const auto& a : s.net->listen_addrs()) {
            if (a.to_string().starts_with("/ip4/127.0.0.1/")) s.addr = a.with_peer_id(s.net->local_peer());
        }
        return s;
    }

    fs::path root_;
};

// (Byte lists live here: GCC 12 mishandles braced lists inside coroutines.)
const p2p::Bytes kHi{'h', 'i'};

DirectMessage message(std::string msg_type, std::string payload) {
    DirectMessage m;
    m.from = "test";
    m.payload = p2p::Bytes(payload.begin(), payload.end());
    m.timestamp = 1;
    m.msg_type = std::move(msg_type);
    return m;
}

TEST_F(NodeNetworkTest, TwoNodesConnectMessageFetchAndFindRecords) {
    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    Side a = make(io, "a");
    Side b = make(io, "b");
    const p2p::PeerId pa = a.net->local_peer(), pb = b.net->local_peer();
    bool done = false;

    auto body = [&]() -> p2p::Task<void> {
        std::vector<NetworkEvent> seen_a, seen_b;
        {
            NetworkCommand c = command::Dial{b.addr};
            co_await a.cmd.send(std::move(c));
        }
        // Identify puts each into the other's routing table, which reports
        // the peer connected, once.
        // (Other nodes on this machine may turn up through mDNS too.)
        std::function<bool(const event::PeerConnected&)> is_b = [&](const auto& e) { return e.peer == pb; };
        std::function<bool(const event::PeerConnected&)> is_a = [&](const auto& e) { return e.peer == pa; };
        auto ca = co_await next<event::PeerConnected>(a, seen_a, is_b);
        auto cb = co_await next<event::PeerConnected>(b, seen_b, is_a);
        EXPECT_TRUE(ca && ca->peer == pb);
        EXPECT_TRUE(cb && cb->peer == pa);

        // A direct message is delivered and acknowledged; the answer carries
        // the tag of the request.
        {
            NetworkCommand c = command::SendDirectMessage{pb, message("dm", "hi"), 7};
            co_await a.cmd.send(std::move(c));
        }
        auto got = co_await next<event::DirectMessageReceived>(b, seen_b);
        EXPECT_TRUE(got && got->peer == pa && got->message == message("dm", "hi"));
        auto ack = co_await next<event::ResponseReceived>(a, seen_a);
        EXPECT_TRUE(ack && ack->tag == RequestTag{7});
        EXPECT_TRUE(ack && ack->response == (DirectMessageResponse{true, {}, "", 200}));

        // A content request is served from the site and is no event at b.
        {
            NetworkCommand c = command::SendDirectMessage{pb, message("content_request", "/"), 8};
            co_await a.cmd.send(std::move(c));
        }
        auto page = co_await next<event::ResponseReceived>(a, seen_a);
        EXPECT_TRUE(page && page->tag == RequestTag{8} && page->response.status == 200);
        EXPECT_TRUE(page && std::string(page->response.payload.begin(), page->response.payload.end()) ==
                                "<p>hello</p>");
        {
            NetworkCommand c = command::SendDirectMessage{pb, message("content_request", "../x"), std::nullopt};
            co_await a.cmd.send(std::move(c));
        }
        auto forbidden = co_await next<event::ResponseReceived>(a, seen_a);
        EXPECT_TRUE(forbidden && !forbidden->tag && forbidden->response.status == 403);

        // A record put at b is found from a.
        const p2p::Bytes key(32, 0x42), value = {1, 2, 3};
        {
            NetworkCommand c = command::PutRecord{key, value};
            co_await b.cmd.send(std::move(c));
        }
        co_await p2p::testing::sleep_for(200ms);
        {
            NetworkCommand c = command::GetRecord{key};
            co_await a.cmd.send(std::move(c));
        }
        auto found = co_await next<event::RecordFound>(a, seen_a);
        EXPECT_TRUE(found && found->key == key && found->value == value);

        // Nothing else reached b's queue but the one direct message.
        bool ended = false;
        while (auto ev = b.events.try_receive(ended)) seen_b.push_back(std::move(*ev));
        for (const auto& ev : seen_b) {
            EXPECT_FALSE(std::holds_alternative<event::DirectMessageReceived>(ev));
            if (const auto* c = std::get_if<event::PeerConnected>(&ev)) {
                EXPECT_NE(c->peer, pa);
            }
        }

        // Room gossip: once b has subscribed (and a has heard of it), a
        // message published by a reaches b with a as its author.
        const std::string topic = "orvi/chat/room/global";
        {
            NetworkCommand c = command::Subscribe{topic};
            co_await b.cmd.send(std::move(c));
        }
        {
            NetworkCommand c = command::Subscribe{topic};
            co_await a.cmd.send(std::move(c));
        }
        co_await p2p::testing::sleep_for(500ms);
        {
            NetworkCommand c = command::Publish{topic, kHi};
            co_await a.cmd.send(std::move(c));
        }
        auto gossip = co_await next<event::GossipMessage>(b, seen_b);
        EXPECT_TRUE(gossip && gossip->source == pa && gossip->topic == topic &&
                    gossip->data == kHi);

        // a quits: b sees it disconnect.
        a.net->stop();
        std::function<bool(const event::PeerDisconnected&)> gone_a = [&](const auto& e) { return e.peer == pa; };
        auto gone = co_await next<event::PeerDisconnected>(b, seen_b, gone_a);
        EXPECT_TRUE(gone && gone->peer == pa);
        done = true;
    };
    std::promise<void> finished;
    asio::co_spawn(asio::make_strand(io), std::move(body), [&](std::exception_ptr) { finished.set_value(); });
    finished.get_future().wait();
    EXPECT_TRUE(done);
    b.net->stop();
    std::this_thread::sleep_for(50ms);
    io.stop();
    t1.join();
    t2.join();
}

}  // namespace
}  // namespace orvi::core
