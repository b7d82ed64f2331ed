// mDNS discovery: the records we send and read, and real services on a
// private network. Multicast tests run in a network namespace of their own
// (unshare(CLONE_NEWNET) on a dedicated thread, with loopback brought up
// with multicast and a route for 224.0.0.0/4), so they never touch the
// machine's real interfaces and cannot meet other mDNS software.
#include "p2p/discovery/mdns/mdns.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/multicast.hpp>
#include <cstring>
#include <thread>

#include "p2p/swarm/swarm.hpp"
#include "p2p/testing/co_assert.hpp"
#include "p2p/testing/run.hpp"

namespace p2p::mdns {
namespace {

using namespace std::chrono_literals;
using testing::sleep_for;
using Udp = asio::ip::udp;

// A fresh Ed25519 key on each call, so every call gives a peer distinct from all others in the
// test; it also serves as "some other reader" of a response, so read_response's own-peer filter
// drops nothing.
PeerId random_peer() { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); }

// value() throws on a parse error, so a mistyped literal fails the test loudly instead of being
// skipped.
Multiaddr addr(std::string_view text) { return Multiaddr::parse(text).value(); }

// ------------------------------------------------------------------ records

TEST(MdnsRecords, ResponseCarriesEveryListenAddressForOthersOnly) {
    const PeerId us = random_peer();
    const std::vector<Multiaddr> addrs = {addr("/ip4/10.0.0.5/tcp/4001"), addr("/ip4/0.0.0.0/tcp/4001"),
                                          addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip6/::1/tcp/4002")};
    // The TTL of 360 s becomes the TTL of every record, checked on the PTR answer below and on the
    // pairs read back.
    auto packet = make_response("abcdefgh", us, addrs, 360s);
    ASSERT_TRUE(packet) << packet.error().chain();
    auto message = decode_message(*packet);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->is_response());
    // One answer, the PTR; the TXT records travel in the additional section.
    ASSERT_EQ(message->answers.size(), 1u);
    EXPECT_EQ(message->answers[0].type, rr_type::ptr);
    EXPECT_EQ(message->answers[0].name, "_p2p._udp.local");
    EXPECT_EQ(message->answers[0].target, "abcdefgh._p2p._udp.local");
    EXPECT_EQ(message->answers[0].ttl, 360u);
    ASSERT_EQ(message->additionals.size(), 3u);  // 0.0.0.0 is not an address anyone can dial
    // The first TXT record matches the first address, so make_response keeps the order of `addrs`.
    EXPECT_EQ(message->additionals[0].strings,
              std::vector<std::string>{"dnsaddr=/ip4/10.0.0.5/tcp/4001/p2p/" + us.to_base58()});

    // Read by another node: the three pairs, without /p2p/, with the TTL.
    auto found = read_response(*message, random_peer());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].entry.peer, us);
    EXPECT_EQ(found[0].entry.address, addrs[0]);
    EXPECT_EQ(found[2].entry.address, addrs[3]);
    EXPECT_EQ(found[0].ttl, 360u);
    // Read by ourselves: nothing.
    EXPECT_TRUE(read_response(*message, us).empty());
}

// 500 addresses cannot all fit in one 9,000-byte packet; make_response must cut the list rather
// than fail.
TEST(MdnsRecords, ResponseWithManyAddressesFitsOnePacket) {
    std::vector<Multiaddr> addrs;
    for (int i = 0; i < 500; ++i) {
        // The third octet is i / 250 and the fourth i % 250, so all 500 are distinct; for example
        // i = 251 gives 10.0.1.1.
        addrs.push_back(addr("/ip4/10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/tcp/4001"));
    }
    auto packet = make_response("abcdefgh", random_peer(), addrs, 360s);
    ASSERT_TRUE(packet);
    EXPECT_LE(packet->size(), kMaxPacketSize);
    // Limits raised to 1000 so that decoding checks the packet itself, not the bounds the service
    // reads with.
    auto message = decode_message(*packet, DecodeLimits{.max_records = 1000, .max_txt_strings = 1000});
    ASSERT_TRUE(message);
    // Bounds rather than an exact count: more than 50 shows the packet is filled, fewer than 500
    // shows the list was cut.
    EXPECT_GT(message->additionals.size(), 50u);
    EXPECT_LT(message->additionals.size(), 500u);
}

