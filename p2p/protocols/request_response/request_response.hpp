// Request-response over one stream per request: the requester writes one
// request and closes its writing side; the responder reads to the end,
// answers and closes. Bodies are bytes here; a typed layer adds the codec.
//
// Limits: request and response sizes (reading stops at the limit and the
// exchange fails), one time limit for the whole exchange on each side, and
// at most `max_concurrent_streams` exchanges per connection in each
// direction (further ones wait in turn for a free slot within their time
// limit).
//
// The behaviour's state and its callbacks live on the swarm's strand; the
// exchanges themselves run on the connections' strands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "p2p/swarm/swarm.hpp"

namespace p2p {

using RequestId = std::uint64_t;

struct RequestResponseConfig {
    std::string protocol;
    std::size_t max_request_size = 1024 * 1024;
    std::size_t max_response_size = 10 * 1024 * 1024;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
    std::size_t max_concurrent_streams = 100;
};

// Where the answer to one inbound request goes. Answering more than once,
// or after the time limit, does nothing.
class ResponseSlot : public std::enable_shared_from_this<ResponseSlot> {
public:
    explicit ResponseSlot(Executor conn_strand) : strand_(conn_strand), ready_(conn_strand) {}
    // Callable from any strand.
    void respond(Bytes response);
    // Gives up on answering: the requester sees the stream reset now rather
    // than at the time limit. Callable from any strand.
    void refuse();

private:
    friend class RequestResponse;
    Executor strand_;
    Signal ready_;
    std::optional<Bytes> response_;
    bool answered_ = false;
};

class RequestResponse : public std::enable_shared_from_this<RequestResponse> {
public:
    struct InboundRequest {
        PeerId peer;
        ConnectionId connection;
        RequestId id;
        Bytes request;
        std::shared_ptr<ResponseSlot> slot;
    };
    struct Response {
        PeerId peer;
        RequestId id;
        Bytes response;
    };
    struct Failure {
        PeerId peer;
        RequestId id;
        base::Error error;
    };

    std::function<void(InboundRequest)> on_request;
    std::function<void(Response)> on_response;
    std::function<void(Failure)> on_failure;

    RequestResponse(std::shared_ptr<Swarm> swarm, RequestResponseConfig config);
    void install();

    // Starts a request to `peer` (connecting if needed); its outcome comes
    // through on_response or on_failure with the returned identifier.
    RequestId send_request(const PeerId& peer, Bytes request);

    // Our requests to `peer` asked for and not yet finished (waiting for a
    // slot included): how far behind that peer is. On the swarm's strand.
    std::size_t outstanding(const PeerId& peer) const;

    // One request to `peer` (connecting if needed), awaited: the response,
    // or why there is none. Callable from any executor; neither on_response
    // nor on_failure is called for it.
    Task<base::Result<Bytes>> request(PeerId peer, Bytes request);

    // Concurrency slots of one connection (used on its strand).
    struct ConnSlots;

private:
    // Our requests and the remote's have slots of their own: were they
    // shared, both sides could fill them with requests that wait for the
    // other's answers, and neither could answer until time-outs freed some.
    enum class Direction { inbound, outbound };
    std::shared_ptr<ConnSlots> slots_for(Direction direction, ConnectionId id, const Executor& strand);

    struct Outstanding;
    Task<void> run_outbound(PeerId peer, RequestId id, Bytes request, std::shared_ptr<Outstanding> counted);
    // Runs on the swarm's strand.
    Task<base::Result<Bytes>> exchange(PeerId peer, Bytes request);
    Task<void> run_inbound(InboundStream in);

    std::shared_ptr<Swarm> swarm_;
    RequestResponseConfig config_;
    RequestId next_id_ = 1;
    std::unordered_map<PeerId, std::size_t> outstanding_;
    std::mutex slots_mutex_;
    std::unordered_map<ConnectionId, std::shared_ptr<ConnSlots>> inbound_slots_;
    std::unordered_map<ConnectionId, std::shared_ptr<ConnSlots>> outbound_slots_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace p2p
