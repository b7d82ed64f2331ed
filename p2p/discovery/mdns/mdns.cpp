/*
 * Runs mDNS peer discovery over IPv4 multicast. It asks for the service name on a timer and
 * answers matching questions with a PTR record plus one TXT record per listen address. It turns
 * TXT records in others' responses into peer addresses that expire. start() opens a shared UDP
 * socket, joins the group per interface, spawns a coroutine receive loop and arms the timers.
 * Timers and the loop run on one strand and reach the service through weak or shared pointers.
 * Packets are filtered by source port and local subnet before decoding. stop() multicasts a
 * zero-TTL goodbye before closing.
 */
#include "p2p/discovery/mdns/mdns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/multicast.hpp>
#include <cstring>

#include "p2p/swarm/swarm.hpp"

namespace p2p::mdns {

namespace {

constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
// Pause after a receive error other than cancellation, so that a socket in a
// persistent error state cannot spin the strand.
constexpr auto kReceiveErrorPause = std::chrono::milliseconds(100);
// The least time between two readings of the interfaces prompted by packets
// from sources off the local link.
constexpr auto kSubnetRereadInterval = std::chrono::seconds(10);
// How long start() waits for its own question to come back before it
// announces itself unasked.
constexpr auto kAnnounceFallback = std::chrono::milliseconds(250);

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Puts the peer's label in front of the service name; e.g. "abc" gives "abc." followed by
// kServiceName. Used as our TXT owner name and to match TXT questions for us.
std::string full_name_of(std::string_view peer_name) {
    return std::string(peer_name) + "." + std::string(kServiceName);
}

// True only for at least one character, then a dot, then kServiceName matched without case; the
// bare service name fails the size check.
bool ends_with_service(std::string_view name) {
    const std::size_t n = kServiceName.size();
    return name.size() > n + 1 && name[name.size() - n - 1] == '.' &&
           names_equal(name.substr(name.size() - n), kServiceName);
}

bool is_unspecified(const Multiaddr& a) {
    const auto target = a.tcp_target();
    return target && (target->host == "0.0.0.0" || target->host == "::");
}

// The IPv4 interfaces that are up and support multicast, by name, each with
// its first IPv4 address (the group is joined once per interface).
std::map<std::string, asio::ip::address_v4> multicast_interfaces() {
    std::map<std::string, asio::ip::address_v4> out;
    ifaddrs* list = nullptr;
    // If the list cannot be read the result is empty, which start() treats as having no multicast
    // interface.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        // emplace keeps the first IPv4 address met for each interface name; later ones for the
        // same name are dropped.
        out.emplace(i->ifa_name, asio::ip::address_v4(b));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

std::vector<Subnet> local_subnets() {
    std::vector<Subnet> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0) continue;
        const auto* addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        const std::uint32_t m = ntohl(mask->sin_addr.s_addr);
        out.push_back(Subnet{ntohl(addr->sin_addr.s_addr) & m, m});
        // The far end of a point-to-point link is on the link too.
        if ((i->ifa_flags & IFF_POINTOPOINT) != 0 && i->ifa_dstaddr && i->ifa_dstaddr->sa_family == AF_INET) {
            const auto* peer = reinterpret_cast<const sockaddr_in*>(i->ifa_dstaddr);
            // An all-ones mask makes this entry match the peer's single address.
            out.push_back(Subnet{ntohl(peer->sin_addr.s_addr), 0xffffffffu});
        }
    }
    ::freeifaddrs(list);
    return out;
}

bool on_local_link(const asio::ip::address& source, const std::vector<Subnet>& subnets) {
    // Only IPv4 subnets are gathered, so an IPv6 source never counts as local.
    if (!source.is_v4()) return false;
    const auto v4 = source.to_v4();
    return std::any_of(subnets.begin(), subnets.end(), [&](const Subnet& s) { return s.contains(v4); });
}

// ------------------------------------------------------------------ records

std::string random_peer_name() {
    // sodium_init must run before randombytes_uniform. The function-local static runs it once per
    // process.
    static const bool sodium_ready = sodium_init() >= 0;
    (void)sodium_ready;
    constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name(32, 'a');
    // randombytes_uniform gives an unbiased index in [0, 36), so the name is 32 lowercase letters
    // and digits.
    for (char& c : name) c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    return name;
}

Bytes make_query() {
    DnsMessage m;
    m.questions.push_back(DnsQuestion{std::string(kServiceName), rr_type::ptr, class_in, false});
    // value() relies on this fixed one-question message always encoding.
    return std::move(encode_message(m)).value();
}

base::Result<Bytes> make_response(std::string_view peer_name, const PeerId& local,
                                  const std::vector<Multiaddr>& addrs, std::chrono::seconds ttl) {
    const std::string full = full_name_of(peer_name);
    // Clamped to 0..2^31-1 because TTLs with the top bit set are read as 0. A negative TTL becomes
    // 0 and a huge one 2147483647.
    const auto ttl_seconds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ttl.count(), 0, 0x7fffffff));
    DnsMessage m;
    m.flags = flag_response | flag_authoritative;
    DnsRecord ptr;
    ptr.name = std::string(kServiceName);
    ptr.type = rr_type::ptr;
    ptr.ttl = ttl_seconds;
    ptr.target = full;
    m.answers.push_back(std::move(ptr));
    for (const auto& a : addrs) {
        if (a.empty() || is_unspecified(a)) continue;
        // Any peer ID on the address is replaced with ours, so each string is dnsaddr= followed by
        // an address ending in our peer ID.
        std::string text = std::string(kDnsaddrPrefix) + a.without_peer_id().with_peer_id(local).to_string();
        if (text.size() > 255) continue;  // does not fit a TXT string
        DnsRecord txt;
        txt.name = full;
        txt.type = rr_type::txt;
        txt.cache_flush = true;
        txt.ttl = ttl_seconds;
        txt.strings.push_back(std::move(text));
        m.additionals.push_back(std::move(txt));
    }
    auto bytes = encode_message(m);
    // An encoding error is returned as is, and so is a packet already within kMaxPacketSize.
    if (!bytes || bytes->size() <= kMaxPacketSize) return bytes;
    // Too many addresses for one packet: keep the longest prefix that fits.
    std::vector<DnsRecord> all = std::move(m.additionals);
    std::size_t fits = 0, too_many = all.size();
    // Binary search on how many TXT records to keep. fits is a count taken to fit (starting at 0)
    // and too_many a count known not to. With 10 records it tries 5, then 7 or 2, and stops when
    // the two differ by one.
    while (too_many - fits > 1) {
        const std::size_t mid = fits + (too_many - fits) / 2;
        m.additionals.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid));
        auto trial = encode_message(m);
        if (!trial) return trial;
        if (trial->size() <= kMaxPacketSize) {
            fits = mid;
        } else {
            too_many = mid;
        }
    }
    m.additionals.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(fits));
    return encode_message(m);
}

