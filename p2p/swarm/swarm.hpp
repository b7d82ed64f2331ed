// The swarm: every connection of the local node, grouped by peer, and the
// routing of streams to protocol handlers. Raw connections come from the
// transports it is given (TCP unless told otherwise); each is upgraded to
// Noise and Yamux here, whatever carried it.
//
// Threading: the swarm's state lives on its strand (the network service's
// strand); every public method must be called there, and every observer is
// called there. Each connection runs on its own strand: its socket work,
// its Yamux session and the coroutines that use its streams. Work that
// needs a stream is handed to the connection's strand with with_stream().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/src/log.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/muxer/yamux/session.hpp"
#include "p2p/muxer/yamux/stream_deadline.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p {

using ConnectionId = std::uint64_t;

struct SwarmConfig {
    yamux::Config mux;
    std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(10);
    // Time allowed for a remote to pick the protocol of a stream it opened.
    std::chrono::steady_clock::duration negotiation_timeout = std::chrono::seconds(10);
    std::size_t max_connections = 4096;
    std::size_t max_connections_per_peer = 16;
    std::size_t max_pending_inbound = 512;
    // Inbound connections from one IP address (for IPv6 one /64, see
    // address_host()): still in their handshake, and in all. Without them
    // one address could hold every handshake place with silent sockets, or
    // every connection place with cheap handshakes, and keep every other
    // host out. A sixteenth of the totals each: it takes 16 addresses to
    // fill the node, and a host behind one address may still run many
    // nodes. Past either, a new connection from that address is closed at
    // once.
    std::size_t max_pending_inbound_per_ip = 32;
    std::size_t max_inbound_per_ip = 256;
    // Peers whose addresses are remembered for dialing. Past this, the
    // addresses of a peer we are not connected to are forgotten, so a
    // remote that reports endless made-up peers cannot grow the book.
    std::size_t max_address_book_peers = 8192;
};

namespace swarm_event {
struct NewListenAddr {
    Multiaddr address;
};
struct ConnectionEstablished {
    PeerId peer;
    ConnectionId connection;
    Multiaddr remote_addr;
    bool outbound;
    std::size_t num_established;
};
struct ConnectionClosed {
    PeerId peer;
    ConnectionId connection;
    std::size_t num_remaining;
    std::string reason;
};
struct IncomingConnectionError {
    Multiaddr remote_addr;
    std::string error;
};
struct OutgoingConnectionError {
    Multiaddr address;
    std::string error;
};
}  // namespace swarm_event

using SwarmEvent =
    std::variant<swarm_event::NewListenAddr, swarm_event::ConnectionEstablished,
                 swarm_event::ConnectionClosed, swarm_event::IncomingConnectionError,
                 swarm_event::OutgoingConnectionError>;

// What a stream handler receives: a negotiated inbound stream.
struct InboundStream {
    std::shared_ptr<yamux::Stream> stream;
    Bytes buffered;  // bytes read past the negotiation
    PeerId peer;
    ConnectionId connection;
    Multiaddr remote_addr;
    std::string protocol;
};

// A connection as the swarm tracks it.
struct Connection {
    ConnectionId id;
    PeerId peer;
    Multiaddr remote_addr;
    Multiaddr local_addr;
    bool outbound;
    std::shared_ptr<yamux::Session> session;
    Executor strand;
};

class Swarm : public std::enable_shared_from_this<Swarm> {
public:
    // Runs on the connection's strand; takes over the stream.
    using StreamHandler = std::function<void(InboundStream)>;
    using Observer = std::function<void(const SwarmEvent&)>;

    // `strand` is where the swarm's state lives; `io` supplies new strands
    // for connections. An address is dialled or listened on with the first
    // of `transports` that takes it; none given means TCP alone.
    Swarm(Executor strand, Executor io, Ed25519Keypair identity, SwarmConfig config = {},
          std::vector<std::shared_ptr<Transport>> transports = {});
    ~Swarm();