// Every unusable string sits in the same TXT record as one good string, so only the checks on each
// string can drop them.
TEST(MdnsRecords, ReadResponseSkipsWhatCannotBeUsed) {
    const PeerId peer = random_peer();
    const std::string id = peer.to_base58();
    const std::string name = "xyz._p2p._udp.local";
    const std::vector<std::string> unusable = {
        "dnsaddr=/ip4/10.0.0.1/tcp/4001",                  // no peer ID
        "dnsaddr=/ip4/10.0.0.1/udp/4001/quic-v1/p2p/" + id,  // not TCP
        "dnsaddr=/ip4/10.0.0.1/tcp/4001/ws/p2p/" + id,       // not plain TCP
        "dnsaddr=/ip4/0.0.0.0/tcp/4001/p2p/" + id,           // not dialable
        "dnsaddr=not a multiaddr",
        "dnsaddr=/ip4/10.0.0.1/tcp/4001/p2p/notapeerid",
        "/ip4/10.0.0.1/tcp/4001/p2p/" + id,  // no dnsaddr= key
        "DNSADDR=/ip4/10.0.0.1/tcp/4001/p2p/" + id,
        "",
    };
    DnsMessage m;
    m.flags = flag_response;
    DnsRecord txt;
    txt.name = name;
    txt.type = rr_type::txt;
    txt.ttl = 100;
    txt.strings = unusable;
    // The good string comes last, so finding it shows that the bad ones before it do not stop the
    // reading of the record.
    txt.strings.push_back("dnsaddr=/ip4/10.0.0.1/tcp/4001/p2p/" + id);
    m.answers.push_back(txt);
    // The same string under a name outside the service, or in the authority
    // section, does not count.
    DnsRecord elsewhere = txt;
    // A name under another service is ignored even with a good string.
    elsewhere.name = "xyz._other._udp.local";
    elsewhere.strings = {"dnsaddr=/ip4/10.0.0.2/tcp/4001/p2p/" + id};
    m.answers.push_back(elsewhere);
    // Same name and string as the good record, but the authority section is not read.
    DnsRecord authority = txt;
    authority.strings = {"dnsaddr=/ip4/10.0.0.3/tcp/4001/p2p/" + id};
    m.authorities.push_back(authority);
    DnsRecord bare_service = txt;
    // The service name alone lacks the <label>. prefix that read_response requires.
    bare_service.name = "_p2p._udp.local";
    bare_service.strings = {"dnsaddr=/ip4/10.0.0.4/tcp/4001/p2p/" + id};
    m.answers.push_back(bare_service);

    // Read as another peer, so the own-peer filter plays no part.
    auto found = read_response(m, random_peer());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].entry.peer, peer);
    EXPECT_EQ(found[0].entry.address, addr("/ip4/10.0.0.1/tcp/4001"));
    // read_response reports the record's TTL as it stands; capping is left to the service.
    EXPECT_EQ(found[0].ttl, 100u);
}

TEST(MdnsRecords, RecognisesQuestionsForPeers) {
    struct Case {
        DnsQuestion question;
        bool asks;
    };
    // The upper-case case shows that names match regardless of case; class 3 and type A show that
    // both must match too.
    const std::vector<Case> cases = {
        {{"_p2p._udp.local", rr_type::ptr, class_in, false}, true},
        {{"_P2P._UDP.LOCAL", rr_type::ptr, class_in, true}, true},
        {{"_p2p._udp.local", rr_type::any, class_any, false}, true},
        {{"me._p2p._udp.local", rr_type::txt, class_in, false}, true},
        {{"other._p2p._udp.local", rr_type::txt, class_in, false}, false},
        {{"_p2p._udp.local", rr_type::a, class_in, false}, false},
        {{"_p2p._udp.local", rr_type::ptr, 3, false}, false},
        {{"_http._tcp.local", rr_type::ptr, class_in, false}, false},
    };
    for (const auto& c : cases) {
        DnsMessage q;
        q.questions.push_back(c.question);
        // On failure the message names the failing case.
        EXPECT_EQ(asks_for_peers(q, "me"), c.asks) << c.question.name << " type " << c.question.type;
    }
    // make_query must round-trip through decode_message and be recognised as a question for peers.
    auto query = decode_message(make_query());
    ASSERT_TRUE(query);
    EXPECT_FALSE(query->is_response());
    EXPECT_TRUE(asks_for_peers(*query, "me"));
}

