/*
 * Runs the identify exchange over a Swarm. install registers a stream handler that answers each
 * inbound identify stream with one varint-length-prefixed encoding of local_message. It also adds
 * a swarm observer that starts identify_loop on the swarm strand for each newly established
 * connection. The loop asks the peer for its message and verifies it with check. It then gives the
 * peer's listen addresses to the swarm, passes the result to every Observer, and repeats after
 * config_.interval until the connection is gone.
 */
#include "p2p/protocols/identify/identify.hpp"

#include "p2p/core/varint.hpp"

namespace p2p {

Identify::Identify(std::shared_ptr<Swarm> swarm, IdentifyConfig config)
    : swarm_(std::move(swarm)), config_(std::move(config)), log_(base::log::get("p2p::identify")) {}

// Builds the message from config_ and the swarm's current state; of conn only remote_addr is read,
// and it becomes observed_addr.
IdentifyMessage Identify::local_message(const Connection& conn) const {
    IdentifyMessage m;
    m.protocol_version = config_.protocol_version;
    // An empty agent_version stays absent rather than being sent as a present empty string.
    if (!config_.agent_version.empty()) m.agent_version = config_.agent_version;
    m.public_key = encode_public_key_proto(swarm_->identity().public_key());
    for (const auto& a : *swarm_->listen_addrs_snapshot()) {
        if (a.is_relayed()) continue;  // the bare /p2p-circuit listener
        m.listen_addrs.push_back(a.bytes());
    }
    if (config_.external_addrs) {
        for (const auto& a : config_.external_addrs()) m.listen_addrs.push_back(a.bytes());
    }
    m.observed_addr = conn.remote_addr.bytes();
    m.protocols = swarm_->protocols();
    return m;
}

void Identify::install() {
    // weak_from_this is empty unless this object is already owned by a shared_ptr; in that case
    // both callbacks below return at once. Holding only a weak_ptr keeps the swarm's stored
    // callbacks from keeping Identify alive.
    std::weak_ptr<Identify> weak = weak_from_this();
    swarm_->set_handler(std::string(kIdentifyProtocol), [weak](InboundStream in) {
        auto self = weak.lock();
        if (!self) return;
        // The handler runs on the connection's strand: answer and close.
        const Executor ex = in.stream->session().executor();
        asio::co_spawn(
            ex,
            [self, in = std::move(in)]() -> Task<void> {
                // Only remote_addr matters to local_message; the other Connection fields are left
                // empty or defaulted.
                Connection c{in.connection, in.peer, in.remote_addr, Multiaddr(), false, nullptr, {}};
                Bytes out;
                Bytes msg = encode(self->local_message(c));
                // The varint length prefix is what read_length_prefixed strips on the reading
                // side; a 300-byte message gets the two-byte prefix 0xac 0x02.
                varint::append(out, msg.size());
                out.insert(out.end(), msg.begin(), msg.end());
                if (co_await in.stream->write(out)) (void)co_await in.stream->close_write();
            },
            asio::detached);
    });
    swarm_->add_observer([weak](const SwarmEvent& ev) {
        auto self = weak.lock();
        if (!self) return;
        if (const auto* e = std::get_if<swarm_event::ConnectionEstablished>(&ev)) {
            asio::co_spawn(self->swarm_->strand(), self->identify_loop(e->connection),
                           asio::detached);
        }
    });
}

// Accepts a message only if it carries a public key that decodes and whose derived PeerId equals
// the connection's peer. Missing versions become empty strings, and unparsable addresses are
// dropped one by one.
base::Result<IdentifyInfo> Identify::check(const IdentifyMessage& msg, const Connection& conn) const {
    if (!msg.public_key) return base::Error("identify: no public key");
    auto key = decode_public_key_proto(*msg.public_key);
    if (!key) return key.error().context("identify: bad public key");
    if (PeerId::from_public_key(*key) != conn.peer) {
        return base::Error("identify: public key does not match the peer ID");
    }
    IdentifyInfo info{conn.peer, conn.id, msg.protocol_version.value_or(""),
                      msg.agent_version.value_or(""), {}, msg.protocols, std::nullopt};
    for (const auto& raw : msg.listen_addrs) {
        // Addresses of transports we do not know are skipped, not fatal.
        if (auto a = Multiaddr::from_bytes(raw)) info.listen_addrs.push_back(std::move(*a));
    }
    if (msg.observed_addr) {
        if (auto a = Multiaddr::from_bytes(*msg.observed_addr)) info.observed_addr = std::move(*a);
    }
    return info;
}

Task<void> Identify::identify_loop(ConnectionId id) {
    // Holds a strong reference for the whole loop, so Identify outlives every suspension below.
    auto self = shared_from_this();
    asio::steady_timer timer(swarm_->strand());
    for (;;) {
        auto conn = swarm_->connection(id);
        if (!conn) co_return;
        const auto timeout = config_.timeout;
        std::vector<std::string> protos;
        protos.emplace_back(kIdentifyProtocol);
        // Reads exactly one length-prefixed message of at most kMaxIdentifyMessage bytes, then
        // aborts the stream rather than closing it.
        std::function<Task<base::Result<IdentifyMessage>>(yamux::Stream&, BufferedReader&)> body =
            [](yamux::Stream& s, BufferedReader& r) -> Task<base::Result<IdentifyMessage>> {
                auto body = co_await r.read_length_prefixed(kMaxIdentifyMessage);
                if (!body) co_return std::move(body).error();
                auto decoded = decode_identify(*body);
                s.abort();
                co_return decoded;
            };
        auto msg = co_await swarm_->with_stream<IdentifyMessage>(
            conn, std::move(protos), std::move(body), Bytes{}, std::chrono::steady_clock::now() + timeout);
        // The connection may have closed while the stream was open; stop without reporting
        // anything.
        if (!swarm_->connection(id)) co_return;
        if (msg) {
            auto info = check(*msg, *conn);
            if (info) {
                log_->debug("identified {}: {} {}", info->peer.to_base58(), info->protocol_version,
                            info->agent_version);
                for (const auto& a : info->listen_addrs) swarm_->add_address(info->peer, a);
                for (const auto& o : observers_) o(*info);
            } else {
                log_->debug("identify of {} rejected: {}", conn->peer.to_base58(),
                            info.error().message());
            }
        } else {
            log_->debug("identify of {} failed: {}", conn->peer.to_base58(), msg.error().chain());
        }
        // Failures and rejections reach the same wait, so a peer is retried every interval. The
        // wait's result is not inspected; the lookup at the top of the loop decides whether to go
        // on.
        timer.expires_after(config_.interval);
        co_await timer.async_wait(use_tuple);
    }
}

}  // namespace p2p
