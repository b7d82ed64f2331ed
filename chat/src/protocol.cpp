#include "chat/src/protocol.hpp"

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/src/json.hpp"
#include "base/src/utf8.hpp"

namespace orvi::chat {
namespace {

using base::Error;
using base::OrderedJson;
using base::Result;

constexpr std::string_view kRoomTopicPrefix = "orvi/chat/room/";
constexpr std::string_view kRoomMessageType = "room_msg";
constexpr std::string_view kGlobalRoom = "global";
constexpr std::string_view kFilePlaceholder = "<file>";
constexpr std::string_view kUnknownSender = "unknown";
constexpr std::size_t kGossipNameChars = 12;

Error error(std::string_view what, std::string_view problem) {
    std::string msg(what);
    msg += ": ";
    msg += problem;
    return Error(std::move(msg));
}

std::string in_quotes(std::string_view key) {
    std::string out = "\"";
    out += key;
    out += '"';
    return out;
}

// Looks up the members named in `keys` in an object read with
// parse_json_members; found[i] is set for keys[i] when present. Any member
// name appearing twice, known or not, makes the object invalid: a typed
// record must not depend on which duplicate a reader happens to keep.
template <std::size_t N>
Result<void> find_members(const OrderedJson& object, const std::array<std::string_view, N>& keys,
                          std::array<const OrderedJson*, N>& found, std::string_view what) {
    found.fill(nullptr);
    std::unordered_set<std::string_view> seen;
    for (const auto& [name, value] : object.get_ref<const OrderedJson::object_t&>()) {
        if (!seen.insert(name).second) {
            return error(what, "key " + in_quotes(name) + " appears twice");
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (name == keys[i]) found[i] = &value;
        }
    }
    return {};
}

Result<std::string> read_string(const OrderedJson& v, std::string_view what) {
    if (!v.is_string()) return error(what, "not a string");
    return v.get_ref<const std::string&>();
}

// Only JSON integers without a sign qualify: -1, 1.5, and also 1.0 and 1e3
// (which JSON readers treat as floats) are rejected, as is anything past
// 2^64-1, which the JSON reader turns into a float.
Result<std::uint64_t> read_unsigned(const OrderedJson& v, std::string_view what) {
    if (!v.is_number_unsigned()) return error(what, "not an unsigned integer");
    return v.get<std::uint64_t>();
}

Result<std::optional<std::string>> read_sender_name(const OrderedJson& v) {
    if (v.is_null()) return std::optional<std::string>();
    auto s = read_string(v, "\"sender_name\"");
    if (!s) return std::move(s).error();
    return std::optional<std::string>(std::move(*s));
}

Result<base::UtcTime> read_timestamp(const OrderedJson& v) {
    auto s = read_string(v, "\"timestamp\"");
    if (!s) return std::move(s).error();
    auto t = base::parse_rfc3339(*s);
    if (!t) return error("\"timestamp\"", "not an RFC 3339 date-time");
    return *t;
}

Result<std::vector<std::uint8_t>> read_signature(const OrderedJson& v) {
    if (!v.is_array()) return error("\"signature\"", "not an array");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
            return error("\"signature\"", "holds a value that is not an integer 0 to 255");
        }
        bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    return bytes;
}

// {"name": string, "size": unsigned, "hash": string}, or the same three
// values as an array in that order.
Result<ChatContent::File> read_file(const OrderedJson& v) {
    constexpr std::string_view what = "\"File\" content";
    const OrderedJson* name = nullptr;
    const OrderedJson* size = nullptr;
    const OrderedJson* hash = nullptr;
    if (v.is_array()) {
        if (v.size() != 3) return error(what, "array is not of three values");
        name = &v[0];
        size = &v[1];
        hash = &v[2];
    } else if (v.is_object()) {
        static constexpr std::array<std::string_view, 3> keys{"name", "size", "hash"};
        std::array<const OrderedJson*, 3> found;
        if (auto r = find_members(v, keys, found, what); !r) return std::move(r).error();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (found[i] == nullptr) return error(what, "missing key " + in_quotes(keys[i]));
        }
        name = found[0];
        size = found[1];
        hash = found[2];
    } else {
        return error(what, "neither an object nor an array");
    }

