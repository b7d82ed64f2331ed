// What a browser asks for over its WebSocket. The original actions are
// checked and ignored silently when they are unknown or incomplete; the
// actions that answer ("history", "conversations") answer bad input with
// an "error" to the browser that asked.
#pragma once

#include <cstdint>
#include <memory>

#include "base/src/json.hpp"
#include "orvi-node/src/web/clients.hpp"
#include "orvi-node/src/web/ws_action_parse.hpp"
#include "p2p/core/asio.hpp"

namespace orvi::web {

// Executes one JSON value received from browser `client` of `hub` (see
// read_ws_action); answers go to that browser alone. A "dm" is answered
// with "dm_accepted" and the message's id; whether it arrived follows as a
// notice to every browser. A "msg" to a name not known yet returns at
// once; its text goes out when the name resolves, or the browser gets an
// "error" when it does not.
p2p::Task<void> handle_ws_action(const base::OrderedJson& value, std::shared_ptr<ClientHub> hub,
                                 std::uint64_t client);

}  // namespace orvi::web