bool asks_for_peers(const DnsMessage& query, std::string_view peer_name) {
    const std::string full = full_name_of(peer_name);
    for (const auto& q : query.questions) {
        // Accepts IN or ANY class. It matches PTR or ANY questions for the service name, and TXT
        // or ANY questions for our own full name only.
        if (q.klass != class_in && q.klass != class_any) continue;
        const bool ptr = q.type == rr_type::ptr || q.type == rr_type::any;
        const bool txt = q.type == rr_type::txt || q.type == rr_type::any;
        if ((ptr && names_equal(q.name, kServiceName)) || (txt && names_equal(q.name, full))) return true;
    }
    return false;
}

// Walks answers, then additionals. It keeps each TXT string that sits under a service-suffixed
// name and parses as a multiaddr with a foreign peer ID and a TCP target. Each address carries its
// record's TTL. Unusable strings are skipped silently.
std::vector<FoundAddress> read_response(const DnsMessage& response, const PeerId& local) {
    std::vector<FoundAddress> out;
    for (const auto* section : {&response.answers, &response.additionals}) {
        for (const auto& rec : *section) {
            if (rec.type != rr_type::txt || !ends_with_service(rec.name)) continue;
            for (const auto& s : rec.strings) {
                if (!s.starts_with(kDnsaddrPrefix)) continue;
                auto addr = Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
                if (!addr) continue;
                auto peer = addr->peer_id();
                if (!peer || *peer == local) continue;
                Multiaddr bare = addr->without_peer_id();
                // Only what our TCP transport can dial is of use.
                if (!bare.tcp_target() || is_unspecified(bare)) continue;
                out.push_back(FoundAddress{PeerAddress{std::move(*peer), std::move(bare)}, rec.ttl});
            }
        }
    }
    return out;
}

