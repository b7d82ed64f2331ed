/*
 * Tests the chat payload code from outside, through its public functions only: reading ChatMessage
 * records in object and array form, the inputs that must be rejected, writing and reading back,
 * room message output, topic names, and how direct and gossip payloads are interpreted. Most
 * ChatMessage cases start from one valid message held as raw JSON member text, then swap, drop,
 * append or repeat a single member, so each case differs from an accepted message in one place.
 * Cases are tables of name, input and expected value, run in a loop with the name attached to each
 * failure. No test depends on another or shares mutable state.
 */
#include "chat/src/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/src/utf8.hpp"

namespace orvi::chat {
namespace {

// Used to build the expected text wherever invalid UTF-8 bytes are replaced, both in written room
// messages and in direct payloads shown as plain text.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A ChatMessage written as raw JSON members, so single members can be
// replaced, dropped or repeated to build the cases below.
struct Member {
    std::string key;
    std::string raw;  // the value as JSON text
};

// The baseline every ChatMessage case mutates. Member order matters: array_of emits the values in
// this order, which is the array form's slot order id, sender, sender_name, content, timestamp,
// signature. The signature holds 0 and 255, the two ends of the accepted byte range.
std::vector<Member> valid_members() {
    return {
        {"id", R"("m-1")"},
        {"sender", R"("12D3KooWSender")"},
        {"sender_name", R"("alice")"},
        {"content", R"({"Text":"hello"})"},
        {"timestamp", R"("2024-05-01T12:00:00Z")"},
        {"signature", "[0,7,255]"},
    };
}

// Joins members with no whitespace and writes keys without escaping, so keys must be plain.
// Because raw values are pasted verbatim, a value can smuggle in further members:
// message_with("id", R"("m-1","id":"m-1")") yields {"id":"m-1","id":"m-1","sender":...}, which is
// how the duplicate-key cases are built.
std::string object_of(const std::vector<Member>& members) {
    std::string out = "{";
    for (const auto& m : members) {
        // Anything past the opening brace means a member is already written, so a comma goes
        // before every member but the first.
        if (out.size() > 1) out += ',';
        out += '"' + m.key + "\":" + m.raw;
    }
    return out + "}";
}

// Keeps only the values, in member order, so without("sender_name") shifts content into slot 2 and
// leaves five values, and an appended member makes seven.
std::string array_of(const std::vector<Member>& members) {
    std::string out = "[";
    for (const auto& m : members) {
        if (out.size() > 1) out += ',';
        out += m.raw;
    }
    return out + "]";
}

// The valid message with one member's value replaced (or added at the end).
std::vector<Member> with(std::string key, std::string raw) {
    // Only the first member with a matching key is replaced, and the function returns at once; a
    // key not in the baseline falls through and is appended, so message_with("extra", ...) adds a
    // seventh member.
    auto members = valid_members();
    for (auto& m : members) {
        if (m.key == key) {
            m.raw = std::move(raw);
            return members;
        }
    }
    members.push_back({std::move(key), std::move(raw)});
    return members;
}

// Removes every member with that key; an unknown key leaves all six in place.
std::vector<Member> without(const std::string& key) {
    auto members = valid_members();
    std::erase_if(members, [&](const Member& m) { return m.key == key; });
    return members;
}

std::string message_with(std::string key, std::string raw) {
    return object_of(with(std::move(key), std::move(raw)));
}

std::string content_with(std::string raw) {
    return message_with("content", std::move(raw));
}

// Expected-value builders, compared through ChatContent's defaulted equality, which checks the
// variant alternative as well as its fields.
ChatContent text(std::string t) {
    return ChatContent{ChatContent::Text{std::move(t)}};
}
ChatContent file(std::string name, std::uint64_t size, std::string hash) {
    return ChatContent{ChatContent::File{std::move(name), size, std::move(hash)}};
}

TEST(ChatMessage, ReadsEveryFieldOfTheObjectForm) {
    auto msg = parse_chat_message(object_of(valid_members()));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->id, "m-1");
    EXPECT_EQ(msg->sender, "12D3KooWSender");
    EXPECT_EQ(msg->sender_name, "alice");
    EXPECT_EQ(msg->content, text("hello"));
    // The expected value is the instant of the baseline timestamp with a zero sub-second part; the
    // .5Z case at 631 shows that the second value holds nanoseconds.
    EXPECT_EQ(msg->timestamp, (base::UtcTime{1714564800, 0}));
    EXPECT_EQ(msg->signature, (std::vector<std::uint8_t>{0, 7, 255}));