    ChatContent::File file;
    auto n = read_string(*name, "\"name\"");
    if (!n) return std::move(n).error();
    auto s = read_unsigned(*size, "\"size\"");
    if (!s) return std::move(s).error();
    auto h = read_string(*hash, "\"hash\"");
    if (!h) return std::move(h).error();
    file.name = std::move(*n);
    file.size = *s;
    file.hash = std::move(*h);
    return file;
}

// An object with exactly one key naming the variant. A bare "Text" or "File"
// string (a variant without its value) is not content.
Result<ChatContent> read_content(const OrderedJson& v) {
    constexpr std::string_view what = "\"content\"";
    if (!v.is_object()) return error(what, "not an object");
    if (v.size() != 1) return error(what, "does not have exactly one key");
    const auto& [variant, value] = *v.get_ref<const OrderedJson::object_t&>().begin();
    if (variant == "Text") {
        auto text = read_string(value, "\"Text\" content");
        if (!text) return std::move(text).error();
        return ChatContent{ChatContent::Text{std::move(*text)}};
    }
    if (variant == "File") {
        auto file = read_file(value);
        if (!file) return std::move(file).error();
        return ChatContent{std::move(*file)};
    }
    return error(what, "unknown variant " + in_quotes(variant));
}

// The six fields in key order, taken from either the object or array form.
Result<ChatMessage> read_fields(const OrderedJson& id, const OrderedJson& sender,
                                const OrderedJson* sender_name, const OrderedJson& content,
                                const OrderedJson& timestamp, const OrderedJson& signature) {
    ChatMessage msg;
    auto i = read_string(id, "\"id\"");
    if (!i) return std::move(i).error();
    msg.id = std::move(*i);
    auto s = read_string(sender, "\"sender\"");
    if (!s) return std::move(s).error();
    msg.sender = std::move(*s);
    if (sender_name != nullptr) {
        auto n = read_sender_name(*sender_name);
        if (!n) return std::move(n).error();
        msg.sender_name = std::move(*n);
    }
    auto c = read_content(content);
    if (!c) return std::move(c).error();
    msg.content = std::move(*c);
    auto t = read_timestamp(timestamp);
    if (!t) return std::move(t).error();
    msg.timestamp = *t;
    auto sig = read_signature(signature);
    if (!sig) return std::move(sig).error();
    msg.signature = std::move(*sig);
    return msg;
}

// A string member of a generic JSON value, or nullptr when `v` is not an
// object, lacks the member, or holds something other than a string there.
const std::string* string_member(const nlohmann::json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Parses arbitrary bytes as one generic JSON value; a discarded value when
// they are not JSON. Duplicate keys keep the last occurrence.
nlohmann::json parse_generic(std::string_view bytes) {
    return nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
}

// The first `n` characters (code points) of UTF-8 text, all of it when
// shorter. Never cuts inside a multi-byte sequence.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {  // not a continuation byte: a new character
            if (count == n) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

}  // namespace

Result<ChatMessage> read_chat_message(std::string_view json) {
    constexpr std::string_view what = "ChatMessage";
    auto parsed = base::parse_json_members(json);
    if (!parsed) return std::move(parsed).error().context("ChatMessage: not JSON");
    const OrderedJson& v = *parsed;

    if (v.is_array()) {
        if (v.size() != 6) return error(what, "array is not of six values");
        return read_fields(v[0], v[1], &v[2], v[3], v[4], v[5]);
    }
    if (!v.is_object()) return error(what, "neither an object nor an array");

    static constexpr std::array<std::string_view, 6> keys{"id",      "sender",    "sender_name",
                                                          "content", "timestamp", "signature"};
    std::array<const OrderedJson*, 6> found;
    if (auto r = find_members(v, keys, found, what); !r) return std::move(r).error();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (found[i] == nullptr && keys[i] != "sender_name") {
            return error(what, "missing key " + in_quotes(keys[i]));
        }
    }
    return read_fields(*found[0], *found[1], found[2], *found[3], *found[4], *found[5]);
}

