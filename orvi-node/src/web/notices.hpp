// The JSON texts the node sends to browser connections: compact objects
// with their keys in ascending order and a string "type". Text that is not
// UTF-8 is written with U+FFFD in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "orvi-core/src/name_resolution.hpp"
#include "orvi-node/src/store/database.hpp"

namespace orvi::web {

// {"name","peer_id","type":"identity"}; name is null when absent.
std::string identity_event(std::string_view my_peer_id, const std::optional<std::string>& my_name);

// {"display","peer_id","type":"peer_discovered"} with the first 12
// characters of the peer ID as display: the greeting of a new connection.
std::string peer_greeting_event(std::string_view peer_id);

// {"name","type":"name_registered"}
std::string name_registered_event(std::string_view name);

// The outcome of one lookup of `name`, to every browser:
// {"name","peer_id","trust","type":"name_resolved"} with trust "verified"
// (the owner's record is signed), "unverified" (an unsigned record) or
// "conflict": the records found name another peer, "rival", and the node
// keeps `peer_id`, to which the name is pinned until "pinned_until"
// (RFC 3339). Those two keys come with a conflict only, each when known.
std::string name_resolved_notice(std::string_view name, std::string_view peer_id, core::NameTrust trust,
                                 const std::optional<std::string>& rival = std::nullopt,
                                 const std::optional<base::UtcTime>& pinned_until = std::nullopt);

// The error of a "register" refused because another peer holds the name,
// to every browser: "Name already taken: <name>.orvi".
std::string name_taken_error(std::string_view name);

// {"display","peer_id","type":"peer_discovered"}
std::string peer_discovered_notice(std::string_view peer_id, std::string_view display);

// {"peer_id","type":"peer_disconnected"}
std::string peer_disconnected_notice(std::string_view peer_id);

// {"room","sender","sender_name","text","time_ms","type":"room_message"}
std::string room_message_notice(std::string_view room, std::string_view sender, std::string_view sender_name,
                                std::string_view text, std::int64_t time_ms);

// {"from","from_name","id","text","time_ms","type":"dm_received"}
std::string dm_received_notice(std::string_view from, std::string_view from_name, std::string_view text,
                               std::string_view id, std::int64_t time_ms);

// --- This node's own direct messages.

// To the browser that sent a "dm" (or a "msg" whose name resolved) only:
// {"id","text","to","type":"dm_accepted"}. The node has the message and is
// sending it; its fate follows as one of the notices below, with this id.
std::string dm_accepted_reply(std::string_view id, std::string_view to, std::string_view text);

// Where one of our direct messages stands, to every browser:
// {"id","state","stored","text","time_ms","to","type"} where type is
//   "dm_queued"     state "pending": the peer could not be reached; the
//                   message waits in the outbox and is tried again
//   "dm_sent"       state "delivered": the peer acknowledged it
//   "dm_delivered"  state "delivered": one that had waited was acknowledged
//                   (sent together with "dm_sent")
//   "dm_failed"     state "failed": unacknowledged when it expired
// `stored` false: the store could not keep it (lost when the node stops).
struct OutgoingNotice {
    std::string_view type;
    std::string_view id;
    std::string_view to;
    std::string_view text;
    std::int64_t time_ms = 0;
    store::Delivery state = store::Delivery::pending;
    bool stored = true;
};
std::string dm_outgoing_notice(const OutgoingNotice& notice);

// {"type":"store_failed","what"}: something could not be kept.
std::string store_failed_notice(std::string_view what);
// {"address","state","type":"reachability"}: state "public", "private" or
// "unknown"; the address peers reached this node at when public, else "".
std::string reachability_notice(std::string_view state, std::string_view address);

// --- Answers to one browser's "history" and "conversations".

// What one answer holds at most, in bytes of JSON; a single message longer
// than this is still sent alone. Well inside a browser's queue, so an
// answer never gets its browser dropped.
inline constexpr std::size_t kAnswerBudget = 1024 * 1024;

// {"conversation","messages":[...],"more","type":"history"}: `messages`
// newest first, each {"id","outgoing","peer","peer_name","room","seq",
// "state","text","time_ms"}. Holds the messages in order until the next
// would pass `budget`; "more" is true when the store holds older ones
// (`more`) or some were left out.
std::string history_reply(std::string_view conversation, const std::vector<store::StoredMessage>& messages,
                          bool more, std::size_t budget = kAnswerBudget);

// {"conversations":[{"conversation","last":{message},"peer_name"}...],
// "more","type":"conversations"}, within `budget` as above.
std::string conversations_reply(const std::vector<store::ConversationSummary>& conversations, bool more,
                                std::size_t budget = kAnswerBudget);

// {"action","error","type":"error"}, with "conversation" when given: an
// action that could not be done, to the browser that asked.
std::string error_reply(std::string_view action, std::string_view error,
                        const std::optional<std::string>& conversation = std::nullopt);

}  // namespace orvi::web
