/*
 * Checks the language-model helpers: text preparation, the exact bytes of each body, that hostile
 * message text stays inside its JSON string, each service's reply paths and fallbacks, config
 * quoting, which parts of a curl call may carry keys and message text, and how settings are read
 * through an environment lookup built from a map.
 */
#include "orvi-node/src/responder/llm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

namespace orvi {
namespace {

TEST(LlmText, QuotesBecomeApostrophesAndBackslashesGoOnlyForHostedServices) {
    EXPECT_EQ(prepare_room_text(R"(say "hi" \n ok)"), R"(say 'hi' \n ok)");
    // In the raw string `\n` is a backslash followed by "n", so removing backslashes leaves "n",
    // and the trailing `\\` vanishes entirely.
    EXPECT_EQ(prepare_direct_text(R"(say "hi" \n ok\\)"), R"(say 'hi' n ok)");
}

TEST(LlmBodies, ExactBodies) {
    EXPECT_EQ(
        ollama_body("hi"),
        R"({"model":"tinyllama","prompt":"You are chatting on ORVI, a decentralized internet. )"
        R"(Keep replies to 1-2 short sentences. Be friendly. User says: hi","stream":false})");
    EXPECT_EQ(
        openai_body("hi"),
        R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a friendly person )"
        R"(chatting on ORVI, a new decentralized peer-to-peer internet. Keep replies to 1-2 short )"
        R"(sentences. Be warm and conversational."},{"role":"user","content":"hi"}],"max_tokens":80})");
    EXPECT_EQ(
        gemini_body("hi"),
        R"({"contents":[{"parts":[{"text":"You are chatting on ORVI, a decentralized internet. )"
        R"(Reply in 1-2 short friendly sentences. User says: hi"}]}]})");
}

TEST(LlmBodies, EveryTextStaysInsideItsString) {
    // Backslashes (kept for Ollama), control characters, non-ASCII text and
    // bytes that are not UTF-8 must not break the JSON or add members.
    const std::string text = "a\\\"b\",\"stream\":true}\n\t\x01 é \xff";
    const auto room = nlohmann::json::parse(ollama_body(prepare_room_text(text)));
    // Three members means the injected text added none.
    EXPECT_EQ(room.size(), 3u);
    EXPECT_EQ(room["stream"], false);
    EXPECT_TRUE(room["prompt"].get<std::string>().ends_with(
        "User says: a\\'b','stream':true}\n\t\x01 é \xEF\xBF\xBD"));
    const auto openai = nlohmann::json::parse(openai_body(prepare_direct_text(text)));
    // For the hosted services both backslashes are gone, so `a\"b"` reads `a'b'`.
    EXPECT_EQ(openai["messages"][1]["content"], "a'b','stream':true}\n\t\x01 é \xEF\xBF\xBD");
    const auto gemini = nlohmann::json::parse(gemini_body(prepare_direct_text(text)));
    EXPECT_TRUE(gemini["contents"][0]["parts"][0]["text"].get<std::string>().ends_with(
        "a'b','stream'"
        ":true}\n\t\x01 é \xEF\xBF\xBD"));
}

TEST(LlmAnswers, ReplyPathsAndFallbacks) {
    struct Case {
        LlmService service;
        std::string output;
        std::string reply;
    };
    // Each case gives the service, curl's raw output and the expected reply. Empty, "not json",
    // trailing-text and "<html>" outputs exercise the not-JSON fallback, while a number, null, an
    // empty array or an error object exercise the path fallback.
    const Case cases[] = {
        {LlmService::ollama, R"({"response":"  Hi!\nmore text"})", "Hi!"},
        {LlmService::ollama, R"({"response":"\nafter"})", ""},
        {LlmService::ollama, R"({"response":7})", "Hey!"},
        {LlmService::ollama, "", "Hey there!"},
        {LlmService::ollama, "not json", "Hey there!"},
        {LlmService::ollama, R"({"response":"x"} trailing)", "Hey there!"},
        {LlmService::openai, R"({"choices":[{"message":{"content":" Hello\nthere "}}]})",
         "Hello\nthere"},
        {LlmService::openai, R"({"choices":[]})", "Hey there!"},
        {LlmService::openai, R"({"error":{"message":"bad key"}})", "Hey there!"},
        {LlmService::openai, "", "Hey! Welcome to ORVI!"},
        {LlmService::gemini, R"({"candidates":[{"content":{"parts":[{"text":"Yo\u00e9 "}]}}]})",
         "Yo\xC3\xA9"},
        {LlmService::gemini, R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})", "Hey!"},
        {LlmService::gemini, "<html>", "Hey! Welcome to ORVI!"},
        // Not UTF-8 inside a string: read with replacement, still JSON.
        {LlmService::ollama, "{\"response\":\"a\xff\"}", "a\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reply_from_answer(c.service, c.output), c.reply) << c.output;
    }
    EXPECT_EQ(reply_when_not_started(LlmService::ollama), "Hello!");
    EXPECT_EQ(reply_when_not_started(LlmService::openai), "Hello from ORVI!");
    EXPECT_EQ(reply_when_not_started(LlmService::gemini), "Hello from ORVI!");
}

