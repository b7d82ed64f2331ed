// What the rest of the node asks of the network task (NetworkCommand) and
// what the network task reports (NetworkEvent), carried by the two bounded
// queues between them. Plain values, moved through the queues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "orvi-core/src/network/direct_message.hpp"
#include "orvi-core/src/queue.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace orvi::core {

// Capacity of the command queue and of the event queue.
inline constexpr std::size_t kNetworkQueueCapacity = 256;

// Chosen by a sender that waits for the answer to one request (a site
// fetch); the answer's ResponseReceived carries it back, so each answer
// completes exactly the request it belongs to.
using RequestTag = std::uint64_t;

namespace command {
struct SendDirectMessage {
    p2p::PeerId peer;
    DirectMessage message;
    std::optional<RequestTag> tag;
};
struct Publish {
    std::string topic;
    p2p::Bytes data;
};
struct Subscribe {
    std::string topic;
};
struct PutRecord {
    p2p::Bytes key;
    p2p::Bytes value;
};
struct GetRecord {
    p2p::Bytes key;
};
struct Dial {
    p2p::Multiaddr address;
};
}  // namespace command

using NetworkCommand = std::variant<command::SendDirectMessage, command::Publish, command::Subscribe,
                                    command::PutRecord, command::GetRecord, command::Dial>;

namespace event {
struct PeerConnected {
    p2p::PeerId peer;
};
struct PeerDisconnected {
    p2p::PeerId peer;
};
// An inbound direct message other than a content request; the network
// task acknowledges it once this event is queued.
struct DirectMessageReceived {
    p2p::PeerId peer;
    DirectMessage message;
};
// The answer to one of our SendDirectMessage requests; `tag` is the one
// the request carried, if any.
struct ResponseReceived {
    p2p::PeerId peer;
    DirectMessageResponse response;
    std::optional<RequestTag> tag;
};
struct GossipMessage {
    std::optional<p2p::PeerId> source;  // the author recorded in the message
    std::string topic;
    p2p::Bytes data;
};
struct RecordFound {
    p2p::Bytes key;
    p2p::Bytes value;
};
}  // namespace event

using NetworkEvent =
    std::variant<event::PeerConnected, event::PeerDisconnected, event::DirectMessageReceived,
                 event::ResponseReceived, event::GossipMessage, event::RecordFound>;

using CommandSender = Sender<NetworkCommand>;
using CommandReceiver = Receiver<NetworkCommand>;
using EventSender = Sender<NetworkEvent>;
using EventReceiver = Receiver<NetworkEvent>;

}  // namespace orvi::core
