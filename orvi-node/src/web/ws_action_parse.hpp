// Reading one action a browser sends over its WebSocket. Pure: the
// connection's state is only touched when the action is carried out.
#pragma once

#include <optional>
#include <string>

#include "base/src/json.hpp"

namespace orvi::web {

// An action with the members its kind needs, all strings. Members a kind
// does not use stay empty.
struct WsAction {
    enum class Kind {
        dm,         // peer_id, text
        msg,        // name, text: sent once the name resolves
        lookup,     // name
        chat,       // room ("global" when absent), text
        register_,  // name as sent
        join_room,  // room
    };
    Kind kind = Kind::dm;
    std::string peer_id;
    std::string name;
    std::string room;
    std::string text;
};

// Nothing when the value is not an object, its "action" is unknown or a
// member it needs is missing or not a string.
std::optional<WsAction> read_ws_action(const base::OrderedJson& value);

}  // namespace orvi::web
