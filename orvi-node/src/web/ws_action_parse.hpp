// Reading one action a browser sends over its WebSocket. Pure: the
// connection's state is only touched when the action is carried out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/src/json.hpp"

namespace orvi::web {

// How many messages one "history" answer holds at most, and how many when
// the browser does not say; the same for "conversations".
inline constexpr std::size_t kHistoryDefaultLimit = 50;
inline constexpr std::size_t kHistoryMaxLimit = 200;
inline constexpr std::size_t kConversationsDefaultLimit = 100;
inline constexpr std::size_t kConversationsMaxLimit = 500;

// An action with the members its kind needs. Members a kind does not use
// stay empty.
struct WsAction {
    enum class Kind {
        dm,             // peer_id, text
        msg,            // name, text: sent once the name resolves
        lookup,         // name
        chat,           // room ("global" when absent), text
        register_,      // name as sent
        join_room,      // room
        history,        // conversation, before, limit
        conversations,  // limit
        refused,        // an action that answers: `action` and `error` say what was wrong
    };
    Kind kind = Kind::dm;
    std::string peer_id;
    std::string name;
    std::string room;
    std::string text;
    // A peer ID (base58, as the node writes it) or "#" and a room name.
    std::string conversation;
    std::optional<std::int64_t> before;  // a message's seq: only older ones
    std::size_t limit = 0;
    // refused: the action's name and why it was refused; `conversation`
    // holds the conversation as sent when it was a string.
    std::string action;
    std::string error;
};

// Nothing when the value is not an object, its "action" is unknown, or a
// member one of the original actions needs is missing or not a string:
// those are ignored without an answer. The actions that answer ("history",
// "conversations") come back as `refused` with the reason instead.
std::optional<WsAction> read_ws_action(const base::OrderedJson& value);

}  // namespace orvi::web
