#include "orvi-node/src/web/notices.hpp"

#include <nlohmann/json.hpp>

#include "orvi-node/src/text.hpp"

namespace orvi::web {
namespace {

using Json = nlohmann::json;  // std::map objects: keys in ascending order

std::string str(std::string_view s) { return std::string(s); }

std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string identity_event(std::string_view my_peer_id, const std::optional<std::string>& my_name) {
    Json j = Json::object();
    j["type"] = "identity";
    j["peer_id"] = str(my_peer_id);
    j["name"] = my_name ? Json(*my_name) : Json(nullptr);
    return dump(j);
}

std::string peer_greeting_event(std::string_view peer_id) {
    return peer_discovered_notice(peer_id, first_chars(peer_id, 12));
}

std::string dm_sent_event(std::string_view to, std::string_view text) {
    Json j = Json::object();
    j["type"] = "dm_sent";
    j["to"] = str(to);
    j["text"] = str(text);
    return dump(j);
}

std::string name_registered_event(std::string_view name) {
    Json j = Json::object();
    j["type"] = "name_registered";
    j["name"] = str(name);
    return dump(j);
}

std::string peer_discovered_notice(std::string_view peer_id, std::string_view display) {
    Json j;
    j["type"] = "peer_discovered";
    j["peer_id"] = str(peer_id);
    j["display"] = str(display);
    return dump(j);
}

std::string peer_disconnected_notice(std::string_view peer_id) {
    Json j;
    j["type"] = "peer_disconnected";
    j["peer_id"] = str(peer_id);
    return dump(j);
}

std::string room_message_notice(std::string_view room, std::string_view sender,
                                std::string_view sender_name, std::string_view text) {
    Json j;
    j["type"] = "room_message";
    j["room"] = str(room);
    j["sender"] = str(sender);
    j["sender_name"] = str(sender_name);
    j["text"] = str(text);
    return dump(j);
}

std::string dm_received_notice(std::string_view from, std::string_view from_name,
                               std::string_view text) {
    Json j;
    j["type"] = "dm_received";
    j["from"] = str(from);
    j["from_name"] = str(from_name);
    j["text"] = str(text);
    return dump(j);
}

}  // namespace orvi::web