    // The array form carries the same six values in key order.
    auto from_array = parse_chat_message(array_of(valid_members()));
    ASSERT_TRUE(from_array);
    // Whole-record equality, so all six fields must match between the two forms, not just the ones
    // checked above.
    EXPECT_EQ(*from_array, *msg);
}

TEST(ChatMessage, AcceptsEveryAllowedSpelling) {
    // No sender_name key at all, an empty signature array, keys in reverse order, spaces, tabs and
    // a trailing CR LF: this case proves sender_name is optional in object form and that layout is
    // free.
    const std::string spaced =
        " {\n \"signature\" : [ ] ,\t\"timestamp\":\"2024-05-01T12:00:00Z\", \"content\": "
        "{ \"Text\" : \"hi\" }, \"sender\":\"s\", \"id\":\"i\" }\r\n";
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::string> sender_name;
        ChatContent content;
    };
    // Note "sender_name empty" expects "" rather than nullopt: an empty string is kept, while only
    // null or an absent key give no name.
    const Case cases[] = {
        {"whitespace, other key order, no sender_name", spaced, std::nullopt, text("hi")},
        {"sender_name null", message_with("sender_name", "null"), std::nullopt, text("hello")},
        {"sender_name empty", message_with("sender_name", R"("")"), "", text("hello")},
        {"unknown keys ignored", message_with("extra", R"({"nested":[1,{"x":null}]})"), "alice",
         text("hello")},
        {"escaped text", content_with(R"({"Text":"a\"b\\c\n\u00e9\ud83d\ude00"})"), "alice",
         text("a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80")},
        {"empty text", content_with(R"({"Text":""})"), "alice", text("")},
        {"file object", content_with(R"({"File":{"name":"a.txt","size":12,"hash":"h"}})"), "alice",
         file("a.txt", 12, "h")},
        {"file object, other order, unknown key",
         content_with(R"({"File":{"hash":"h","x":true,"size":0,"name":"n"}})"), "alice",
         file("n", 0, "h")},
        {"file size 2^64-1",
         content_with(R"({"File":{"name":"n","size":18446744073709551615,"hash":"h"}})"), "alice",
         file("n", 18446744073709551615u, "h")},
        {"file array", content_with(R"({"File":["n",5,"h"]})"), "alice", file("n", 5, "h")},
        {"array form, sender_name null", array_of(with("sender_name", "null")), std::nullopt,
         text("hello")},
        {"array form, file array", array_of(with("content", R"({"File":["n",1,"h"]})")), "alice",
         file("n", 1, "h")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_chat_message(c.json);
        // chain() is only evaluated when the assertion fails, and prints the nested reasons the
        // reader gave.
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->sender_name, c.sender_name);
        EXPECT_EQ(r->content, c.content);
    }
}

TEST(ChatMessage, TimestampWithAnyOffsetIsHeldInUtc) {
    // All three inputs name the same instant: 14:00 at +02:00 and 07:30 at -04:30 both come to
    // 12:00 UTC, so the offset is applied, not stored.
    const std::pair<const char*, base::UtcTime> cases[] = {
        {R"("2024-05-01T14:00:00+02:00")", {1714564800, 0}},
        {R"("2024-05-01T07:30:00-04:30")", {1714564800, 0}},
        {R"("2024-05-01T12:00:00.5Z")", {1714564800, 500'000'000}},
    };
    for (const auto& [raw, expected] : cases) {
        auto msg = parse_chat_message(message_with("timestamp", raw));
        ASSERT_TRUE(msg) << raw;
        EXPECT_EQ(msg->timestamp, expected) << raw;
    }
}

