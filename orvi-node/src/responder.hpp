// The auto-reply responder's entry points, called by the main event loop
// after it has shown an incoming message. They do nothing while the
// auto-reply setting (ORVI_AUTO_REPLY) is absent.
//
// A fixed reply is sent at once. A reply from a language model ("__LLM__")
// runs `curl` as a child process; that work is started on the main loop's
// executor and the entry point returns without waiting for it, so neither
// the main loop nor a lock it holds waits for the service. Whether a peer is
// answered at all is decided by NodeState::reply_gate.
#pragma once

#include <string_view>

#include "orvi-node/src/node_state.hpp"
#include "p2p/core/asio.hpp"
#include "p2p/core/peer_id.hpp"

namespace orvi {

// A room message that arrived by direct message from `peer`. Called while
// the main loop holds the web-state read lock.
p2p::Task<void> run_responder_for_room(NodeState& state, const p2p::PeerId& peer,
                                       std::string_view room, std::string_view text);

// A personal direct message from `peer`, whose short label is `label`.
// Called with no lock held.
p2p::Task<void> run_responder_for_direct(NodeState& state, const p2p::PeerId& peer,
                                         std::string_view label, std::string_view text);

}  // namespace orvi