TEST(MdnsRecords, TakesPacketsOnlyFromTheLocalLink) {
    const std::vector<Subnet> subnets = {{0x0a4d0000, 0xffffff00},   // 10.77.0.0/24
                                         {0x7f000000, 0xff000000},   // 127.0.0.0/8
                                         {0xc0000201, 0xffffffff}};  // 192.0.2.1/32 (point-to-point)
    struct Case {
        const char* source;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"10.77.0.1", true},  {"10.77.0.254", true}, {"127.0.0.1", true}, {"192.0.2.1", true},
        {"10.77.1.1", false}, {"192.0.2.2", false},  {"8.8.8.8", false},  {"::1", false},
    };
    for (const auto& c : cases) {
        // "::1" is refused because only IPv4 subnets are checked.
        EXPECT_EQ(on_local_link(asio::ip::make_address(c.source), subnets), c.taken) << c.source;
    }
    EXPECT_FALSE(on_local_link(asio::ip::make_address("10.77.0.1"), {}));
}

TEST(MdnsRecords, PeerNamesAreRandomDnsLabels) {
    const std::string a = random_peer_name();
    const std::string b = random_peer_name();
    // Two draws of 32 characters from 36 symbols practically never collide, so equality would
    // point to a fixed name.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return std::islower(c) || std::isdigit(c); }));
}

// ------------------------------------------------------------------ private network

// Brings loopback up with multicast and routes 224.0.0.0/4 through it.
bool enable_loopback_multicast() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the flags first so that OR-ing in IFF_UP and IFF_MULTICAST keeps the others.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
    // Each later step runs only if all earlier ones succeeded; the descriptor is closed on every
    // path after the socket opens.
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(0xe0000000);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xf0000000);
    // RTF_UP without a gateway flag makes it a direct route out of rt_dev.
    route.rt_flags = RTF_UP;
    // rt_dev is a non-const char*, hence a writable array instead of a literal.
    char dev[] = "lo";
    route.rt_dev = dev;
    ok = ok && ::ioctl(fd, SIOCADDRT, &route) == 0;
    ::close(fd);
    return ok;
}

// `none` leaves the new namespace as created, loopback down and no routes, which the start-failure
// test relies on.
enum class Network { multicast, none };

// Runs `body` on a thread of its own inside a new network namespace; its
// sockets live there. False when this process may not create one.
bool in_private_network(Network network, const std::function<void()>& body) {
    // Becomes false only when unshare fails, which turns into a skip; a failure to enable
    // multicast records a test failure instead.
    bool allowed = true;
    // unshare moves only the calling thread into the new namespace, so the body runs on a thread
    // made for it; join() keeps the captured references alive.
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            allowed = false;
            return;
        }
        if (network == Network::multicast && !enable_loopback_multicast()) {
            ADD_FAILURE() << "cannot enable multicast on loopback in the namespace";
            return;
        }
        body();
    });
    t.join();
    return allowed;
}

// GTEST_SKIP returns from the test; the body has already run when the namespace could be created.
#define RUN_IN_PRIVATE_NETWORK(network, body)                                                     \
    if (!in_private_network(network, body)) {                                                     \
        GTEST_SKIP() << "no network namespace can be created here (needs CAP_SYS_ADMIN)";         \
    }

// A swarm listening on 0.0.0.0 with an mDNS service and what it reported.
struct Node {
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<Mdns> mdns;
    // Appended in event order, so duplicate reports would show up as repeated entries.
    std::vector<PeerAddress> found;
    std::vector<PeerAddress> gone;