TEST(ChatMessage, RejectsWhatIsNotAChatMessage) {
    struct Case {
        const char* name;
        std::string json;
    };
    // Every case must fail. Some are worth reading closely: "file size -0" is rejected although
    // its value is zero, because only integers written without a sign qualify; "file size 2^64" is
    // one past the largest accepted size, tested as accepted in the case table above; "array
    // without sender_name slot" fails because, unlike the object form, the array form needs all
    // six slots even though sender_name may be null there.
    const Case cases[] = {
        // Not JSON, or not an object or array.
        {"empty input", ""},
        {"plain text", "hello"},
        {"trailing garbage", object_of(valid_members()) + "x"},
        {"a string", R"("hello")"},
        {"a number", "42"},
        {"invalid UTF-8 in a string", content_with("{\"Text\":\"\xFF\"}")},
        // Missing required keys.
        {"no id", object_of(without("id"))},
        {"no sender", object_of(without("sender"))},
        {"no content", object_of(without("content"))},
        {"no timestamp", object_of(without("timestamp"))},
        {"no signature", object_of(without("signature"))},
        // A key twice, whether the values agree or not, known or unknown.
        {"id twice", message_with("id", R"("m-1","id":"m-1")")},
        {"sender_name twice", message_with("sender_name", R"(null,"sender_name":"bob")")},
        {"signature twice", message_with("signature", R"([],"signature":[1])")},
        {"unknown key twice", message_with("extra", R"(1,"extra":2)")},
        {"file key twice", content_with(R"({"File":{"name":"n","size":1,"size":1,"hash":"h"}})")},
        // Wrong types.
        {"id number", message_with("id", "1")},
        {"sender null", message_with("sender", "null")},
        {"sender_name number", message_with("sender_name", "7")},
        {"sender_name false", message_with("sender_name", "false")},
        {"timestamp number", message_with("timestamp", "1714564800")},
        {"timestamp not RFC 3339", message_with("timestamp", R"("2024-05-01 12:00:00")")},
        {"timestamp without offset", message_with("timestamp", R"("2024-05-01T12:00:00")")},
        {"signature string", message_with("signature", R"("AAEC")")},
        {"signature 256", message_with("signature", "[1,256]")},
        {"signature -1", message_with("signature", "[-1]")},
        {"signature float", message_with("signature", "[1.0]")},
        {"signature nested", message_with("signature", "[[1]]")},
        // Content.
        {"bare Text", content_with(R"("Text")")},
        {"bare File", content_with(R"("File")")},
        {"content empty object", content_with("{}")},
        {"content two variants", content_with(R"({"Text":"a","File":["n",1,"h"]})")},
        {"content Text twice", content_with(R"({"Text":"a","Text":"b"})")},
        {"content with an extra key", content_with(R"({"Text":"a","x":1})")},
        {"unknown variant", content_with(R"({"Image":"a"})")},
        {"variant in lower case", content_with(R"({"text":"a"})")},
        {"Text not a string", content_with(R"({"Text":["a"]})")},
        {"Text null", content_with(R"({"Text":null})")},
        {"content array", content_with(R"(["Text","a"])")},
        {"file without name", content_with(R"({"File":{"size":1,"hash":"h"}})")},
        {"file without size", content_with(R"({"File":{"name":"n","hash":"h"}})")},
        {"file without hash", content_with(R"({"File":{"name":"n","size":1}})")},
        {"file name number", content_with(R"({"File":{"name":1,"size":1,"hash":"h"}})")},
        {"file hash null", content_with(R"({"File":{"name":"n","size":1,"hash":null}})")},
        {"file size -1", content_with(R"({"File":{"name":"n","size":-1,"hash":"h"}})")},
        {"file size -0", content_with(R"({"File":{"name":"n","size":-0,"hash":"h"}})")},
        {"file size 1.5", content_with(R"({"File":{"name":"n","size":1.5,"hash":"h"}})")},
        {"file size 1.0", content_with(R"({"File":{"name":"n","size":1.0,"hash":"h"}})")},
        {"file size 1e3", content_with(R"({"File":{"name":"n","size":1e3,"hash":"h"}})")},
        {"file size 2^64",
         content_with(R"({"File":{"name":"n","size":18446744073709551616,"hash":"h"}})")},
        {"file size string", content_with(R"({"File":{"name":"n","size":"1","hash":"h"}})")},
        {"file array of two", content_with(R"({"File":["n",1]})")},
        {"file array of four", content_with(R"({"File":["n",1,"h","x"]})")},
        {"file array out of order", content_with(R"({"File":[1,"n","h"]})")},
        {"file array size -1", content_with(R"({"File":["n",-1,"h"]})")},
        {"file a string", content_with(R"({"File":"n"})")},
        // Array form.
        {"array of five", array_of(without("signature"))},
        {"array of seven", array_of(with("extra", "1"))},
        {"array without sender_name slot", array_of(without("sender_name"))},
        {"array out of order", R"(["m-1","s",null,"2024-05-01T12:00:00Z",{"Text":"hi"},[]])"},
        {"empty array", "[]"},
    };
    for (const auto& c : cases) {
        // Only failure is checked here, not the reason, so a case may fail for a reason other than
        // the one its name gives and still pass.
        EXPECT_FALSE(parse_chat_message(c.json)) << c.name << ": " << c.json;
    }
}

