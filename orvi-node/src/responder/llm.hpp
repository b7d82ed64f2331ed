// The auto-reply responder's requests to language-model services, made by
// running `curl`: the service addresses and time limit, the request bodies,
// the `curl` arguments and configuration, and where each service's answer
// holds the reply. Pure functions and plain records; any thread may use them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvi-core/src/config.hpp"

namespace orvi {

// Where the services are and how long a request may take. Read from the
// environment at start-up.
struct LlmSettings {
    // Scheme, host and port of each service; the request path is appended.
    std::string ollama_url = "http://localhost:11434";                     // ORVI_OLLAMA_URL
    std::string openai_url = "https://api.openai.com";                     // ORVI_OPENAI_URL
    std::string gemini_url = "https://generativelanguage.googleapis.com";  // ORVI_GEMINI_URL
    // ORVI_LLM_TIMEOUT_SECONDS: the whole Ollama request; OpenAI and Gemini
    // keep their own 8 seconds unless this is shorter.
    std::chrono::seconds time_limit{30};

    // Unset or empty variables keep the defaults; a time limit that is not a
    // whole number of seconds from 1 to 3600 keeps the default too.
    static LlmSettings from_env(const core::EnvLookup& env = core::process_env);
};

enum class LlmService { ollama, openai, gemini };

// The message text as it goes into a request: every quotation mark becomes an
// apostrophe; for OpenAI and Gemini every backslash is then removed.
std::string prepare_room_text(std::string_view text);
std::string prepare_direct_text(std::string_view text);

// Compact JSON request bodies, keys in the order each service is sent them.
// The prepared text is JSON-escaped like every other string.
std::string ollama_body(std::string_view prepared_text);
std::string openai_body(std::string_view prepared_text);
std::string gemini_body(std::string_view prepared_text);

// The reply for `service` from `curl`'s standard output (raw bytes, read as
// UTF-8 with replacement), trimmed of white space: the service's fallback
// when the output is not JSON, the path fallback when the reply is not where
// the service puts it.
std::string reply_from_answer(LlmService service, std::string_view output);

// The reply when `curl` could not be started.
std::string_view reply_when_not_started(LlmService service);

// `value` as a quoted parameter of a `curl` configuration file.
std::string curl_config_quote(std::string_view value);

// One run of `curl`: the command-line arguments and the configuration it
// reads from its standard input. The request body, which holds the text of a
// peer's message, and any key go only into the configuration: a process's
// command line is readable by every local user (/proc/PID/cmdline).
struct CurlCall {
    std::vector<std::string> args;
    std::string config;
    std::chrono::seconds time_limit;  // given to curl as --max-time
};

// `key` is used by OpenAI (the bearer token) and Gemini (the "key" query
// parameter) and ignored for Ollama.
CurlCall curl_call(LlmService service, const LlmSettings& settings, std::string_view body,
                   std::string_view key);

}  // namespace orvi
