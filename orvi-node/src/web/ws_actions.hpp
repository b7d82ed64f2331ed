// What a browser asks for over its WebSocket (actions) and the events the
// connection itself writes. Every action is checked and ignored silently
// when it is unknown or incomplete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.hpp"
#include "orvi-node/src/web/state.hpp"
#include "orvi-node/src/web/ws_action_parse.hpp"

namespace orvi::web {

// {"name","peer_id","type":"identity"}; name is null when absent.
std::string identity_event(std::string_view my_peer_id, const std::optional<std::string>& my_name);
// {"display","peer_id","type":"peer_discovered"} with the first 12
// characters of the peer ID as display.
std::string peer_greeting_event(std::string_view peer_id);
// {"text","to","type":"dm_sent"}
std::string dm_sent_event(std::string_view to, std::string_view text);
// {"name","type":"name_registered"}
std::string name_registered_event(std::string_view name);

// Executes one JSON value received from a browser (see read_ws_action).
p2p::Task<void> handle_ws_action(const base::OrderedJson& value, SharedWebState state);

}  // namespace orvi::web
