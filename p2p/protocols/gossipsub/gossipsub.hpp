// GossipSub on the swarm ("/meshsub/1.1.0", "/meshsub/1.0.0").
//
// Streams: each side writes its RPCs on one outbound stream of its own and
// reads the streams the other side opened. When a connection is
// established we open our stream to the peer (on the first connection that
// gets one; another takes over if that connection closes); our
// subscriptions go out first. A peer may have a few inbound streams open at
// once; each is read frame by frame, and a frame is handed to the router
// before the next is read, so a fast sender waits for us instead of piling
// up work.
//
// Outbound frames wait in a bounded queue per peer (see Config): past its
// bounds new frames are dropped, so a slow reader costs bounded memory.
//
// Threading: the router, the queues' producer side and every public method
// live on the swarm's strand, and observers are called there. Stream
// reading and writing run on the connections' strands.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/swarm/swarm.hpp"

namespace p2p::gossipsub {

class Gossipsub : public std::enable_shared_from_this<Gossipsub> {
public:
    using Observer = std::function<void(const Event&)>;

    Gossipsub(std::shared_ptr<Swarm> swarm, Config config = {});
    ~Gossipsub();

    // Checks the configuration, registers the protocol handlers and the
    // connection observer and starts the heartbeat. Call once, on the
    // swarm's strand, before listening or dialling.
    base::Result<void> install();
    // Stops the heartbeat and closes our outbound streams.
    void stop();

    // Whether the topic was newly joined / left.
    bool subscribe(const std::string& topic);
    bool unsubscribe(const std::string& topic);
    // Publishes `data` on `topic` (signed by the swarm's identity unless the
    // configuration says otherwise). Errors: the message does not fit one
    // frame, or no peer is subscribed to the topic.
    base::Result<MessageId> publish(const std::string& topic, Bytes data);

    void add_observer(Observer observer) { observers_.push_back(std::move(observer)); }

    const Router& router() const { return router_; }
    // Outbound frames dropped so far because a peer's queue was full.
    std::size_t dropped_frames() const { return dropped_frames_; }

    struct OutQueue;

private:
    struct Link {
        std::shared_ptr<OutQueue> queue;
        ConnectionId connection = 0;
        bool open = false;  // negotiated; false while opening
    };

    void on_swarm_event(const SwarmEvent& ev);
    void open_outbound(const PeerId& peer, const std::shared_ptr<Connection>& conn);
    Task<void> run_outbound(PeerId peer, std::shared_ptr<Connection> conn, std::shared_ptr<OutQueue> queue);
    Task<void> run_inbound(InboundStream in);
    void on_inbound_stream(const PeerId& peer, ConnectionId connection);
    void on_rpc(const PeerId& peer, Rpc rpc);
    void drop_link(const PeerId& peer);
    // Hands the router's output to the queues and its events to observers.
    void flush();
    void enqueue(const PeerId& peer, Rpc rpc);

    std::shared_ptr<Swarm> swarm_;
    Config config_;
    Router router_;
    SeqnoCounter seqno_;
    std::vector<Observer> observers_;
    std::unordered_map<PeerId, Link> links_;
    std::shared_ptr<asio::steady_timer> heartbeat_;
    bool stopped_ = false;
    std::size_t dropped_frames_ = 0;
    std::shared_ptr<spdlog::logger> log_;

    // Inbound streams per peer; counted on the connections' strands.
    std::mutex inbound_mutex_;
    std::unordered_map<PeerId, std::size_t> inbound_streams_;
};

}  // namespace p2p::gossipsub
