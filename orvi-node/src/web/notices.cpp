/*
 * Builds the JSON texts the node sends to browser connections. Single notices fill a Json object
 * key by key and serialise it through dump. Because this Json type keeps object keys sorted, the
 * output order follows the key names, not the order of assignment. The history and conversations
 * answers go through bounded_list instead, which writes the outer object by hand so it can stop
 * adding items at a byte budget and report "more". message_object gives a stored message the same
 * shape in both lists.
 */
#include "orvi-node/src/web/notices.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvi-node/src/node/node.hpp"
#include "orvi-node/src/text.hpp"

namespace orvi::web {
namespace {

using Json = nlohmann::json;  // std::map objects: keys in ascending order

std::string str(std::string_view s) { return std::string(s); }

std::string dump(const Json& j) {
    // Indent -1 gives compact output with no spaces or newlines, and ensure_ascii false leaves
    // UTF-8 unescaped. The replace handler writes U+FFFD for bytes that are not valid UTF-8
    // instead of throwing, so any stored text can be serialised.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json message_object(const store::StoredMessage& m) {
    Json j = Json::object();
    j["seq"] = m.seq;
    j["id"] = m.id;
    j["outgoing"] = m.outgoing;
    j["peer"] = m.peer;
    j["peer_name"] = m.peer_name;
    j["room"] = m.room;
    j["text"] = m.text;
    j["time_ms"] = m.time_ms;
    // The delivery state goes out as the name from store::delivery_name, not as the enum's number.
    j["state"] = str(store::delivery_name(m.state));
    return j;
}

// `{"<first key>":<value>,"<list key>":[items...],"more":..,"type":..}`
// with the items dumped one by one, taken while they fit in `budget` (the
// first always). Keys in ascending order, as every notice has them.
template <class Item, class ToJson>
std::string bounded_list(std::string_view type, std::string_view list_key, const std::vector<Item>& items,
                         ToJson to_json, bool more, std::size_t budget, std::string prefix) {
    // The prefix already holds "{" and any keys that sort before list_key, ending in a comma (for
    // history: {"conversation":"...",). The keys written after the list, "more" and "type", sort
    // after both list keys, so the hand-built text keeps ascending order.
    std::string out = std::move(prefix);
    out += '"';
    out += list_key;
    out += "\":[";
    // What follows the list counts too: "],"more":false,"type":"conversations"}".
    std::size_t used = out.size() + 48;
    bool first = true;
    for (const Item& item : items) {
        std::string text = dump(to_json(item));
        // The first item is taken whatever its size, so a single oversized message is still sent.
        // Each later item costs its length plus one for the comma. With budget 100, used 60 and a
        // 45-byte item, 60+45+1=106 exceeds 100, so the loop stops there.
        if (!first && used + text.size() + 1 > budget) {
            // Items were dropped, so the browser is told there is more even when the store had
            // nothing older.
            more = true;
            break;
        }
        if (!first) out += ',';
        out += text;
        used += text.size() + 1;
        first = false;
    }
    out += "],\"more\":";
    out += more ? "true" : "false";
    out += ",\"type\":";
    // The type goes through Json so it is quoted and escaped like every other string value.
    out += dump(Json(str(type)));
    out += '}';
    return out;
}

}  // namespace

std::string identity_event(std::string_view my_peer_id, const std::optional<std::string>& my_name) {
    Json j = Json::object();
    j["type"] = "identity";
    j["peer_id"] = str(my_peer_id);
    // The key is always present; a missing name is sent as null rather than left out.
    j["name"] = my_name ? Json(*my_name) : Json(nullptr);
    return dump(j);
}

std::string peer_greeting_event(std::string_view peer_id) {
    // The greeting uses the peer_discovered shape, with the first 12 characters of the peer ID
    // from first_chars as its display.
    return peer_discovered_notice(peer_id, first_chars(peer_id, 12));
}

std::string name_registered_event(std::string_view name) {
    Json j = Json::object();
    j["type"] = "name_registered";
    j["name"] = str(name);
    return dump(j);
}

std::string name_resolved_notice(std::string_view name, std::string_view peer_id, core::NameTrust trust,
                                 const std::optional<std::string>& rival,
                                 const std::optional<base::UtcTime>& pinned_until) {
    // A default Json is null and becomes an object on the first assignment through a string key.
    Json j;
    j["type"] = "name_resolved";
    j["name"] = str(name);
    j["peer_id"] = str(peer_id);
    switch (trust) {
        case core::NameTrust::verified:
            j["trust"] = "verified";
            break;
        case core::NameTrust::unverified:
            j["trust"] = "unverified";
            break;
        case core::NameTrust::conflict:
            j["trust"] = "conflict";
            if (rival) j["rival"] = *rival;
            // pinned_until is written only when fits_rfc3339 accepts the time; otherwise the key
            // is left out. Both rival and pinned_until appear only in the conflict case.
            if (pinned_until && base::fits_rfc3339(*pinned_until)) {
                j["pinned_until"] = base::format_rfc3339(*pinned_until);
            }
            break;
    }
    return dump(j);
}

std::string name_taken_error(std::string_view name) {
    // The refusal is an ordinary error reply with action "register" and the text from
    // node_event::name_taken_text.
    return error_reply("register", node_event::name_taken_text(name));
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

std::string room_message_notice(std::string_view room, std::string_view sender, std::string_view sender_name,
                                std::string_view text, std::int64_t time_ms) {
    Json j;
    j["type"] = "room_message";
    j["room"] = str(room);
    j["sender"] = str(sender);
    j["sender_name"] = str(sender_name);
    j["text"] = str(text);
    j["time_ms"] = time_ms;
    return dump(j);
}

std::string dm_received_notice(std::string_view from, std::string_view from_name, std::string_view text,
                               std::string_view id, std::int64_t time_ms) {
    Json j;
    j["type"] = "dm_received";
    j["from"] = str(from);
    j["from_name"] = str(from_name);
    j["text"] = str(text);
    j["id"] = str(id);
    j["time_ms"] = time_ms;
    return dump(j);
}

std::string dm_accepted_reply(std::string_view id, std::string_view to, std::string_view text) {
    Json j;
    j["type"] = "dm_accepted";
    j["id"] = str(id);
    j["to"] = str(to);
    j["text"] = str(text);
    return dump(j);
}

std::string dm_outgoing_notice(const OutgoingNotice& n) {
    Json j;
    // The type string is whatever the caller put in the OutgoingNotice; it is not checked here.
    j["type"] = str(n.type);
    j["id"] = str(n.id);
    j["to"] = str(n.to);
    j["text"] = str(n.text);
    j["time_ms"] = n.time_ms;
    j["state"] = str(store::delivery_name(n.state));
    j["stored"] = n.stored;
    return dump(j);
}

std::string store_failed_notice(std::string_view what) {
    Json j;
    j["type"] = "store_failed";
    j["what"] = str(what);
    return dump(j);
}

std::string reachability_notice(std::string_view state, std::string_view address) {
    Json j;
    j["type"] = "reachability";
    j["state"] = str(state);
    j["address"] = str(address);
    return dump(j);
}

std::string history_reply(std::string_view conversation, const std::vector<store::StoredMessage>& messages,
                          bool more, std::size_t budget) {
    // The prefix places "conversation" before "messages", as ascending key order needs.
    return bounded_list("history", "messages", messages, message_object, more, budget,
                        "{\"conversation\":" + dump(Json(str(conversation))) + ",");
}

std::string conversations_reply(const std::vector<store::ConversationSummary>& conversations, bool more,
                                std::size_t budget) {
    // Each summary nests its last message in the same shape that history uses.
    auto summary = [](const store::ConversationSummary& c) {
        Json j;
        j["conversation"] = c.conversation;
        j["peer_name"] = c.peer_name;
        j["last"] = message_object(c.last);
        return j;
    };
    // "conversations" is the first key, so the prefix is only the opening brace.
    return bounded_list("conversations", "conversations", conversations, summary, more, budget, "{");
}

std::string error_reply(std::string_view action, std::string_view error,
                        const std::optional<std::string>& conversation) {
    Json j;
    j["type"] = "error";
    j["action"] = str(action);
    j["error"] = str(error);
    // The conversation key is written only when one is given.
    if (conversation) j["conversation"] = *conversation;
    return dump(j);
}

}  // namespace orvi::web