// ------------------------------------------------------------------ service

Mdns::Mdns(Executor strand, PeerId local_peer, AddressSource addresses, Config config)
    : strand_(std::move(strand)),
      local_peer_(std::move(local_peer)),
      addresses_(std::move(addresses)),
      config_(config),
      peer_name_(random_peer_name()),
      full_name_(full_name_of(peer_name_)),
      log_(base::log::get("p2p::mdns")),
      query_timer_(strand_),
      answer_timer_(strand_),
      announce_timer_(strand_),
      expiry_timer_(strand_) {}

Mdns::~Mdns() {
    if (socket_) {
        boost::system::error_code ec;
        socket_->close(ec);
    }
}

std::shared_ptr<Mdns> Mdns::for_swarm(const std::shared_ptr<Swarm>& swarm, Config config) {
    std::weak_ptr<Swarm> weak = swarm;
    AddressSource source = [weak]() -> std::vector<Multiaddr> {
        // The weak capture keeps the service from holding the swarm alive; once the swarm is gone,
        // no addresses are announced.
        if (auto s = weak.lock()) return *s->listen_addrs_snapshot();
        return {};
    };
    auto service = std::make_shared<Mdns>(swarm->strand(), swarm->local_peer(), std::move(source), config);
    std::weak_ptr<Mdns> weak_service = service;
    // Each new listen address calls announce(); the weak pointer makes this a no-op after the
    // service is destroyed.
    swarm->add_observer([weak_service](const SwarmEvent& ev) {
        if (!std::holds_alternative<swarm_event::NewListenAddr>(ev)) return;
        if (auto s = weak_service.lock()) s->announce();
    });
    return service;
}

base::Result<void> Mdns::start() {
    // A second start() while running does nothing.
    if (running_) return {};
    if (config_.enable_ipv6) return base::Error("mDNS over IPv6 is not supported");
    namespace multicast = asio::ip::multicast;
    const auto group = asio::ip::make_address_v4(std::string(kMulticastGroup));
    socket_ = std::make_unique<Udp::socket>(strand_);
    interfaces_.clear();
    default_interface_ = false;
    boost::system::error_code ec;
    socket_->open(Udp::v4(), ec);
    if (ec) return io_error(ec).context("cannot open the mDNS socket");
    // SO_REUSEADDR and SO_REUSEPORT let other responders on the host bind the same port; either
    // failing aborts start().
    socket_->set_option(Udp::socket::reuse_address(true), ec);
    if (!ec) socket_->set_option(ReusePort(true), ec);
    if (ec) return io_error(ec).context("cannot share the mDNS port");
    socket_->bind(Udp::endpoint(asio::ip::address_v4::any(), config_.port), ec);
    if (ec) return io_error(ec).context("cannot bind the mDNS socket to UDP port " + std::to_string(config_.port));
    // Loopback lets our own question return and be answered, which the fallback logic below
    // depends on.
    socket_->set_option(multicast::enable_loopback(true), ec);
    // RFC 6762 11: mDNS packets are sent with IP TTL 255.
    if (!ec) socket_->set_option(multicast::hops(255), ec);
    if (ec) return io_error(ec).context("cannot set the mDNS multicast options");

    // Besides joining the group, this reads the subnets, so handle_packet has a list from the
    // first packet.
    refresh_interfaces();
    if (interfaces_.empty()) {
        // No interface says it does multicast: let the routing table choose.
        socket_->set_option(multicast::join_group(group), ec);
        if (ec) {
            boost::system::error_code ignored;
            socket_->close(ignored);
            return io_error(ec).context("cannot join the mDNS group " + std::string(kMulticastGroup));
        }
        default_interface_ = true;
    }
    running_ = true;
    log_->debug("mDNS started as {} on {} interface(s)", peer_name_,
                default_interface_ ? std::size_t{1} : interfaces_.size());

    // The coroutine holds a shared_ptr for its whole run, so the service outlives the loop, which
    // ends once running_ is false or the socket closes.
    auto self = shared_from_this();
    auto loop = [self]() -> Task<void> { co_await self->receive_loop(); };
    asio::co_spawn(strand_, std::move(loop), asio::detached);
    started_at_ = Clock::now();
    send_query();
    // Our own question comes back through multicast loopback and is answered
    // like any other, which tells the peers already running about us at
    // once. Answering unasked here as well would spend the one answer a
    // second allows and hold back the answer to the next newcomer; the
    // unasked answer is only the fallback for a network that does not loop
    // our packets back.
    announce_timer_.expires_after(kAnnounceFallback);
    std::weak_ptr<Mdns> weak = weak_from_this();
    announce_timer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || !self->running_) return;
        // Answers unasked only if nothing was answered since start and no answer is pending, i.e.
        // our question did not come back in time.
        if (self->last_answer_ < self->started_at_ && !self->answer_pending_) self->send_answer(self->config_.ttl);
    });
    schedule_query();
    return {};
}