TEST(ChatMessage, WrittenMessageReadsBackWithItsIdAndText) {
    struct Case {
        const char* what;
        ChatMessage m;
    };
    ChatMessage text;
    text.id = "0123abcd";
    text.sender = "12D3KooWsender";
    text.sender_name = "alice";
    text.content.value = ChatContent::Text{"hi \"there\"\n\u00e9"};
    text.timestamp = *base::parse_rfc3339("2026-12-16T10:00:00.5Z");
    // Copies the text message, then drops its name and switches to file content, so the null
    // sender_name and the File object are also written and read back.
    ChatMessage file = text;
    file.sender_name.reset();
    file.content.value = ChatContent::File{"a.txt", 3, "h"};
    // Not put through the round trip below: writing replaces the invalid byte, so the read-back
    // text would differ from the original. It is checked only through interpret_direct_payload at
    // 747.
    ChatMessage bad_utf8 = text;
    bad_utf8.content.value = ChatContent::Text{"bad \xff"};
    for (const Case& c : {Case{"text", text}, Case{"file, no name", file}}) {
        const std::string json = write_chat_message(c.m);
        // dump(-1) writes no spaces, so a key followed by colon and space would mean indented
        // output; this holds only because none of these values contain that sequence.
        EXPECT_EQ(json.find("\": "), std::string::npos) << c.what;  // compact
        auto back = read_chat_message(json);
        ASSERT_TRUE(back) << c.what << ": " << back.error().message();
        // Full equality covers the half-second timestamp and the empty signature, so the RFC 3339
        // writer must keep the fraction for this to pass.
        EXPECT_EQ(*back, c.m) << c.what;
    }
    // A receiver shows the text and keeps the id; invalid UTF-8 is written
    // as U+FFFD rather than failing.
    EXPECT_EQ(interpret_direct_payload(write_chat_message(text), "x"),
              DirectPayload(DirectText{"hi \"there\"\n\u00e9", "0123abcd"}));
    EXPECT_EQ(interpret_direct_payload(write_chat_message(bad_utf8), "x"),
              DirectPayload(DirectText{"bad \xEF\xBF\xBD", "0123abcd"}));
}

TEST(RoomMessage, WritesCompactJsonWithSortedKeys) {
    struct Case {
        RoomMessage msg;
        std::string json;
    };
    const Case cases[] = {
        {{"global", "12D3KooWA", std::nullopt, "hi"},
         R"({"room":"global","sender":"12D3KooWA","sender_name":null,"text":"hi","type":"room_msg"})"},
        {{"Lobby", "12D3KooWB", "bob", ""},
         R"({"room":"Lobby","sender":"12D3KooWB","sender_name":"bob","text":"","type":"room_msg"})"},
        // Quotes, backslashes and control characters are escaped; other
        // characters, including non-ASCII, are written as UTF-8.
        {{"caf\xC3\xA9", "p", "\xE2\x98\x83", "say \"hi\" \\o/\n\t\x01\x1F\x7F \xF0\x9F\x98\x80"},
         "{\"room\":\"caf\xC3\xA9\",\"sender\":\"p\",\"sender_name\":\"\xE2\x98\x83\","
         "\"text\":\"say \\\"hi\\\" \\\\o/\\n\\t\\u0001\\u001f\x7F \xF0\x9F\x98\x80\","
         "\"type\":\"room_msg\"}"},
        // Invalid UTF-8 cannot be written as JSON; it becomes U+FFFD.
        {{"r", "p", std::nullopt, "a\xFFz"},
         R"({"room":"r","sender":"p","sender_name":null,"text":"a)" + kReplacement +
             R"(z","type":"room_msg"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_room_message(c.msg), c.json);
    }
}

