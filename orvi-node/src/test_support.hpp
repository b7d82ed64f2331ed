// Helpers for the node's unit tests: a small network of real nodes on one
// io_context over loopback TCP, what each node reported, its console output,
// and a bare peer built from the p2p parts alone.
//
// Everything runs on the test's thread: the io_context is driven only from
// run_until() and run(), so between those calls the test may read and call
// the nodes directly, as the event-loop thread would.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "chat/src/protocol.hpp"
#include "orvi-core/src/identity.hpp"
#include "orvi-core/src/names.hpp"
#include "orvi-core/src/network/direct_message.hpp"
#include "orvi-node/src/async/queue.hpp"
#include "orvi-node/src/console/console.hpp"
#include "orvi-node/src/node/node.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/protocols/gossipsub/gossipsub.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/kademlia.hpp"
#include "p2p/protocols/ping/ping.hpp"
#include "p2p/protocols/request_response/request_response.hpp"
#include "p2p/swarm/swarm.hpp"

namespace orvi::testing {

namespace asio = p2p::asio;

// How long a test waits for something the network should do at once.
inline constexpr std::chrono::milliseconds kWaitLimit{10000};

// A peer ID nobody owns.
inline p2p::PeerId make_peer() {
    return p2p::PeerId::from_public_key(p2p::Ed25519Keypair::generate().public_key());
}

inline std::string text_of(const p2p::Bytes& b) { return std::string(b.begin(), b.end()); }

inline p2p::Bytes bytes_of(std::string_view s) { return p2p::Bytes(s.begin(), s.end()); }

// Everything queued for a browser so far.
inline std::vector<std::string> take_all(Receiver<std::string>& rx) {
    std::vector<std::string> out;
    bool ended = false;
    while (auto t = rx.try_receive(ended)) out.push_back(std::move(*t));
    return out;
}

// One node of a test network and what it reported.
struct TestNode {
    std::shared_ptr<Node> node;
    p2p::Multiaddr addr;            // loopback listen address with /p2p/
    std::vector<NodeEvent> events;  // everything the node reported, in order
    std::string output;             // what its console printed
    std::unique_ptr<Console> console;
    Node::Subscription recorder;

    const std::string& id() const { return node->peer_id(); }
    const p2p::PeerId& peer() const { return node->local_peer(); }
    std::string take_output() { return std::exchange(output, {}); }

    // The events of one kind for which `want` holds.
    template <class E>
    std::vector<E> events_of(std::function<bool(const E&)> want = nullptr) const {
        std::vector<E> out;
        for (const auto& ev : events) {
            if (const auto* e = std::get_if<E>(&ev); e && (!want || want(*e))) out.push_back(*e);
        }
        return out;
    }
    template <class E>
    std::size_t count(std::function<bool(const E&)> want = nullptr) const {
        return events_of<E>(std::move(want)).size();
    }
    // Whether this node reported `peer` connected since the last time it
    // reported it gone.
    bool reports_connected(const std::string& peer) const {
        bool up = false;
        for (const auto& ev : events) {
            if (const auto* c = std::get_if<node_event::PeerConnected>(&ev); c && c->peer == peer) up = true;
            if (const auto* d = std::get_if<node_event::PeerDisconnected>(&ev); d && d->peer == peer) up = false;
        }
        return up;
    }
    std::size_t direct_messages_from(const TestNode& from, std::string_view text) const {
        return count<node_event::DirectMessage>(
            [&](const node_event::DirectMessage& m) { return m.peer == from.peer() && m.text == text; });
    }
};

// A peer built from the p2p parts alone, without the node: it sends what a
// node never would (records under another name's key, unsigned gossip,
// undecodable direct messages) and shows what a node puts on the wire.
// Every direct message it gets is kept and acknowledged as a node does.
struct BarePeer {
    std::shared_ptr<p2p::Swarm> swarm;
    std::shared_ptr<p2p::kad::Kademlia> kad;
    std::shared_ptr<p2p::Identify> identify;
    std::shared_ptr<p2p::RequestResponse> dm;
    std::shared_ptr<p2p::gossipsub::Gossipsub> gossip;
    p2p::Multiaddr addr;
    std::vector<core::DirectMessage> received;
    std::vector<p2p::gossipsub::event::Subscribed> subscriptions;
    std::vector<p2p::kad::kad_event::PutRecordFinished> puts;