void Mdns::stop() {
    if (!running_) return;
    // The zero-TTL answer is the goodbye; it must go out before the socket is closed below.
    send_answer(std::chrono::seconds(0));
    running_ = false;
    query_timer_.cancel();
    answer_timer_.cancel();
    announce_timer_.cancel();
    expiry_timer_.cancel();
    // Reset so that answer_soon can schedule again after a later start().
    answer_pending_ = false;
    boost::system::error_code ec;
    socket_->close(ec);
    log_->debug("mDNS stopped");
}

std::vector<PeerAddress> Mdns::discovered() const {
    std::vector<PeerAddress> out;
    out.reserve(entries_.size());
    // Copies out the entries without their expiry times.
    for (const auto& [entry, expiry] : entries_) out.push_back(entry);
    return out;
}

// Rereads subnets, then compares multicast interfaces by name. Interfaces that are gone are
// dropped from interfaces_ without leaving the group, kept ones get their address updated, and new
// ones are added only if the join succeeds or the socket is already a member.
void Mdns::refresh_interfaces() {
    if (!socket_ || !socket_->is_open()) return;
    const auto group = asio::ip::make_address_v4(std::string(kMulticastGroup));
    subnets_ = local_subnets();
    subnets_read_ = Clock::now();
    auto found = multicast_interfaces();
    for (auto it = interfaces_.begin(); it != interfaces_.end();) {
        if (found.count(it->first) == 0) {
            it = interfaces_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [name, addr] : found) {
        if (interfaces_.count(name) != 0) {
            interfaces_[name] = addr;
            continue;
        }
        boost::system::error_code ec;
        socket_->set_option(asio::ip::multicast::join_group(group, addr), ec);
        // "Address in use": this socket is already a member there.
        if (ec && ec != asio::error::address_in_use) {
            log_->debug("mDNS: cannot join the group on {} ({}): {}", name, addr.to_string(), ec.message());
            continue;
        }
        interfaces_.emplace(name, addr);
    }
}

Task<void> Mdns::receive_loop() {
    auto self = shared_from_this();
    Bytes buffer(kMaxPacketSize);
    Udp::endpoint from;
    // stop() closes the socket, so a pending receive ends with operation_aborted, and running_ is
    // checked after every wait.
    while (running_ && socket_ && socket_->is_open()) {
        auto [ec, n] = co_await socket_->async_receive_from(asio::buffer(buffer), from, use_tuple);
        if (!running_ || ec == asio::error::operation_aborted) break;
        if (ec) {
            log_->debug("mDNS receive failed: {}", ec.message());
            // Local timer on the strand; the loop resumes after the pause.
            asio::steady_timer pause(strand_, kReceiveErrorPause);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        handle_packet(BytesView(buffer).first(n), from);
    }
}

void Mdns::handle_packet(BytesView packet, const Udp::endpoint& from) {
    // RFC 6762 6 and 6.7: answers must come from port 5353; questions from
    // other ports are one-shot legacy queries expecting a unicast reply,
    // which peer discovery does not need.
    if (from.port() != config_.port) return;
    // An off-link source causes at most one subnet reread per kSubnetRereadInterval. A packet 2 s
    // after the last read is dropped unread; one 10 s later triggers a reread and is kept if the
    // new subnets contain its source.
    if (!on_local_link(from.address(), subnets_)) {
        // Interfaces may have changed since they were last read; read them
        // again, but not for every packet of an off-link flood.
        const auto now = Clock::now();
        if (now - subnets_read_ < kSubnetRereadInterval) return;
        subnets_ = local_subnets();
        subnets_read_ = now;
        if (!on_local_link(from.address(), subnets_)) return;
    }
    auto message = decode_message(packet);
    if (!message) {
        log_->trace("mDNS: ignoring a malformed packet from {}: {}", from.address().to_string(),
                    message.error().message());
        return;
    }
    // Responses feed discovery; questions may schedule our answer.
    if (message->is_response()) {
        handle_response(*message);
    } else {
        handle_query(*message);
    }
}

void Mdns::handle_query(const DnsMessage& query) {
    if (!asks_for_peers(query, peer_name_)) return;
    // Known-answer suppression (RFC 6762 7.1): the asker already holds our
    // PTR record with at least half its lifetime left.
    for (const auto& known : query.answers) {
        if (known.type == rr_type::ptr && names_equal(known.name, kServiceName) &&
            names_equal(known.target, full_name_) &&
            std::chrono::seconds(known.ttl) * 2 >= config_.ttl) {
            return;
        }
    }
    answer_soon();
}

void Mdns::handle_response(const DnsMessage& response) {
    // A TTL of 0 removes an entry and a known entry gets a new expiry. A new entry is added only
    // under max_discovered overall and max_addresses_per_peer for its peer. per_peer_ must equal
    // the number of entries_ per peer.
    const auto found = read_response(response, local_peer_);
    if (found.empty()) return;
    const auto now = Clock::now();
    Discovered discovered;
    Expired expired;
    for (const auto& f : found) {
        auto it = entries_.find(f.entry);
        if (f.ttl == 0) {
            // A goodbye (RFC 6762 10.1).
            if (it != entries_.end()) {
                entries_.erase(it);
                if (auto c = per_peer_.find(f.entry.peer); c != per_peer_.end() && --c->second == 0) {
                    per_peer_.erase(c);
                }
                expired.peers.push_back(f.entry);
            }
            continue;
        }
        // A long remote TTL cannot keep an entry past max_remote_ttl.
        const auto lifetime = std::min(std::chrono::seconds(f.ttl), config_.max_remote_ttl);
        const auto expiry = now + lifetime;
        if (it != entries_.end()) {
            it->second = expiry;
            continue;
        }
        if (entries_.size() >= config_.max_discovered) continue;
        // operator[] creates a zero count for a new peer even when it is then refused, which the
        // erase_if below cleans up.
        auto& count = per_peer_[f.entry.peer];
        if (count >= config_.max_addresses_per_peer) continue;
        ++count;
        entries_.emplace(f.entry, expiry);
        discovered.peers.push_back(f.entry);
    }
    // Peers refused by the limits above left a zero count behind.
    std::erase_if(per_peer_, [](const auto& kv) { return kv.second == 0; });
    // Rearms the expiry timer only if the earliest expiry changed.
    schedule_expiry();
    for (const auto& p : discovered.peers) {
        log_->debug("mDNS discovered {} at {}", p.peer.to_base58(), p.address.to_string());
    }
    // Discovered is emitted before Expired when one packet yields both.
    if (!discovered.peers.empty()) emit(discovered);
    if (!expired.peers.empty()) emit(expired);
}

void Mdns::send_query() {
    multicast(make_query());
}

void Mdns::send_answer(std::chrono::seconds ttl) {
    // Without an address source, the answer carries only the PTR record.
    auto packet = make_response(peer_name_, local_peer_, addresses_ ? addresses_() : std::vector<Multiaddr>{}, ttl);
    if (!packet) {
        log_->warn("mDNS: cannot build our answer: {}", packet.error().message());
        return;
    }
    multicast(*packet);
    // Set whenever a packet was built and handed to multicast, whether or not the sends succeeded.
    last_answer_ = Clock::now();
}

// Limits answers to one per min_answer_interval. If enough time has passed since last_answer_ it
// answers now. Otherwise it arms answer_timer_ for the earliest allowed moment, and
// answer_pending_ folds further questions into that single answer.
void Mdns::answer_soon() {
    if (answer_pending_ || !running_) return;
    const auto now = Clock::now();
    const auto earliest = last_answer_ + config_.min_answer_interval;
    if (now >= earliest) {
        send_answer(config_.ttl);
        return;
    }
    answer_pending_ = true;
    answer_timer_.expires_at(earliest);
    std::weak_ptr<Mdns> weak = weak_from_this();
    answer_timer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || !self->running_) return;
        self->answer_pending_ = false;
        self->send_answer(self->config_.ttl);
    });
}