TEST(RoomMessage, WrittenMessageReadsBackAsTheSameRoomMessage) {
    // Room messages are read back through interpret_direct_payload, since that is the reader that
    // recognises them. The third case checks that an empty room stays empty rather than becoming
    // "global", and that a NUL inside the text survives; its std::string is built with an explicit
    // length of 10 because the literal alone would stop at the NUL.
    const RoomMessage msgs[] = {
        {"global", "12D3KooWA", "alice", "plain"},
        {"caf\xC3\xA9 \"room\"", "p", "n\\a\"me", "line\nbreak\ttab\x01 \xE2\x82\xAC \\\" end"},
        {"", "p", std::nullopt, std::string("nul\0inside", 10)},
    };
    for (const auto& m : msgs) {
        const std::string wire = write_room_message(m);
        const DirectPayload read = interpret_direct_payload(wire, "12D3..KooWA");
        const auto* room = std::get_if<DirectRoomMessage>(&read);
        ASSERT_NE(room, nullptr) << wire;
        EXPECT_EQ(room->room, m.room);
        EXPECT_EQ(room->text, m.text);
        // A null sender_name is written as null, which the reader does not take as a string, so
        // the name falls back to the transport label passed in.
        EXPECT_EQ(room->name, m.sender_name.value_or("12D3..KooWA"));
    }
}

TEST(RoomTopic, NamesTopicsAndRoomsVerbatim) {
    EXPECT_EQ(room_topic("Lobby"), "orvi/chat/room/Lobby");
    EXPECT_EQ(room_topic("global"), "orvi/chat/room/global");
    EXPECT_EQ(room_topic("M\xC3\xBCnchen Caf\xC3\xA9"),
              "orvi/chat/room/M\xC3\xBCnchen Caf\xC3\xA9");
    // An empty room gives just the prefix, and room_from_topic maps that topic back to "", so the
    // empty name round-trips.
    EXPECT_EQ(room_topic(""), "orvi/chat/room/");

    const std::pair<const char*, const char*> topics[] = {
        {"orvi/chat/room/Lobby", "Lobby"},
        // A room name holding "/" does not survive the round trip.
        {"orvi/chat/room/a/b", "b"},
        {"orvi/chat/room/", ""},
        {"no-slash", "no-slash"},
        {"", ""},
    };
    for (const auto& [topic, room] : topics) {
        EXPECT_EQ(room_from_topic(topic), room) << topic;
    }
}

