// The state the main event loop owns: everything the console commands and
// the event handlers read and change, plus the shared web state. Created by
// start-up and used by the main loop's task only (on its strand); only `web`
// is shared with other tasks, behind its lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvi-core/src/names.hpp"
#include "orvi-core/src/network/commands.hpp"
#include "orvi-node/src/llm.hpp"
#include "orvi-node/src/output.hpp"
#include "orvi-node/src/peer_names.hpp"
#include "orvi-node/src/reply_gate.hpp"
#include "orvi-node/src/room_seen.hpp"
#include "orvi-node/src/web/state.hpp"
#include "p2p/core/bytes.hpp"
#include "p2p/core/peer_id.hpp"
#include "trust/src/score.hpp"

namespace orvi {

// Where console output goes: standard output in the node, a buffer in tests.
// Each call writes one block of whole lines.
using ConsoleOut = std::function<void(std::string_view)>;

struct NodeState {
    std::string my_peer_id;
    trust::TrustScore trust = trust::TrustScore::create();
    core::NameCache names;
    PeerNames peer_names;
    std::optional<std::string> auto_reply;
    std::optional<std::string> own_name;
    LlmSettings llm;                                        // the responder's services
    std::shared_ptr<ReplyGate> reply_gate = std::make_shared<ReplyGate>();
    core::CommandSender cmd_tx;
    web::SharedWebState web;
    std::vector<std::string> connected_peers;              // in order of connection
    std::map<std::string, std::string> pending_messages;   // name -> text waiting for it
    std::shared_ptr<RoomSeenCache> seen_rooms = std::make_shared<RoomSeenCache>();
    ConsoleOut out = [](std::string_view text) { print(text); };
};

// A direct message from this node as every sender builds it: our peer ID,
// the current time in seconds, no signature, type "dm".
core::DirectMessage outgoing_message(std::string_view my_peer_id, p2p::Bytes payload);

// Commands as the main loop sends them. Built outside coroutine bodies.
core::NetworkCommand send_direct_command(const p2p::PeerId& peer, core::DirectMessage message);
core::NetworkCommand put_record_command(std::string_view name, p2p::Bytes value);
core::NetworkCommand get_record_command(std::string_view name);
core::NetworkCommand dial_command(p2p::Multiaddr address);

// Sends `payload` to `peer` as an outgoing direct message, waiting while the
// command queue is full; a closed queue is ignored.
p2p::Task<void> send_direct(NodeState& state, const p2p::PeerId& peer, p2p::Bytes payload);

// Sends a command, waiting while the queue is full; a closed queue is ignored.
p2p::Task<void> send_command(NodeState& state, core::NetworkCommand command);

p2p::Bytes to_bytes(std::string_view text);

}  // namespace orvi