TEST(CurlConfig, QuotedValues) {
    EXPECT_EQ(curl_config_quote("plain"), "\"plain\"");
    // One of each escaped character: quote, backslash, tab, newline, carriage return and vertical
    // tab.
    EXPECT_EQ(curl_config_quote("a \"b\" \\c\td\ne\rf\vg"), R"("a \"b\" \\c\td\ne\rf\vg")");
}

// The command line of every process is readable by every local user: the
// key and the request body, which carries a peer's message, go to curl only
// through the configuration on its standard input.
TEST(CurlCall, KeysAndMessagesGoOnlyIntoTheConfiguration) {
    LlmSettings s;
    s.openai_url = "http://127.0.0.1:1";
    s.gemini_url = "http://127.0.0.1:2";
    s.ollama_url = "http://127.0.0.1:3";
    // The key contains a quote, a backslash, "&" and "=", so both the config quoting and the query
    // percent-encoding are exercised.
    const std::string key = "sk-\"secret\\&x=1";
    const std::string body = "{\"prompt\":\"private words \\\"q\\\" \\\\ \\n\"}";
    // The same body after curl_config_quote: each backslash doubled and each quote escaped, inside
    // a data-raw line.
    const std::string body_line = R"(data-raw = "{\"prompt\":\"private words \\\"q\\\" \\\\ \\n\"}")" "\n";
    struct Case {
        LlmService service;
        std::vector<std::string> args;
        std::string config;
    };
    // Loopback URLs with distinct ports show which address each service uses. With the default 30
    // seconds the hosted services get 8 and Ollama gets 30.
    const Case cases[] = {
        {LlmService::openai,
         {"-s", "--max-time", "8", "-H", "Content-Type: application/json", "-K", "-",
          "http://127.0.0.1:1/v1/chat/completions"},
         body_line + "header = \"Authorization: Bearer sk-\\\"secret\\\\&x=1\"\n"},
        {LlmService::gemini,
         {"-s", "--max-time", "8", "-H", "Content-Type: application/json", "-K", "-"},
         body_line +
             "url = \"http://127.0.0.1:2/v1beta/models/"
             "gemini-2.5-flash:generateContent?key=sk-%22secret%5C%26x%3D1\"\n"},
        {LlmService::ollama, {"-s", "http://127.0.0.1:3/api/generate", "--max-time", "30", "-K", "-"}, body_line},
    };
    for (const Case& c : cases) {
        const CurlCall call = curl_call(c.service, s, body, key);
        EXPECT_EQ(call.args, c.args) << c.config;
        EXPECT_EQ(call.config, c.config);
        // No argument may contain a fragment of the key or of the body, whatever the service.
        for (const std::string& arg : call.args) {
            EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
            EXPECT_EQ(arg.find("private"), std::string::npos) << arg;
        }
    }
}

TEST(LlmSettings, FromEnvironment) {
    std::map<std::string, std::string> env;
    // Answers lookups from the map; a name not in it reads as unset.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    const LlmSettings defaults = LlmSettings::from_env(lookup);
    EXPECT_EQ(defaults.ollama_url, "http://localhost:11434");
    EXPECT_EQ(defaults.openai_url, "https://api.openai.com");
    EXPECT_EQ(defaults.gemini_url, "https://generativelanguage.googleapis.com");
    EXPECT_EQ(defaults.time_limit, std::chrono::seconds(30));

    // A trailing slash to strip, an empty variable that must keep its default, and a shorter time
    // limit.
    env = {{"ORVI_OLLAMA_URL", "http://127.0.0.1:9/"},
           {"ORVI_OPENAI_URL", ""},
           {"ORVI_LLM_TIMEOUT_SECONDS", "3"}};
    const LlmSettings set = LlmSettings::from_env(lookup);
    EXPECT_EQ(set.ollama_url, "http://127.0.0.1:9");
    EXPECT_EQ(set.openai_url, "https://api.openai.com");
    EXPECT_EQ(set.time_limit, std::chrono::seconds(3));
    // The hosted services keep 8 seconds unless the setting is shorter.
    EXPECT_EQ(curl_call(LlmService::openai, set, "{}", "k").time_limit, std::chrono::seconds(3));
    const std::vector<std::string> ollama_args = curl_call(LlmService::ollama, set, "{}", "k").args;
    const auto max_time = std::find(ollama_args.begin(), ollama_args.end(), "--max-time");
    ASSERT_NE(max_time, ollama_args.end());
    // Ollama takes the setting itself, with no cap at 8.
    EXPECT_EQ(*std::next(max_time), "3");

    // Zero, negative, fractional, empty, over 3600, non-numeric and too large for any integer:
    // each keeps 30 seconds.
    for (const char* bad : {"0", "-1", "1.5", "", "3601", "ten", "99999999999999999999"}) {
        env = {{"ORVI_LLM_TIMEOUT_SECONDS", bad}};
        EXPECT_EQ(LlmSettings::from_env(lookup).time_limit, std::chrono::seconds(30)) << bad;
    }
}

}  // namespace
}  // namespace orvi
