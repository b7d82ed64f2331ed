// The main event loop: the only consumer of the network task's events and
// of the console's lines. Each network event updates the main loop's state,
// prints its line or box, sends its notice to the browsers and, for chat,
// relays room messages and runs the responder; each console line goes to
// the command interpreter.
//
// Runs as one task on one strand; it owns NodeState (except the shared web
// state, which it takes under its lock for short steps).
#pragma once

#include <string>
#include <string_view>

#include "orvi-core/src/network/commands.hpp"
#include "orvi-node/src/node_state.hpp"
#include "p2p/core/asio.hpp"

namespace orvi {

using LineReceiver = core::Receiver<std::string>;

enum class LoopEnd {
    quit,           // the console asked to quit
    inputs_closed,  // the network task ended and standard input is at its end
};

// Waits for events and console lines, taking them one at a time and, when
// both are waiting, picking the source at random so neither starves. A
// source whose queue has closed is no longer waited on.
p2p::Task<LoopEnd> run_main_loop(NodeState& state, core::EventReceiver& events,
                                 LineReceiver& lines);

// Handles one network event completely.
p2p::Task<void> handle_event(NodeState& state, core::NetworkEvent event);

// Output blocks of the event handlers.
std::string message_box(std::string_view label, std::string_view text);
std::string name_resolved_box(std::string_view name, std::string_view peer_id);

}  // namespace orvi