    bool found_all(const Node& other) const { return contains_all(found, other); }
    bool lost_all(const Node& other) const { return contains_all(gone, other); }

    // True when every current listen address of `other` appears paired with its peer; vacuously
    // true if it has none.
    static bool contains_all(const std::vector<PeerAddress>& list, const Node& other) {
        for (const auto& a : other.swarm->listen_addrs()) {
            if (std::find(list.begin(), list.end(), PeerAddress{other.swarm->local_peer(), a}) == list.end()) {
                return false;
            }
        }
        return true;
    }
};

// `listen` false builds a node whose service starts before any listen address exists.
Task<std::unique_ptr<Node>> make_node(Executor ex, Config config = {}, bool listen = true) {
    auto node = std::make_unique<Node>();
    node->swarm = std::make_shared<Swarm>(asio::make_strand(ex), ex, Ed25519Keypair::generate());
    if (listen) {
        auto listening = co_await node->swarm->listen(addr("/ip4/0.0.0.0/tcp/0"));
        EXPECT_TRUE(listening);
    }
    node->mdns = Mdns::for_swarm(node->swarm, config);
    // The observer lives in the service the node owns, and the node sits behind unique_ptr, so
    // this address stays valid while the node does.
    Node* raw = node.get();
    node->mdns->add_observer([raw](const Event& ev) {
        if (const auto* d = std::get_if<Discovered>(&ev)) {
            raw->found.insert(raw->found.end(), d->peers.begin(), d->peers.end());
        } else if (const auto* e = std::get_if<Expired>(&ev)) {
            raw->gone.insert(raw->gone.end(), e->peers.begin(), e->peers.end());
        }
    });
    co_return node;
}

// Waits (generously: the machine may be loaded) until `condition` holds.
Task<bool> wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked at least once; the deadline only ends the wait after a failed
    // check, polling every 20 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await sleep_for(20ms);
    }
    co_return true;
}

// A plain socket on the mDNS port, for sending crafted packets and reading
// what the services send.
struct RawSocket {
    Udp::socket socket;
    Udp::endpoint group{asio::ip::make_address_v4("224.0.0.251"), kPort};

    // Port 0 binds an ephemeral port; the default shares 5353 with the services in the namespace
    // through the reuse options.
    RawSocket(Executor ex, std::uint16_t port = kPort) : socket(ex) {
        socket.open(Udp::v4());
        socket.set_option(Udp::socket::reuse_address(true));
        socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
        socket.bind(Udp::endpoint(asio::ip::address_v4::any(), port));
        socket.set_option(asio::ip::multicast::join_group(group.address()));
        socket.set_option(asio::ip::multicast::enable_loopback(true));
        // Named, so that the packets carry 127.0.0.1 as their source (the
        // route alone would leave loopback's host-scope address unchosen).
        socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4("127.0.0.1")));
        // Non-blocking so that a read never stalls the single-threaded executor; an empty queue
        // reports an error code instead.
        socket.non_blocking(true);
    }

    void send(BytesView packet) { socket.send_to(asio::buffer(packet.data(), packet.size()), group); }

    // Reads until the first error, normally would_block on an empty queue, discarding what arrived
    // earlier.
    void drain() {
        Bytes buffer(kMaxPacketSize);
        Udp::endpoint from;
        boost::system::error_code ec;
        while (!ec) socket.receive_from(asio::buffer(buffer), from, 0, ec);
    }

    // The next response naming `peer`, within `limit`.
    Task<std::optional<DnsMessage>> response_from(const PeerId& peer, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Bytes buffer(kMaxPacketSize);
        Udp::endpoint from;
        while (std::chrono::steady_clock::now() < deadline) {
            boost::system::error_code ec;
            // An error here usually means nothing is queued; sleep and retry until the deadline.
            const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec) {
                co_await sleep_for(10ms);
                continue;
            }
            auto message = decode_message(BytesView(buffer).first(n));
            // Skips questions (our own loop back too) and undecodable packets.
            if (!message || !message->is_response()) continue;
            // Read as a random peer so that the sought peer's own pairs are never filtered out.
            for (const auto& f : read_response(*message, random_peer())) {
                if (f.entry.peer == peer) co_return std::move(*message);
            }
        }
        co_return std::nullopt;
    }
};