TEST(DirectPayload, InterpretsInOrderRoomMessageChatMessagePlainText) {
    // The fallback name for room messages whose sender_name is missing, null, empty or not a
    // string.
    const std::string label = "12D3..Sendr";
    const auto room = [](std::string r, std::string n, std::string t) -> DirectPayload {
        return DirectRoomMessage{std::move(r), std::move(n), std::move(t)};
    };
    const auto plain = [](std::string t) -> DirectPayload { return DirectText{std::move(t), {}}; };
    const auto chat_text = [](std::string t) -> DirectPayload { return DirectText{std::move(t), "m-1"}; };
    // Each lacks one required key, so read_chat_message fails and the whole raw JSON text is shown
    // as plain text, with no id.
    const std::string no_signature = object_of(without("signature"));
    const std::string no_timestamp = object_of(without("timestamp"));
    struct Case {
        const char* name;
        std::string payload;
        DirectPayload expected;
    };
    // Note the "repeated type" case: this path parses with a generic reader that keeps the last
    // duplicate key, while read_chat_message rejects any repeated key. A payload with invalid
    // UTF-8 inside a JSON string fails both JSON readers and falls through to the lossy plain-text
    // path.
    const Case cases[] = {
        // Room messages.
        {"room message",
         R"({"room":"Lobby","sender":"x","sender_name":"bob","text":"hi","type":"room_msg"})",
         room("Lobby", "bob", "hi")},
        {"empty sender_name uses the transport sender",
         R"({"type":"room_msg","room":"r","sender_name":"","text":"t"})", room("r", label, "t")},
        {"null sender_name", R"({"type":"room_msg","room":"r","sender_name":null,"text":"t"})",
         room("r", label, "t")},
        {"sender_name not a string", R"({"type":"room_msg","sender_name":["bob"],"text":"t"})",
         room("global", label, "t")},
        {"no room means global", R"({"type":"room_msg","text":"t"})", room("global", label, "t")},
        {"room not a string", R"({"type":"room_msg","room":1,"text":"t"})",
         room("global", label, "t")},
        {"empty room kept", R"({"type":"room_msg","room":"","text":"t"})", room("", label, "t")},
        {"no text", R"({"type":"room_msg","room":"r"})", room("r", label, "")},
        {"text not a string", R"({"type":"room_msg","text":5})", room("global", label, "")},
        {"whitespace and extra keys",
         " { \"x\" : [1] , \"type\" : \"room_msg\" , \"text\":\"t\" } ",
         room("global", label, "t")},
        {"repeated type: the last one counts", R"({"type":"other","type":"room_msg","text":"t"})",
         room("global", label, "t")},
        // JSON that is not a room message falls through.
        {"type differs in case", R"({"type":"Room_msg","text":"t"})",
         plain(R"({"type":"Room_msg","text":"t"})")},
        {"no type", R"({"room":"r", "text":"t"})", plain(R"({"room":"r", "text":"t"})")},
        {"type not a string", R"({"type":["room_msg"]})", plain(R"({"type":["room_msg"]})")},
        {"array holding room_msg", R"(["room_msg"])", plain(R"(["room_msg"])")},
        {"JSON string", R"("room_msg")", plain(R"("room_msg")")},
        // ChatMessages.
        {"chat message text", object_of(valid_members()), chat_text("hello")},
        {"chat message empty text", content_with(R"({"Text":""})"), chat_text("")},
        {"chat message file", content_with(R"({"File":{"name":"a","size":1,"hash":"h"}})"),
         chat_text("<file>")},
        {"chat message array form", array_of(valid_members()), chat_text("hello")},
        {"chat message without signature is plain text", no_signature, plain(no_signature)},
        {"chat message without timestamp is plain text", no_timestamp, plain(no_timestamp)},
        // Plain text.
        {"typed line", "hello there", plain("hello there")},
        {"typed line with braces", "{not json", plain("{not json")},
        {"empty payload", "", plain("")},
        {"non-ASCII", "M\xC3\xBCnchen \xF0\x9F\x91\x8B", plain("M\xC3\xBCnchen \xF0\x9F\x91\x8B")},
        {"invalid UTF-8", "caf\xFF \xE2\x82 end\xC0",
         plain("caf" + kReplacement + " " + kReplacement + " end" + kReplacement)},
        {"NUL byte", std::string("a\0b", 3), plain(std::string("a\0b", 3))},
        {"JSON with invalid UTF-8 in a string", "{\"type\":\"room_msg\",\"text\":\"\xFF\"}",
         plain("{\"type\":\"room_msg\",\"text\":\"" + kReplacement + "\"}")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interpret_direct_payload(c.payload, label), c.expected) << c.name;
    }
}