    const p2p::PeerId& peer() const { return swarm->local_peer(); }
    std::string id() const { return peer().to_base58(); }
    // What each direct message carried: the text of a chat message (how a
    // node sends personal messages), else the payload as it came.
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const auto& m : received) {
            std::string raw = text_of(m.payload);
            auto chat = chat::parse_chat_message(raw);
            const auto* text = chat ? std::get_if<chat::ChatContent::Text>(&chat->content.value) : nullptr;
            out.push_back(text ? text->text : std::move(raw));
        }
        return out;
    }
};

// A few nodes in one process, each listening on 127.0.0.1 with a site
// directory of its own under a temporary root, local discovery off.
class Network {
public:
    Network() {
        static int serial = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("orvi-node-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~Network() {
        for (auto& n : nodes_) {
            n->console.reset();
            n->recorder.reset();
            n->node->stop();
        }
        for (auto& b : bares_) {
            b->kad->shutdown();
            b->gossip->stop();
            b->swarm->shutdown();
        }
        // Let the closes finish before the nodes go.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (std::chrono::steady_clock::now() < until) {
            io.run_for(std::chrono::milliseconds(10));
            if (io.stopped()) io.restart();
        }
        nodes_.clear();
        bares_.clear();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // A new node, listening, with a console printing into its `output`.
    TestNode& add(std::function<void(NodeSettings&)> adjust = nullptr) {
        const std::string name = "node" + std::to_string(nodes_.size() + bares_.size());
        auto identity = core::NodeIdentity::load_or_generate(root_ / name);
        EXPECT_TRUE(identity);
        NodeSettings settings;
        settings.listen.push_back(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
        settings.site_dir = root_ / name / "site";
        settings.mdns = false;
        // Every node here is on loopback, where a dial-back proves nothing
        // and only adds connections that the tests count.
        settings.reachability_checks = false;
        std::filesystem::create_directories(settings.site_dir);
        if (adjust) adjust(settings);
        auto created = Node::create(io.get_executor(), *identity, std::move(settings));
        EXPECT_TRUE(created);
        auto n = std::make_unique<TestNode>();
        TestNode& t = *n;
        nodes_.push_back(std::move(n));
        t.node = std::move(created).value();
        t.recorder = t.node->subscribe([&t](const NodeEvent& e) { t.events.push_back(e); });
        t.console = std::make_unique<Console>(t.node, [&t](std::string_view text) { t.output += text; });
        auto listening = run(t.node->listen());
        EXPECT_TRUE(listening && *listening);
        t.addr = loopback_address(t.node->listen_addrs(), t.peer());
        return t;
    }

    // A bare peer, listening. With `sign_gossip` false its gossip messages
    // carry no author.
    BarePeer& add_bare(bool sign_gossip = true) {
        auto b = std::make_unique<BarePeer>();
        BarePeer& p = *b;
        bares_.push_back(std::move(b));
        const p2p::Executor strand = asio::make_strand(io);
        p.swarm = std::make_shared<p2p::Swarm>(strand, io.get_executor(), p2p::Ed25519Keypair::generate());
        p.kad = std::make_shared<p2p::kad::Kademlia>(p.swarm);
        p.identify = std::make_shared<p2p::Identify>(p.swarm, p2p::IdentifyConfig{});
        p2p::RequestResponseConfig dm_config;
        dm_config.protocol = std::string(core::kDirectMessageProtocol);
        p.dm = std::make_shared<p2p::RequestResponse>(p.swarm, dm_config);
        p2p::gossipsub::Config gossip_config;
        gossip_config.sign_messages = sign_gossip;
        gossip_config.heartbeat_initial_delay = std::chrono::milliseconds(100);
        p.gossip = std::make_shared<p2p::gossipsub::Gossipsub>(p.swarm, gossip_config);
        p.kad->install();
        p.identify->install();
        p.dm->install();
        p2p::install_ping_handler(*p.swarm);
        EXPECT_TRUE(p.gossip->install());
        p.identify->add_observer([&p](const p2p::IdentifyInfo& info) {
            for (const auto& a : info.listen_addrs) p.kad->add_address(info.peer, a);
        });
        p.dm->on_request = [&p](p2p::RequestResponse::InboundRequest r) {
            auto m = core::decode_direct_message(r.request);
            if (!m) {
                r.slot->refuse();
                return;
            }
            p.received.push_back(std::move(*m));
            r.slot->respond(core::encode(core::DirectMessageResponse{true, {}, "", 200}));
        };
        p.kad->add_observer([&p](const p2p::kad::KadEvent& ev) {
            if (const auto* f = std::get_if<p2p::kad::kad_event::PutRecordFinished>(&ev)) p.puts.push_back(*f);
        });
        p.gossip->add_observer([&p](const p2p::gossipsub::Event& ev) {
            if (const auto* s = std::get_if<p2p::gossipsub::event::Subscribed>(&ev)) p.subscriptions.push_back(*s);
        });
        auto swarm = p.swarm;
        auto bound = run(swarm->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
        EXPECT_TRUE(bound && *bound);
        p.addr = loopback_address(p.swarm->listen_addrs(), p.peer());
        return p;
    }

    // Drives the io_context until `done` holds or `limit` passes; returns
    // whether it holds.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.run_one_for(std::chrono::milliseconds(20));
            if (io.stopped()) io.restart();
        }
        return true;
    }

    // Runs `task` to its end within `limit`: its value, or nothing (and a
    // failure) when it did not end.
    template <class T>
    std::optional<T> run(p2p::Task<T> task, std::chrono::milliseconds limit = kWaitLimit) {
        auto state = std::make_shared<Outcome<T>>();
        auto body = [](p2p::Task<T> t, std::shared_ptr<Outcome<T>> s) -> p2p::Task<void> {
            s->value.emplace(co_await std::move(t));
        };
        if (!run_to_end(body(std::move(task), state), limit)) return std::nullopt;
        return std::move(state->value);
    }
    bool run(p2p::Task<void> task, std::chrono::milliseconds limit = kWaitLimit) {
        return run_to_end(std::move(task), limit);
    }

    // `from` dials `to`; returns once both report the other connected.
    void connect(TestNode& from, const TestNode& to) {
        from.node->dial(to.addr);
        EXPECT_TRUE(run_until([&] { return from.reports_connected(to.id()) && to.reports_connected(from.id()); }))
            << "no connection between " << from.id() << " and " << to.id();
    }
    // The node dials the bare peer; returns once it reports it connected.
    void connect(TestNode& from, const BarePeer& to) {
        from.node->dial(to.addr);
        EXPECT_TRUE(run_until([&] { return from.reports_connected(to.id()); }));
    }

    // Closes every connection between `a` and `b`; returns once both report
    // the other gone.
    void disconnect(TestNode& a, TestNode& b) {
        for (const auto& conn : a.node->swarm().connections_of(b.peer())) close(conn);
        EXPECT_TRUE(run_until([&] { return !a.reports_connected(b.id()) && !b.reports_connected(a.id()); }));
    }

    // Closes one connection from its own strand.
    static void close(const std::shared_ptr<p2p::Connection>& conn) {
        asio::post(conn->strand, [session = conn->session] { session->close(); });
    }

    // `from` stores `value` under the key of `name` and hands it to its
    // nearest peers; returns once the put has ended, with `holder` having
    // taken a copy (so that a lookup from `holder` finds it in its own store
    // first) unless `refused_by_holder`: nodes check the records they store.
    void put_record(BarePeer& from, const TestNode& holder, std::string_view name, p2p::Bytes value,
                    bool refused_by_holder = false) {
        ASSERT_TRUE(run_until([&] { return from.kad->routing_table().contains(holder.peer()); }));
        const auto key = core::NameRecord::dht_key(name);
        auto query = from.kad->put_record(p2p::Bytes(key.begin(), key.end()), std::move(value));
        ASSERT_TRUE(query);
        ASSERT_TRUE(run_until([&] {
            for (const auto& f : from.puts) {
                if (f.query == *query) return true;
            }
            return false;
        }));
        for (const auto& f : from.puts) {
            if (f.query == *query && !refused_by_holder) {
                EXPECT_GE(f.stored, 1u) << name;
            }
        }
    }

    // Sends `payload` as a direct message from the bare peer to `to` and
    // waits for the acknowledgement: `to` has handled the message, and told
    // its listeners, once it is acknowledged.
    void send_and_wait_for_ack(BarePeer& from, const TestNode& to, std::string_view payload) {
        core::DirectMessage m;
        m.from = from.id();
        m.payload = bytes_of(payload);
        m.timestamp = 1700000000;
        auto answer = run(from.dm->request(to.peer(), core::encode(m)));
        ASSERT_TRUE(answer && *answer) << payload;
        auto response = core::decode_direct_message_response(**answer);
        ASSERT_TRUE(response);
        EXPECT_EQ(*response, (core::DirectMessageResponse{true, {}, "", 200}));
    }

    // What `from` sent the bare peer `to` before now, taken out of its
    // list. Everything sent earlier has arrived once a personal message
    // sent after it has: `from` sends a marker and waits for it.
    std::vector<std::string> drain(TestNode& from, BarePeer& to) {
        const std::string marker = "marker " + std::to_string(++markers_);
        from.node->send_text(to.peer(), marker);
        EXPECT_TRUE(run_until([&] {
            const auto got = to.payloads();
            return std::find(got.begin(), got.end(), marker) != got.end();
        }));
        std::vector<std::string> before;
        for (auto& p : to.payloads()) {
            if (p != marker) before.push_back(p);
        }
        to.received.clear();
        return before;
    }

    // Runs one console line of `n`; true when it asked to quit.
    bool line(TestNode& n, std::string text) {
        auto outcome = run(n.console->handle_line(std::move(text)));
        return outcome == LineOutcome::quit;
    }

    // The owner of `name` as `n` resolves it. A node's routing table learns
    // of a new peer through Identify a moment after the connection, so an
    // early lookup may find nobody to ask: it is tried again until the time
    // limit.
    std::optional<p2p::PeerId> resolve(TestNode& n, const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto found = run(n.node->resolve(name, std::chrono::seconds(2)));
            if (found && *found) return *found;
            run_until([] { return false; }, std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Writes a file into the site of `n`.
    static void write_site_file(const TestNode& n, const std::string& path, std::string_view content) {
        const auto full = n.node->site_dir() / path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
    }

    asio::io_context io;

private:
    template <class T>
    struct Outcome {
        std::optional<T> value;
    };

    bool run_to_end(p2p::Task<void> task, std::chrono::milliseconds limit) {
        struct End {
            bool done = false;
            std::exception_ptr error;
        };
        auto end = std::make_shared<End>();
        asio::co_spawn(io, std::move(task), [end](std::exception_ptr e) {
            end->error = e;
            end->done = true;
        });
        const bool done = run_until([&] { return end->done; }, limit);
        EXPECT_TRUE(done) << "a task did not end in time";
        if (end->error) std::rethrow_exception(end->error);
        return done;
    }

    static p2p::Multiaddr loopback_address(const std::vector<p2p::Multiaddr>& addrs, const p2p::PeerId& peer) {
        for (const auto& a : addrs) {
            const std::string text = a.to_string();
            if (text.starts_with("/ip4/127.0.0.1/") || text.starts_with("/memory/")) return a.with_peer_id(peer);
        }
        ADD_FAILURE() << "no loopback or memory listen address";
        return {};
    }

    std::filesystem::path root_;
    int markers_ = 0;
    // Declared after io: destroyed before it.
    std::deque<std::unique_ptr<TestNode>> nodes_;
    std::deque<std::unique_ptr<BarePeer>> bares_;
};

// Two nodes, `a` connected to `b`, with what their consoles printed so far
// taken. Use as `Pair pair; auto& [net, a, b] = pair;`.
struct Pair {
    Network net;
    TestNode& a = net.add();
    TestNode& b = net.add();
    Pair() {
        net.connect(a, b);
        a.take_output();
        b.take_output();
    }
};

}  // namespace orvi::testing
