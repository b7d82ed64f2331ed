// Reading the actions a browser sends: what each kind takes from its JSON,
// what is ignored without an answer, and the reasons the answering actions
// give for what they refuse.
#include "orvi-node/src/web/ws_action_parse.hpp"

#include <gtest/gtest.h>

#include "orvi-node/src/test_support.hpp"

namespace orvi::web {
namespace {

using Kind = WsAction::Kind;

// The JSON text is parsed first. EXPECT_TRUE flags a malformed test string as a failure, so it can
// never pass as an ignored action.
std::optional<WsAction> read(const std::string& json) {
    auto value = base::parse_json_members(json);
    EXPECT_TRUE(value) << json;
    if (!value) return std::nullopt;
    return read_ws_action(*value);
}

// Each case gives the JSON, the expected kind or nothing when the action is ignored, and the room
// expected in the result.
TEST(WsActionParse, OriginalActionsAndWhatIsIgnored) {
    struct Case {
        const char* json;
        std::optional<Kind> kind;  // nothing: ignored
        // The default is empty because only chat and join_room fill `room`; every other kind must
        // leave it untouched.
        const char* room = "";
    };
    // The first half covers each original action. The rest cover missing or wrong-typed members,
    // unknown or wrongly cased names, a non-string "action", a missing "action" member, and values
    // that are not objects.
    const Case cases[] = {
        {R"({"action":"dm","peer_id":"P","text":"hi"})", Kind::dm},
        {R"({"action":"msg","name":"bob","text":"hi"})", Kind::msg},
        {R"({"action":"resolve","name":"bob"})", Kind::lookup},
        {R"({"action":"chat","text":"x"})", Kind::chat, "global"},
        {R"({"action":"chat","text":"x","room":7})", Kind::chat, "global"},
        {R"({"action":"room_message","text":"x","room":"dev"})", Kind::chat, "dev"},
        {R"({"action":"register","name":"Alice"})", Kind::register_},
        {R"({"action":"join_room","room":"dev"})", Kind::join_room, "dev"},
        {R"({"action":"dm","peer_id":"P"})", std::nullopt},
        {R"({"action":"dm","peer_id":1,"text":"x"})", std::nullopt},
        {R"({"action":"msg","name":"bob"})", std::nullopt},
        {R"({"action":"join_room","room":3})", std::nullopt},
        {R"({"action":"fly"})", std::nullopt},
        {R"({"action":"History","conversation":"#global"})", std::nullopt},
        {R"({"action":5})", std::nullopt},
        {R"({"type":"history"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {R"("history")", std::nullopt},
    };
    // An ignored action must come back empty. The `continue` skips the member checks for those
    // cases.
    for (const Case& c : cases) {
        auto a = read(c.json);
        ASSERT_EQ(a.has_value(), c.kind.has_value()) << c.json;
        if (!a) continue;
        EXPECT_EQ(a->kind, *c.kind) << c.json;
        // For chat without a usable room this checks the "global" fallback; for the other kinds it
        // checks that room stays empty.
        EXPECT_EQ(a->room, c.room) << c.json;
    }
}

// Every case here returns a value, either the accepted kind or `refused` with its exact reason
// text.
TEST(WsActionParse, HistoryAndConversations) {
    // A real peer ID from test_support, so its base58 form is also the key that read_history
    // stores.
    const std::string peer = testing::make_peer().to_base58();
    struct Case {
        std::string json;
        Kind kind;
        // For history the accepted key is expected; for refused, the string as sent, or empty when
        // it was not a string.
        std::string conversation;  // history: the key; refused: as sent
        std::optional<std::int64_t> before;
        std::size_t limit;
        std::string error;  // refused only
    };
    // INT64_MAX written as JSON text, to check the upper edge of positive_field.
    const std::string big = "9223372036854775807";  // the largest seq there can be
    // The accepted rows check the defaults (50, 100) and the caps (200, 500). The refused rows
    // check each reason text. A refused row expects limit 0 because no limit is ever set on it.
    const Case cases[] = {
        // Accepted, with the default and the cap of the limit.
        {R"({"action":"history","conversation":"#global"})", Kind::history, "#global", {}, 50, ""},
        {R"({"action":"history","conversation":")" + peer + R"(","before":120,"limit":10})", Kind::history, peer,
         120, 10, ""},
        {R"({"action":"history","conversation":"#","limit":100000})", Kind::history, "#", {}, 200, ""},
        {R"({"action":"history","conversation":"#a b","before":null,"limit":null})", Kind::history, "#a b", {}, 50,
         ""},
        {R"({"action":"history","conversation":"#x","before":)" + big + "}", Kind::history, "#x",
         INT64_MAX, 50, ""},
        {R"({"action":"conversations"})", Kind::conversations, "", {}, 100, ""},
        {R"({"action":"conversations","limit":3})", Kind::conversations, "", {}, 3, ""},
        {R"({"action":"conversations","limit":99999})", Kind::conversations, "", {}, 500, ""},
        // Refused, with the reason.
        {R"({"action":"history"})", Kind::refused, "", {}, 0,
         "\"conversation\" must be a peer ID, or # and a room name"},
        {R"({"action":"history","conversation":""})", Kind::refused, "", {}, 0,
         "\"conversation\" must be a peer ID, or # and a room name"},
        {R"({"action":"history","conversation":["#global"]})", Kind::refused, "", {}, 0,
         "\"conversation\" must be a peer ID, or # and a room name"},
        {R"({"action":"history","conversation":"global"})", Kind::refused, "global", {}, 0,
         "\"conversation\" is neither a peer ID nor # and a room name"},
        {R"({"action":"history","conversation":"alice.orvi"})", Kind::refused, "alice.orvi", {}, 0,
         "\"conversation\" is neither a peer ID nor # and a room name"},
        {R"({"action":"history","conversation":"#g","before":0})", Kind::refused, "#g", {}, 0,
         "\"before\" must be a whole number of at least 1"},
        {R"({"action":"history","conversation":"#g","before":-4})", Kind::refused, "#g", {}, 0,
         "\"before\" must be a whole number of at least 1"},
        {R"({"action":"history","conversation":"#g","before":"12"})", Kind::refused, "#g", {}, 0,
         "\"before\" must be a whole number of at least 1"},
        {R"({"action":"history","conversation":"#g","before":1.5})", Kind::refused, "#g", {}, 0,
         "\"before\" must be a whole number of at least 1"},
        {R"({"action":"history","conversation":"#g","before":18446744073709551615})", Kind::refused, "#g", {},
         0, "\"before\" must be a whole number of at least 1"},
        {R"({"action":"history","conversation":"#g","limit":0})", Kind::refused, "#g", {}, 0,
         "\"limit\" must be a whole number of at least 1"},
        {R"({"action":"history","conversation":"#g","limit":true})", Kind::refused, "#g", {}, 0,
         "\"limit\" must be a whole number of at least 1"},
        {R"({"action":"conversations","limit":-1})", Kind::refused, "", {}, 0,
         "\"limit\" must be a whole number of at least 1"},
    };
    // Every row compares the same five members, so any member a kind should leave untouched must
    // still hold its default.
    for (const Case& c : cases) {
        auto a = read(c.json);
        ASSERT_TRUE(a) << c.json;
        EXPECT_EQ(a->kind, c.kind) << c.json;
        EXPECT_EQ(a->conversation, c.conversation) << c.json;
        EXPECT_EQ(a->before, c.before) << c.json;
        EXPECT_EQ(a->limit, c.limit) << c.json;
        EXPECT_EQ(a->error, c.error) << c.json;
        if (c.kind == Kind::refused) {
            // The expected action name comes from the JSON itself; this works because no history
            // row contains the word "conversations".
            EXPECT_EQ(a->action, c.json.find("conversations") != std::string::npos ? "conversations" : "history")
                << c.json;
        }
    }
}

}  // namespace
}  // namespace orvi::web