void Mdns::multicast(BytesView packet) {
    if (!socket_ || !socket_->is_open()) return;
    const Udp::endpoint to(asio::ip::make_address_v4(std::string(kMulticastGroup)), config_.port);
    boost::system::error_code ec;
    // With no joined interface, the routing table chooses the interface and the packet goes out
    // once.
    if (default_interface_ || interfaces_.empty()) {
        socket_->send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
        if (ec) log_->debug("mDNS send failed: {}", ec.message());
        return;
    }
    // Otherwise it sends once per joined interface, switching the outbound interface first. A
    // failure on one is logged and the rest are still tried, since each set_option call resets ec.
    for (const auto& [name, addr] : interfaces_) {
        socket_->set_option(asio::ip::multicast::outbound_interface(addr), ec);
        if (!ec) socket_->send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
        if (ec) log_->debug("mDNS send on {} failed: {}", name, ec.message());
    }
}

void Mdns::schedule_query() {
    query_timer_.expires_after(config_.query_interval);
    std::weak_ptr<Mdns> weak = weak_from_this();
    // Reschedules after every tick, so questions repeat every query_interval until stop() cancels
    // the timer.
    query_timer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || !self->running_) return;
        // Interfaces may have come or gone since the last question.
        self->refresh_interfaces();
        self->send_query();
        self->schedule_query();
    });
}

