/*
 * Turns one JSON value from a browser into a WsAction, or into nothing when the value should be
 * ignored. read_ws_action switches on the "action" string: the original actions only require
 * string members and give up silently when one is missing. "history" and "conversations" go to
 * read_history and read_conversations, which report bad input as a `refused` action carrying the
 * reason. Both of those share positive_field for whole-number members, and read_limit, which adds
 * the default and the cap on top of it.
 */
#include "orvi-node/src/web/ws_action_parse.hpp"

#include <fmt/format.h>

#include <limits>

#include "p2p/core/peer_id.hpp"

namespace orvi::web {
namespace {

// A string member; missing or of another type counts as missing.
std::optional<std::string> string_field(const base::OrderedJson& value, const char* key) {
    auto it = value.find(key);
    // A member of another type is treated exactly like an absent one, so chat with "room":7 falls
    // back to "global" instead of failing.
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A whole number member of at least 1: nothing when it is missing or
// null; an error text when it is something else.
struct Count {
    std::optional<std::int64_t> value;
    std::string error;
};
Count positive_field(const base::OrderedJson& value, const char* key) {
    auto it = value.find(key);
    // Null counts as absent, so "limit":null gets the default and "before":null means no lower
    // bound, with no error.
    if (it == value.end() || it->is_null()) return {};
    // The unsigned branch is tried first; any value that is not a whole number (1.5, true, "12")
    // matches neither branch and falls through to the error.
    if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        // The upper bound keeps the cast to int64 from wrapping: 9223372036854775807 is accepted,
        // while 18446744073709551615 is refused.
        if (n >= 1 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return {static_cast<std::int64_t>(n), {}};
        }
    } else if (it->is_number_integer()) {
        const auto n = it->get<std::int64_t>();
        // Zero and negative values such as -4 skip this return and reach the error below.
        if (n >= 1) return {n, {}};
    }
    // The message names the key, so one text serves both "before" and "limit".
    return {std::nullopt, fmt::format("\"{}\" must be a whole number of at least 1", key)};
}

// "limit": the default when absent, at most `max`.
std::optional<std::size_t> read_limit(const base::OrderedJson& value, std::size_t fallback, std::size_t max,
                                      std::string& error) {
    // A bad limit passes its text out through `error`, and the empty optional return tells the
    // caller to stop.
    Count limit = positive_field(value, "limit");
    if (!limit.error.empty()) {
        error = std::move(limit.error);
        return std::nullopt;
    }
    if (!limit.value) return fallback;
    // The value is capped in int64 before the cast back: a limit of 100000 with max 200 gives 200,
    // and 10 stays 10.
    return static_cast<std::size_t>(std::min<std::int64_t>(*limit.value, static_cast<std::int64_t>(max)));
}

// `conversation` stays empty unless the caller passes the text as sent; handle_ws_action forwards
// it only when it is non-empty.
WsAction refused(std::string action, std::string error, std::string conversation = {}) {
    WsAction a;
    a.kind = WsAction::Kind::refused;
    a.action = std::move(action);
    a.error = std::move(error);
    a.conversation = std::move(conversation);
    return a;
}

// Checks run in a fixed order: conversation, then "before", then "limit". Only the first failure
// is reported.
WsAction read_history(const base::OrderedJson& value) {
    auto conversation = string_field(value, "conversation");
    // The empty check must come before front() below, which needs at least one character.
    if (!conversation || conversation->empty()) {
        return refused("history", "\"conversation\" must be a peer ID, or # and a room name");
    }
    std::string key;
    // A leading '#' is taken as a room key word for word, so "#" alone and "#a b" are both
    // accepted.
    if (conversation->front() == '#') {
        key = *conversation;
    } else if (auto peer = p2p::PeerId::from_base58(*conversation)) {
        // The key is the node's own base58 form of the parsed ID, not the text the browser sent.
        key = peer->to_base58();
    } else {
        // A non-empty string that is neither form is refused, and the original text is echoed back
        // in `conversation`.
        return refused("history", "\"conversation\" is neither a peer ID nor # and a room name",
                       std::move(*conversation));
    }
    Count before = positive_field(value, "before");
    // If both "before" and "limit" are bad, the error for "before" is the one reported.
    if (!before.error.empty()) return refused("history", std::move(before.error), std::move(*conversation));
    std::string error;
    auto limit = read_limit(value, kHistoryDefaultLimit, kHistoryMaxLimit, error);
    if (!limit) return refused("history", std::move(error), std::move(*conversation));
    WsAction a;
    a.kind = WsAction::Kind::history;
    a.conversation = std::move(key);
    // An absent "before" stays empty, which means no bound on the seq.
    a.before = before.value;
    a.limit = *limit;
    return a;
}

WsAction read_conversations(const base::OrderedJson& value) {
    std::string error;
    auto limit = read_limit(value, kConversationsDefaultLimit, kConversationsMaxLimit, error);
    if (!limit) return refused("conversations", std::move(error));
    WsAction a;
    a.kind = WsAction::Kind::conversations;
    a.limit = *limit;
    return a;
}

}  // namespace

// Every ignored case returns nothing: a value that is not an object, an "action" that is missing
// or not a string, or an action name not matched below. Names are case-sensitive, so "History" is
// ignored.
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
        // A missing or non-string room becomes "global".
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
    } else if (*action == "history") {
        // This branch and the next return their own result, which may be `refused`, instead of
        // filling `a`.
        return read_history(value);
    } else if (*action == "conversations") {
        return read_conversations(value);
    } else {
        return std::nullopt;
    }
    return a;
}

}  // namespace orvi::web
