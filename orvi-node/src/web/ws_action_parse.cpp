#include "orvi-node/src/web/ws_action_parse.hpp"

namespace orvi::web {
namespace {

// A string member; missing or of another type counts as missing.
std::optional<std::string> string_field(const base::OrderedJson& value, const char* key) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<WsAction> read_ws_action(const base::OrderedJson& value) {
    if (!value.is_object()) return std::nullopt;
    const auto action = string_field(value, "action");
    if (!action) return std::nullopt;
    WsAction a;
    if (*action == "dm") {
        auto to = string_field(value, "peer_id");
        auto text = string_field(value, "text");
        if (!to || !text) return std::nullopt;
        a.kind = WsAction::Kind::dm;
        a.peer_id = std::move(*to);
        a.text = std::move(*text);
    } else if (*action == "msg") {
        auto name = string_field(value, "name");
        auto text = string_field(value, "text");
        if (!name || !text) return std::nullopt;
        a.kind = WsAction::Kind::msg;
        a.name = std::move(*name);
        a.text = std::move(*text);
    } else if (*action == "resolve") {
        auto name = string_field(value, "name");
        if (!name) return std::nullopt;
        a.kind = WsAction::Kind::lookup;
        a.name = std::move(*name);
    } else if (*action == "chat" || *action == "room_message") {
        auto text = string_field(value, "text");
        if (!text) return std::nullopt;
        a.kind = WsAction::Kind::chat;
        a.room = string_field(value, "room").value_or("global");
        a.text = std::move(*text);
    } else if (*action == "register") {
        auto name = string_field(value, "name");
        if (!name) return std::nullopt;
        a.kind = WsAction::Kind::register_;
        a.name = std::move(*name);
    } else if (*action == "join_room") {
        auto room = string_field(value, "room");
        if (!room) return std::nullopt;
        a.kind = WsAction::Kind::join_room;
        a.room = std::move(*room);
    } else {
        return std::nullopt;
    }
    return a;
}

}  // namespace orvi::web