// Keeps a single wait on the earliest expiry. expires_at cancels any pending wait, whose handler
// then sees an error and returns; if the timer already points at the earliest time, the existing
// wait is kept.
void Mdns::schedule_expiry() {
    if (entries_.empty()) {
        // Also cancels a pending wait.
        expiry_timer_.expires_at(Clock::time_point::max());
        return;
    }
    auto earliest = Clock::time_point::max();
    for (const auto& [entry, expiry] : entries_) earliest = std::min(earliest, expiry);
    if (expiry_timer_.expiry() == earliest) return;
    expiry_timer_.expires_at(earliest);
    std::weak_ptr<Mdns> weak = weak_from_this();
    expiry_timer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || !self->running_) return;
        self->expire();
    });
}

// Removes every entry at or past its expiry and keeps per_peer_ counts in step. It then rearms for
// the next expiry and reports all removals in one Expired event.
void Mdns::expire() {
    const auto now = Clock::now();
    Expired expired;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second <= now) {
            if (auto c = per_peer_.find(it->first.peer); c != per_peer_.end() && --c->second == 0) {
                per_peer_.erase(c);
            }
            expired.peers.push_back(it->first);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    // Force a new wait: the timer's expiry may equal the next one's.
    expiry_timer_.expires_at(Clock::time_point::max());
    schedule_expiry();
    if (!expired.peers.empty()) emit(expired);
}

void Mdns::emit(const Event& ev) {
    // An observer may add observers or stop the service.
    const auto observers = observers_;
    for (const auto& o : observers) o(ev);
}

}  // namespace p2p::mdns