TEST(Mdns, TwoNodesDiscoverEachOtherAndHearTheGoodbye) {
    RUN_IN_PRIVATE_NETWORK(Network::multicast, [] {
        const bool finished = testing::run_task([](Executor ex) -> Task<void> {
            auto a = co_await make_node(ex);
            auto b = co_await make_node(ex);
            CO_ASSERT_TRUE(a->mdns->start());
            CO_ASSERT_TRUE(b->mdns->start());

            // Each node must have every listen address of the other.
            std::function<bool()> both_found = [&] { return a->found_all(*b) && b->found_all(*a); };
            const bool found = co_await wait_until(both_found);
            EXPECT_TRUE(found);
            for (const auto& p : a->found) EXPECT_NE(p.peer, a->swarm->local_peer());
            // Each pair is reported once, though answers repeat.
            EXPECT_EQ(a->found.size(), b->swarm->listen_addrs().size());
            EXPECT_TRUE(a->gone.empty());

            // b's goodbye carries TTL 0, which makes a expire b's pairs at once rather than after
            // 360 s.
            b->mdns->stop();
            std::function<bool()> gone = [&] { return a->lost_all(*b); };
            const bool lost = co_await wait_until(gone);
            EXPECT_TRUE(lost);
            // The expired pairs are also removed from the table, not only reported.
            EXPECT_TRUE(a->mdns->discovered().empty());
            a->mdns->stop();
        });
        EXPECT_TRUE(finished);
    });
}

TEST(Mdns, AnnouncesListenAddressesThatAppearAfterItStarted) {
    RUN_IN_PRIVATE_NETWORK(Network::multicast, [] {
        const bool finished = testing::run_task([](Executor ex) -> Task<void> {
            // a starts with no listen addresses.
            auto a = co_await make_node(ex, {}, false);
            auto b = co_await make_node(ex);
            CO_ASSERT_TRUE(a->mdns->start());
            CO_ASSERT_TRUE(b->mdns->start());
            // Both questions have been answered (a's answers without addresses)
            // before a listens; only the new announcement can tell b.
            co_await sleep_for(300ms);
            // 300 ms is past the 250 ms unasked answer, so b has heard a's empty answer and found
            // nothing.
            EXPECT_TRUE(b->found.empty());
            // The new listen address reaches for_swarm's service, whose announcement alone can
            // tell b.
            auto listening = co_await a->swarm->listen(addr("/ip4/0.0.0.0/tcp/0"));
            CO_ASSERT_TRUE(listening);
            std::function<bool()> found = [&] { return b->found_all(*a); };
            const bool announced = co_await wait_until(found);
            EXPECT_TRUE(announced);
            a->mdns->stop();
            b->mdns->stop();
        });
        EXPECT_TRUE(finished);
    });
}