TEST(GossipPayload, FollowsTheDropAndNamingRules) {
    const std::string topic = room_topic("Lobby");
    // Twenty characters long, so the fallback name of its first 12 characters is "12D3KooWAbCd".
    const std::string peer = "12D3KooWAbCdEfGhIjKl";
    // No recorded origin: the sender check is skipped, so any claimed sender is accepted.
    const std::optional<std::string_view> none;
    const auto chat = [](std::string r, std::string n, std::string t) {
        return std::optional<GossipChat>(GossipChat{std::move(r), std::move(n), std::move(t)});
    };
    const std::optional<GossipChat> dropped;
    struct Case {
        const char* name;
        std::string payload;
        std::optional<std::string_view> source;
        std::optional<GossipChat> expected;
    };
    // The non-ASCII sender is 13 characters: eight two-byte, two three-byte and three four-byte
    // sequences. Cutting at 12 keeps the first eight, both three-byte ones and two of the
    // four-byte ones, 26 bytes in all, never a partial sequence. Unlike the direct path, an empty
    // sender_name is kept as the name, not replaced.
    const Case cases[] = {
        {"not JSON", "hello", peer, dropped},
        {"empty", "", none, dropped},
        {"invalid UTF-8 in JSON", "{\"text\":\"\xFF\"}", none, dropped},
        // The claimed sender must match the recorded origin.
        {"sender matches source", R"({"sender":")" + peer + R"(","sender_name":"al","text":"t"})",
         peer, chat("Lobby", "al", "t")},
        {"sender differs from source",
         R"({"sender":"12D3KooWOther","sender_name":"al","text":"t"})", peer, dropped},
        {"sender differs only in case",
         R"({"sender":"12d3koowabcdefghijkl","sender_name":"al","text":"t"})", peer, dropped},
        {"sender differs, no source", R"({"sender":"12D3KooWOther","text":"t"})", none,
         chat("Lobby", "12D3KooWOthe", "t")},
        {"sender not a string with source", R"({"sender":42,"text":"t"})", peer,
         chat("Lobby", "unknown", "t")},
        {"no sender with source", R"({"text":"t"})", peer, chat("Lobby", "unknown", "t")},
        // Naming.
        {"sender_name empty kept",
         R"({"sender":"12D3KooWAbCdEfGhIjKl","sender_name":"","text":"t"})", peer,
         chat("Lobby", "", "t")},
        {"no sender_name: first 12 characters", R"({"sender":"12D3KooWAbCdEfGhIjKl","text":"t"})",
         peer, chat("Lobby", "12D3KooWAbCd", "t")},
        {"sender_name null", R"({"sender":"12D3KooWAbCdEfGhIjKl","sender_name":null,"text":"t"})",
         none, chat("Lobby", "12D3KooWAbCd", "t")},
        {"short sender", R"({"sender":"bob","text":"t"})", none, chat("Lobby", "bob", "t")},
        {"sender of exactly 12", R"({"sender":"abcdefghijkl","text":"t"})", none,
         chat("Lobby", "abcdefghijkl", "t")},
        {"non-ASCII sender cut at characters",
         "{\"sender\":"
         "\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC"
         "\xE2\x82\xAC\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\",\"text\":\"t\"}",
         none,
         chat("Lobby",
              "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC\xE2\x82"
              "\xAC\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
              "t")},
        {"no sender, no sender_name", R"({"text":"t"})", none, chat("Lobby", "unknown", "t")},
        {"sender_name number, no sender", R"({"sender_name":7,"text":"t"})", none,
         chat("Lobby", "unknown", "t")},
        // Text.
        {"no text", R"({"sender_name":"al"})", none, dropped},
        {"empty text", R"({"sender_name":"al","text":""})", none, dropped},
        {"text not a string", R"({"sender_name":"al","text":1})", none, dropped},
        {"JSON array", R"(["text"])", none, dropped},
        {"JSON string", R"("text")", none, dropped},
        {"chat message", object_of(valid_members()), none, dropped},
        // Room.
        {"room given", R"({"room":"Other","text":"t"})", none, chat("Other", "unknown", "t")},
        {"room not a string", R"({"room":null,"text":"t"})", none, chat("Lobby", "unknown", "t")},
        {"room message object",
         R"({"room":"global","sender":"12D3KooWAbCdEfGhIjKl","sender_name":null,"text":"hi","type":"room_msg"})",
         peer, chat("global", "12D3KooWAbCd", "hi")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interpret_gossip_payload(c.payload, c.source, topic), c.expected) << c.name;
    }

    // A message without "room" takes the room of whatever topic it came on.
    EXPECT_EQ(interpret_gossip_payload(R"({"text":"t"})", none, "plain-topic"),
              chat("plain-topic", "unknown", "t"));
}

TEST(Readers, SurviveDeeplyNestedInput) {
    // Two depths, each with array and object nesting. Whatever the reader does at a given depth,
    // the outcome is the same: no ChatMessage, the raw text shown as a direct payload since there
    // is no "type", and a dropped gossip message since there is no "text".
    for (const std::size_t depth : {std::size_t{200}, std::size_t{100'000}}) {
        for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
            std::string payload;
            for (std::size_t i = 0; i < depth; ++i) payload += open;
            payload += "1";
            // Closers match the opener, so the payload is balanced JSON; the ASCII bytes also come
            // back unchanged from the lossy plain-text path.
            payload += std::string(depth, open == "[" ? ']' : '}');
            EXPECT_FALSE(parse_chat_message(payload));
            EXPECT_EQ(interpret_direct_payload(payload, "x"), DirectPayload(DirectText{payload, {}}));
            EXPECT_FALSE(interpret_gossip_payload(payload, std::nullopt, "t"));
        }
    }
}

}  // namespace
}  // namespace orvi::chat