std::optional<ChatMessage> parse_chat_message(std::string_view json) {
    auto msg = read_chat_message(json);
    if (!msg) return std::nullopt;
    return std::move(*msg);
}

std::string write_chat_message(const ChatMessage& message) {
    nlohmann::json content = nlohmann::json::object();
    if (const auto* text = std::get_if<ChatContent::Text>(&message.content.value)) {
        content["Text"] = text->text;
    } else {
        const auto& file = std::get<ChatContent::File>(message.content.value);
        content["File"] = {{"name", file.name}, {"size", file.size}, {"hash", file.hash}};
    }
    nlohmann::json j = nlohmann::json::object();
    j["content"] = std::move(content);
    j["id"] = message.id;
    j["sender"] = message.sender;
    j["sender_name"] = message.sender_name ? nlohmann::json(*message.sender_name) : nlohmann::json(nullptr);
    j["signature"] = message.signature;
    j["timestamp"] = base::format_rfc3339(message.timestamp);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_room_message(const RoomMessage& message) {
    // nlohmann::json keeps object keys in a std::map, so they come out in
    // ascending byte order.
    nlohmann::json j = nlohmann::json::object();
    j["room"] = message.room;
    j["sender"] = message.sender;
    j["sender_name"] =
        message.sender_name ? nlohmann::json(*message.sender_name) : nlohmann::json(nullptr);
    j["text"] = message.text;
    j["type"] = kRoomMessageType;
    // Strings that are not valid UTF-8 are written with U+FFFD instead of
    // making the writer throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string room_topic(std::string_view room) {
    std::string topic(kRoomTopicPrefix);
    topic += room;
    return topic;
}

std::string room_from_topic(std::string_view topic) {
    const auto slash = topic.rfind('/');
    if (slash == std::string_view::npos) return std::string(topic);
    return std::string(topic.substr(slash + 1));
}

DirectPayload interpret_direct_payload(std::string_view bytes,
                                       std::string_view sender_short_label) {
    const nlohmann::json j = parse_generic(bytes);
    const std::string* type = string_member(j, "type");
    if (type != nullptr && *type == kRoomMessageType) {
        DirectRoomMessage room_msg;
        const std::string* room = string_member(j, "room");
        room_msg.room = room != nullptr ? *room : std::string(kGlobalRoom);
        const std::string* text = string_member(j, "text");
        if (text != nullptr) room_msg.text = *text;
        const std::string* name = string_member(j, "sender_name");
        room_msg.name = name != nullptr && !name->empty() ? *name : std::string(sender_short_label);
        return room_msg;
    }

    if (auto msg = parse_chat_message(bytes)) {
        if (auto* text = std::get_if<ChatContent::Text>(&msg->content.value)) {
            return DirectText{std::move(text->text), std::move(msg->id)};
        }
        return DirectText{std::string(kFilePlaceholder), std::move(msg->id)};
    }

    return DirectText{base::utf8_lossy(bytes), {}};
}

std::optional<GossipChat> interpret_gossip_payload(std::string_view bytes,
                                                   std::optional<std::string_view> source_peer,
                                                   std::string_view topic) {
    const nlohmann::json j = parse_generic(bytes);
    if (j.is_discarded()) return std::nullopt;

    // The claimed sender must agree with the peer the message records as its
    // origin; without a recorded origin there is nothing to check against.
    const std::string* sender = string_member(j, "sender");
    if (source_peer && sender != nullptr && *sender != *source_peer) return std::nullopt;

    GossipChat chat;
    if (const std::string* name = string_member(j, "sender_name")) {
        chat.name = *name;
    } else if (sender != nullptr) {
        chat.name = first_chars(*sender, kGossipNameChars);
    } else {
        chat.name = kUnknownSender;
    }

    const std::string* text = string_member(j, "text");
    if (text == nullptr || text->empty()) return std::nullopt;
    chat.text = *text;

    const std::string* room = string_member(j, "room");
    chat.room = room != nullptr ? *room : room_from_topic(topic);
    return chat;
}

}  // namespace orvi::chat
