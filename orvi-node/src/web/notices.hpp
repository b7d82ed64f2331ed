// The JSON texts the node sends to browser connections: compact objects
// with their keys in ascending order and a string "type". Text that is not
// UTF-8 is written with U+FFFD in its place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvi::web {

// {"name","peer_id","type":"identity"}; name is null when absent.
std::string identity_event(std::string_view my_peer_id, const std::optional<std::string>& my_name);

// {"display","peer_id","type":"peer_discovered"} with the first 12
// characters of the peer ID as display: the greeting of a new connection.
std::string peer_greeting_event(std::string_view peer_id);

// {"text","to","type":"dm_sent"}
std::string dm_sent_event(std::string_view to, std::string_view text);

// {"name","type":"name_registered"}
std::string name_registered_event(std::string_view name);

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