    const PeerId& local_peer() const { return local_peer_; }
    const Ed25519Keypair& identity() const { return identity_; }
    const Executor& strand() const { return strand_; }
    const SwarmConfig& config() const { return config_; }

    // Registers the handler for a protocol. Call before listening or dialing.
    void set_handler(std::string protocol, StreamHandler handler);
    std::vector<std::string> protocols() const;
    void add_observer(Observer observer);

    // Listens on an address one of the transports takes (for TCP
    // /ip4|ip6/<addr>/tcp/<port>, for memory /memory/<port>); returns the
    // bound addresses (every interface address for 0.0.0.0).
    Task<base::Result<std::vector<Multiaddr>>> listen(const Multiaddr& addr);
    std::vector<Multiaddr> listen_addrs() const;
    // A snapshot safe to read from any strand.
    std::shared_ptr<const std::vector<Multiaddr>> listen_addrs_snapshot() const;

    // Dials an address; with /p2p/ the remote must be that peer.
    Task<base::Result<PeerId>> dial(const Multiaddr& addr);
    // A direct dial for a hole punch: leaves from the port we listen on
    // (where the transport can) so that a NAT maps it to the port the
    // remote was told, and runs the upgrade as client or server by
    // `as_client`, whoever opened the connection: both ends of a
    // simultaneous open think they dialled. The remote must be `peer`. A
    // hole punch may end with one connection or two; each is a connection
    // of the peer like any other.
    Task<base::Result<PeerId>> dial_as(const Multiaddr& addr, const PeerId& peer, bool as_client);
    // The other half of a hole punch we are the client of: the remote's
    // dial may reach our listener before ours leaves, and then the inbound
    // connection from `remote` (ip and port) must run as client too. Holds
    // until `until` or the first such connection; at most 64 are kept.
    void accept_as_client(const Multiaddr& remote, std::chrono::steady_clock::time_point until);
    // Whether a transport of this swarm dials the address (a /p2p/ suffix
    // aside), so that protocols keep only addresses worth remembering. The
    // transports never change: callable from any strand.
    bool can_dial(const Multiaddr& addr) const;

    // Remembers an address to dial when a stream to `peer` is wanted.
    void add_address(const PeerId& peer, const Multiaddr& addr);

    bool is_connected(const PeerId& peer) const;
    std::vector<PeerId> connected_peers() const;
    std::vector<std::shared_ptr<Connection>> connections_of(const PeerId& peer) const;
    std::shared_ptr<Connection> connection(ConnectionId id) const;
    std::size_t num_connections() const { return num_connections_; }

    // A connection to `peer`: an existing one, or a new one dialled from the
    // addresses known for it. Concurrent calls for one peer share one dial.
    Task<base::Result<std::shared_ptr<Connection>>> connect(const PeerId& peer);

    // Opens a stream on `conn`, negotiates one of `protocols` (sending
    // `early_data` behind a single proposal, and then half-closing the
    // stream with `close_after_early`) and runs `body` with it on the
    // connection's strand; the result comes back to the caller's executor.
    // With a deadline, the stream is aborted when it passes (negotiation
    // and body included) and the result is the error "timed out".
    template <class R>
    Task<base::Result<R>> with_stream(
        std::shared_ptr<Connection> conn, std::vector<std::string> protocols,
        std::function<Task<base::Result<R>>(yamux::Stream&, BufferedReader&)> body,
        Bytes early_data = {},
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
        bool close_after_early = false);