TEST(Mdns, AnswersQuestionsWithItsListenAddresses) {
    RUN_IN_PRIVATE_NETWORK(Network::multicast, [] {
        const bool finished = testing::run_task([](Executor ex) -> Task<void> {
            // Opened before the node starts, so it is in the group when the first answer goes out.
            RawSocket raw(ex);
            auto a = co_await make_node(ex);
            CO_ASSERT_TRUE(a->mdns->start());
            const PeerId peer = a->swarm->local_peer();
            // The answer it sends unasked when it starts.
            auto first = co_await raw.response_from(peer, 10s);
            EXPECT_TRUE(first.has_value());

            // Past the one-second spacing of answers, a question is answered.
            co_await sleep_for(1500ms);
            // Drops the question's queued loop-backs and older answers, so the next response read
            // answers this question.
            raw.drain();
            raw.send(make_query());
            auto answer = co_await raw.response_from(peer, 10s);
            CO_ASSERT_TRUE(answer.has_value());
            std::vector<Multiaddr> announced;
            for (const auto& f : read_response(*answer, random_peer())) {
                // 360 is Config's default ttl.
                EXPECT_EQ(f.ttl, 360u);
                announced.push_back(f.entry.address);
            }
            // Equal in order: the answer lists the addresses as the swarm's listen_addrs() does.
            EXPECT_EQ(announced, a->swarm->listen_addrs());
            CO_ASSERT_TRUE(answer->answers.size() == 1u);
            EXPECT_EQ(answer->answers[0].target, a->mdns->peer_name() + "._p2p._udp.local");

            // A storm of questions gets at most one answer a second, and the
            // questions within the second are still answered when it is up.
            for (int i = 0; i < 50; ++i) raw.send(make_query());
            const auto storm = std::chrono::steady_clock::now();
            int answers = 0;
            while (std::chrono::steady_clock::now() - storm < 2500ms) {
                auto more = co_await raw.response_from(peer, 200ms);
                if (more) ++answers;
            }
            EXPECT_GE(answers, 1);
            // At one answer a second, 2.5 s allows about three; four leaves slack for reads that
            // overrun the window.
            EXPECT_LE(answers, 4);
            a->mdns->stop();
        });
        EXPECT_TRUE(finished);
    });
}

TEST(Mdns, EntriesExpireWhenTheirTtlPassesWithoutRefresh) {
    RUN_IN_PRIVATE_NETWORK(Network::multicast, [] {
        const bool finished = testing::run_task([](Executor ex) -> Task<void> {
            RawSocket raw(ex);
            auto a = co_await make_node(ex);
            CO_ASSERT_TRUE(a->mdns->start());
            const PeerId short_lived = random_peer();
            const PeerId long_lived = random_peer();
            const Multiaddr where = addr("/ip4/10.9.8.7/tcp/4001");
            raw.send(make_response("shortlived", short_lived, {where}, 1s).value());
            raw.send(make_response("longlived", long_lived, {where}, 600s).value());

            std::function<bool()> found = [&] { return a->found.size() == 2; };
            const bool both = co_await wait_until(found);
            EXPECT_TRUE(both);
            std::function<bool()> expired = [&] { return !a->gone.empty(); };
            const bool gone = co_await wait_until(expired);
            CO_ASSERT_TRUE(gone);
            // Only the 1 s pair expires; the 600 s one outlives the wait.
            EXPECT_EQ(a->gone, (std::vector<PeerAddress>{{short_lived, where}}));
            EXPECT_EQ(a->mdns->discovered(), (std::vector<PeerAddress>{{long_lived, where}}));
            a->mdns->stop();
        });
        EXPECT_TRUE(finished);
    });
}

// Packets a hostile or broken sender might multicast (built at namespace
// scope: braced lists of non-trivial things do not belong in coroutines).
std::vector<Bytes> bogus_packets() {
    std::vector<Bytes> out;
    const Bytes valid = make_response("bogus", random_peer(), {addr("/ip4/10.1.1.1/tcp/1")}, 360s).value();
    // Truncations of a valid answer at every seventh length, starting with the empty packet.
    for (std::size_t n = 0; n < valid.size(); n += 7) out.emplace_back(valid.begin(), valid.begin() + n);
    out.push_back(from_hex("0000 8400 0000 0001 0000 0000 c00c 0010 0001 00000078 0000").value());  // self loop
    out.push_back(from_hex("0000 8400 0000 0001 0000 0000 0161 c00c 0010 0001 00000078 0000").value());
    out.push_back(from_hex("0000 8400 ffff ffff ffff ffff").value());  // huge counts
    out.push_back(from_hex("0000 8400 0000 00c8 0000 0000 00").value());
    Bytes garbage(kMaxPacketSize);
    // A fixed pattern of the largest size, so that a failure repeats exactly.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 131 + 7);
    out.push_back(garbage);
    return out;
}

