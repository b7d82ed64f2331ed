// What a browser asks for over its WebSocket. Every action is checked and
// ignored silently when it is unknown or incomplete.
#pragma once

#include <memory>

#include "base/src/json.hpp"
#include "orvi-node/src/web/clients.hpp"
#include "orvi-node/src/web/ws_action_parse.hpp"
#include "p2p/core/asio.hpp"

namespace orvi::web {

// Executes one JSON value received from a browser (see read_ws_action). A
// "msg" to a name not known yet returns at once; its text goes out when the
// name resolves, and every browser is told then with "dm_sent".
p2p::Task<void> handle_ws_action(const base::OrderedJson& value, std::shared_ptr<ClientHub> hub);

}  // namespace orvi::web
