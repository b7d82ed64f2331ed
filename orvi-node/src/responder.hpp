// The auto-reply responder's entry points, called by the main event loop
// after it has shown an incoming message. They do nothing while no
// responder is built; the auto-reply setting is carried in NodeState.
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