TEST(Mdns, SurvivesBogusPacketsAndBoundsWhatItKeeps) {
    RUN_IN_PRIVATE_NETWORK(Network::multicast, [] {
        const bool finished = testing::run_task([](Executor ex) -> Task<void> {
            RawSocket raw(ex);
            Config config;
            // Small caps so that the flood below reaches them quickly.
            config.max_discovered = 50;
            config.max_addresses_per_peer = 2;
            auto a = co_await make_node(ex, config);
            CO_ASSERT_TRUE(a->mdns->start());

            // All bogus packets go out before `first`; finding `first` as the very first pair
            // shows that none of them yielded a pair and the service still reads.
            for (const auto& p : bogus_packets()) raw.send(p);
            // An answer from a port other than 5353 is not taken.
            RawSocket other_port(ex, 0);
            const PeerId ignored = random_peer();
            other_port.send(make_response("ignored", ignored, {addr("/ip4/10.2.2.2/tcp/1")}, 360s).value());
            const PeerId first = random_peer();
            raw.send(make_response("first", first, {addr("/ip4/10.2.2.3/tcp/1")}, 360s).value());
            std::function<bool()> got_first = [&] { return !a->found.empty(); };
            const bool alive = co_await wait_until(got_first);
            CO_ASSERT_TRUE(alive);
            EXPECT_EQ(a->found.front().peer, first);

            // A flood of peers, each with more addresses than one may keep.
            std::vector<PeerId> flood;
            // 100 peers with three addresses each offer 300 pairs; two per peer allows 200, and
            // the table stops at 50, one of them `first`.
            for (int i = 0; i < 100; ++i) {
                flood.push_back(random_peer());
                const std::vector<Multiaddr> three = {addr("/ip4/10.3.0.1/tcp/1"), addr("/ip4/10.3.0.2/tcp/1"),
                                                      addr("/ip4/10.3.0.3/tcp/1")};
                raw.send(make_response("flood" + std::to_string(i), flood.back(), three, 360s).value());
                // A pause every tenth packet.
                if (i % 10 == 9) co_await sleep_for(5ms);  // keep the socket buffer from overflowing
            }
            std::function<bool()> full = [&] { return a->mdns->discovered().size() == 50; };
            const bool capped = co_await wait_until(full);
            EXPECT_TRUE(capped);
            // A further 300 ms shows that nothing is added past the cap.
            co_await sleep_for(300ms);
            const auto kept = a->mdns->discovered();
            EXPECT_EQ(kept.size(), 50u);
            for (const auto& p : kept) {
                EXPECT_NE(p.peer, ignored);
                EXPECT_LE(std::count_if(kept.begin(), kept.end(), [&](const auto& q) { return q.peer == p.peer; }), 2);
            }

            // A goodbye frees room, and the next peer is taken again.
            raw.send(make_response("first", first, {addr("/ip4/10.2.2.3/tcp/1")}, 0s).value());
            const PeerId late = random_peer();
            raw.send(make_response("late", late, {addr("/ip4/10.4.4.4/tcp/1")}, 360s).value());
            // `found` only grows, so `late` at its end means it was the last pair taken.
            std::function<bool()> got_late = [&] { return a->found.back().peer == late; };
            const bool taken = co_await wait_until(got_late);
            EXPECT_TRUE(taken);
            a->mdns->stop();
        });
        EXPECT_TRUE(finished);
    });
}

TEST(Mdns, StartFailsWithoutAMulticastNetwork) {
    // Loopback stays down with no multicast route, so joining the group fails and start() reports
    // it.
    RUN_IN_PRIVATE_NETWORK(Network::none, [] {
        asio::io_context io;
        auto service = std::make_shared<Mdns>(io.get_executor(), random_peer(), [] { return std::vector<Multiaddr>{}; });
        auto started = service->start();
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().chain().find("cannot join the mDNS group"), std::string::npos)
            << started.error().chain();
    });
    // start() refuses enable_ipv6, so this part runs outside any private network.
    asio::io_context io;
    Config ipv6;
    ipv6.enable_ipv6 = true;
    auto service = std::make_shared<Mdns>(io.get_executor(), random_peer(), [] { return std::vector<Multiaddr>{}; }, ipv6);
    EXPECT_FALSE(service->start());
}

}  // namespace
}  // namespace p2p::mdns
