// Chat payload formats: the ChatMessage record a node accepts in direct
// messages, the room message object it writes and accepts, the names of room
// topics, and the order in which a received payload is interpreted.
//
// Everything here is pure: bytes in, values out, no I/O and no shared state,
// so any thread may call it. Payloads come from peers and are never trusted;
// every reader returns "not this format" (or drops the payload) instead of
// failing loudly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/result.hpp"
#include "base/src/rfc3339.hpp"

namespace orvi::chat {

// What a ChatMessage carries: encoded as an object with exactly one key, the
// variant's name: {"Text": "..."} or {"File": {"name", "size", "hash"}}.
struct ChatContent {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct File {
        std::string name;
        std::uint64_t size = 0;  // bytes
        std::string hash;        // content hash as text
        bool operator==(const File&) const = default;
    };

    std::variant<Text, File> value;
    bool operator==(const ChatContent&) const = default;
};

// A chat record received in a direct message. This node only reads these;
// "sender", "id" and "signature" are kept as given and never interpreted.
struct ChatMessage {
    std::string id;
    std::string sender;  // peer ID text as written by the sender, not trusted
    std::optional<std::string> sender_name;
    ChatContent content;
    base::UtcTime timestamp;
    std::vector<std::uint8_t> signature;
    bool operator==(const ChatMessage&) const = default;
};

// Reads a ChatMessage from JSON text: either an object with the keys "id",
// "sender", "sender_name" (optional, string or null), "content", "timestamp"
// and "signature", or an array of exactly those six values in that order.
// Missing keys, repeated keys and values of the wrong type are errors;
// unknown keys are ignored. The error says what was wrong.
base::Result<ChatMessage> read_chat_message(std::string_view json);

// read_chat_message without the reason.
std::optional<ChatMessage> parse_chat_message(std::string_view json);

// Compact JSON of a ChatMessage, keys in ascending order, "sender_name"
// null when absent, "timestamp" in RFC 3339. Invalid UTF-8 is written as
// U+FFFD. This is how the node sends personal messages: every reader of
// direct messages shows the text, and the id lets a receiver that knows
// it drop a copy it already has.
std::string write_chat_message(const ChatMessage& message);

// One line of room chat as this node writes it.
struct RoomMessage {
    std::string room;                        // "global" for the general room
    std::string sender;                      // peer ID text
    std::optional<std::string> sender_name;  // registered name without ".orvi"
    std::string text;
};

// Compact JSON with the keys in ascending order: "room", "sender",
// "sender_name" (null when absent), "text", "type" (always "room_msg").
// Invalid UTF-8 in any field is written as U+FFFD rather than failing.
std::string write_room_message(const RoomMessage& message);

// "orvi/chat/room/" followed by the room name exactly as given.
std::string room_topic(std::string_view room);

// The part of a topic after its last "/", or the whole topic without one.
std::string room_from_topic(std::string_view topic);

// A direct-message payload that turned out to be a room message.
struct DirectRoomMessage {
    std::string room;
    std::string name;  // display name of the sender
    std::string text;
    bool operator==(const DirectRoomMessage&) const = default;
};

// A direct-message payload shown as plain chat text.
struct DirectText {
    std::string text;
    std::string id;  // a ChatMessage's "id"; empty for plain text
    bool operator==(const DirectText&) const = default;
};

using DirectPayload = std::variant<DirectRoomMessage, DirectText>;

// Interprets the payload of a received direct message, in order:
//  1. a JSON object whose "type" is "room_msg" is a room message (room
//     defaults to "global", text to empty, name to `sender_short_label`
//     unless "sender_name" is a non-empty string);
//  2. a ChatMessage shows its text, or "<file>" for file content;
//  3. anything else is shown as text, invalid UTF-8 replaced by U+FFFD.
// Every payload yields something to show.
DirectPayload interpret_direct_payload(std::string_view bytes, std::string_view sender_short_label);

// A chat line received on a gossip topic.
struct GossipChat {
    std::string room;
    std::string name;
    std::string text;
    bool operator==(const GossipChat&) const = default;
};

// Interprets a gossip message received on `topic`. `source_peer` is the
// originating peer's ID text when the message records one. Returns nothing
// (the message is dropped) when the bytes are not JSON, when "sender"
// contradicts the originating peer, or when there is no non-empty "text".
std::optional<GossipChat> interpret_gossip_payload(std::string_view bytes,
                                                   std::optional<std::string_view> source_peer,
                                                   std::string_view topic);

}  // namespace orvi::chat
