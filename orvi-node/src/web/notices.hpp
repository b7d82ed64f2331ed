// The JSON notices the main event loop sends to every browser connection:
// compact objects with their keys in ascending order and a string "type".
// Text that is not UTF-8 is written with U+FFFD in its place.
#pragma once

#include <string>
#include <string_view>

namespace orvi::web {

// {"display","peer_id","type":"peer_discovered"}
std::string peer_discovered_notice(std::string_view peer_id, std::string_view display);

// {"peer_id","type":"peer_disconnected"}
std::string peer_disconnected_notice(std::string_view peer_id);

// {"room","sender","sender_name","text","type":"room_message"}
std::string room_message_notice(std::string_view room, std::string_view sender,
                                std::string_view sender_name, std::string_view text);

// {"from","from_name","text","type":"dm_received"}
std::string dm_received_notice(std::string_view from, std::string_view from_name,
                               std::string_view text);

}  // namespace orvi::web