    // Closes every connection and listener.
    void shutdown();

private:
    Transport* transport_for(const Multiaddr& addr, bool listen) const;
    // dial() and dial_as(): `as_client` set means a hole-punching dial.
    Task<base::Result<PeerId>> dial_with_role(const Multiaddr& addr, std::optional<bool> as_client);
    Task<void> accept_loop(std::shared_ptr<Listener> listener);
    Task<void> upgrade_inbound(RawConnection raw, Executor conn_strand);
    void add_connection(std::shared_ptr<Connection> conn);
    // Counts an inbound connection from `remote` in its handshake, unless
    // its IP is at one of its caps (then false).
    bool admit_inbound(const Multiaddr& remote);
    // Gives back what an inbound connection from `remote` held: its
    // handshake place (its handshake has ended) and its connection place
    // (the connection is gone).
    void release_inbound(const Multiaddr& remote, bool handshake, bool connection);
    void on_connection_closed(ConnectionId id, std::string reason);
    void start_session(const std::shared_ptr<Connection>& conn);
    void handle_inbound_stream(const std::shared_ptr<Connection>& conn,
                               std::shared_ptr<yamux::Stream> stream);
    void emit(const SwarmEvent& ev);

    Executor strand_;
    Executor io_;
    Ed25519Keypair identity_;
    PeerId local_peer_;
    SwarmConfig config_;
    std::shared_ptr<spdlog::logger> log_;

    // Written before the swarm starts; read from every connection strand.
    std::map<std::string, StreamHandler, std::less<>> handlers_;
    std::vector<Observer> observers_;

    std::vector<std::shared_ptr<Transport>> transports_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::vector<Multiaddr> listen_addrs_;
    mutable std::mutex snapshot_mutex_;
    std::shared_ptr<const std::vector<Multiaddr>> snapshot_;

    std::unordered_map<PeerId, std::vector<std::shared_ptr<Connection>>> connections_;
    // The same connections by id: connection(id) is asked on every inbound
    // Kademlia request, and a scan of every peer's list costs a cache miss
    // per peer.
    std::unordered_map<ConnectionId, std::shared_ptr<Connection>> by_id_;
    std::unordered_map<PeerId, std::vector<Multiaddr>> addresses_;
    // Peers being dialled by connect(); later callers wait for the signal.
    std::unordered_map<PeerId, std::shared_ptr<Signal>> dialing_;
    std::size_t num_connections_ = 0;
    std::size_t pending_inbound_ = 0;
    // Inbound connections per remote IP (address_host()), for the per-IP
    // caps; an entry goes when both counts are zero.
    struct InboundCount {
        std::size_t pending = 0;
        std::size_t total = 0;
    };
    std::unordered_map<std::string, InboundCount> inbound_per_ip_;
    // accept_as_client(): remote address -> until when.
    std::map<Multiaddr, std::chrono::steady_clock::time_point> accept_as_client_;
    ConnectionId next_connection_id_ = 1;
    bool shut_down_ = false;
};

template <class R>
Task<base::Result<R>> Swarm::with_stream(
    std::shared_ptr<Connection> conn, std::vector<std::string> protocols,
    std::function<Task<base::Result<R>>(yamux::Stream&, BufferedReader&)> body, Bytes early_data,
    std::optional<std::chrono::steady_clock::time_point> deadline, bool close_after_early) {
    auto session = conn->session;
    // A named closure: GCC 12 destroys closure temporaries of a co_await
    // expression twice.
    auto work = [session, protocols = std::move(protocols), body = std::move(body),
                 early = std::move(early_data), deadline,
                 close_after_early]() -> Task<base::Result<R>> {
            auto stream = co_await session->open_stream();
            if (!stream) co_return std::move(stream).error();
            std::optional<yamux::StreamDeadline> guard;
            if (deadline) guard.emplace(**stream, *deadline);
            BufferedReader reader(**stream);
            auto proto = co_await multistream::select_outbound(**stream, reader, protocols, early,
                                                               close_after_early);
            if (!proto) {
                (*stream)->abort();
                if (guard && guard->expired()) co_return base::Error("timed out");
                co_return std::move(proto).error();
            }
            auto result = co_await body(**stream, reader);
            if (!result && guard && guard->expired()) co_return base::Error("timed out");
            co_return result;
    };
    auto result = co_await asio::co_spawn(conn->strand, std::move(work), asio::use_awaitable);
    co_return result;
}

}  // namespace p2p
