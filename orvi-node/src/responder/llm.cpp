/*
 * Builds the requests that the auto-reply responder sends to three language-model services through
 * `curl`, and reads the reply back out of each service's answer. Settings come from the
 * environment, with trailing slashes trimmed from the URLs and a bounded time limit. Message text
 * is prepared and wrapped into a JSON body for one service. curl_call turns the body, settings and
 * key into command-line arguments plus a configuration that curl reads on standard input.
 * reply_from_answer follows each service's own path through the parsed JSON and falls back to
 * fixed replies when the output is not JSON or the path is missing.
 */
#include "orvi-node/src/responder/llm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/src/json.hpp"
#include "base/src/utf8.hpp"
#include "orvi-node/src/text.hpp"

namespace orvi {
namespace {

using Json = nlohmann::json;
using base::OrderedJson;

// Cap on the hosted services' limit: curl_call takes the smaller of this and the setting, so the
// default 30 seconds becomes 8 while a setting of 3 stays 3.
constexpr std::chrono::seconds kHostedServiceLimit{8};
// Largest time limit ORVI_LLM_TIMEOUT_SECONDS may set; the tests show 3601 keeping the default
// instead.
constexpr std::chrono::seconds kMaxTimeLimit{3600};

std::string dump(const OrderedJson& j) {
    // Compact output with non-ASCII left as raw UTF-8. Invalid UTF-8 is replaced with U+FFFD
    // instead of throwing, so a stray 0xFF byte from a peer still yields a valid body.
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string base_url(std::optional<std::string> value, std::string fallback) {
    std::string url = value && !value->empty() ? std::move(*value) : std::move(fallback);
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
}

// Percent-encodes everything but the unreserved characters of a URI.
std::string query_value(std::string_view value) {
    std::string out;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Each lookup helper returns null for a null input, the wrong JSON type or a missing key or index,
// so reply_at can chain them and gets null as soon as any step of a path is absent, e.g. an empty
// "choices" array.
const Json* member(const Json* j, const char* key) {
    if (!j || !j->is_object()) return nullptr;
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
}

const Json* element(const Json* j, std::size_t index) {
    if (!j || !j->is_array() || j->size() <= index) return nullptr;
    return &(*j)[index];
}

const Json* reply_at(LlmService service, const Json& answer) {
    switch (service) {
        case LlmService::ollama:
            return member(&answer, "response");
        case LlmService::openai:
            return member(member(element(member(&answer, "choices"), 0), "message"), "content");
        case LlmService::gemini: {
            const Json* candidate = element(member(&answer, "candidates"), 0);
            const Json* part = element(member(member(candidate, "content"), "parts"), 0);
            return member(part, "text");
        }
    }
    return nullptr;
}

std::string_view reply_when_not_json(LlmService service) {
    return service == LlmService::ollama ? "Hey there!" : "Hey! Welcome to ORVI!";
}

std::string_view reply_when_not_found(LlmService service) {
    return service == LlmService::openai ? "Hey there!" : "Hey!";
}

std::string seconds_text(std::chrono::seconds s) {
    return std::to_string(s.count());
}

}  // namespace

LlmSettings LlmSettings::from_env(const core::EnvLookup& env) {
    LlmSettings s;
    s.ollama_url = base_url(env("ORVI_OLLAMA_URL"), std::move(s.ollama_url));
    s.openai_url = base_url(env("ORVI_OPENAI_URL"), std::move(s.openai_url));
    s.gemini_url = base_url(env("ORVI_GEMINI_URL"), std::move(s.gemini_url));
    // A present value that does not parse leaves the default 30 seconds; the tests cover 0, -1,
    // 1.5, an empty string, 3601 and non-numbers.
    if (auto text = env("ORVI_LLM_TIMEOUT_SECONDS")) {
        if (auto seconds = core::parse_seconds(*text, kMaxTimeLimit)) s.time_limit = *seconds;
    }
    return s;
}

std::string prepare_room_text(std::string_view text) {
    std::string out(text);
    // Quotation marks become apostrophes before the text goes into a prompt; JSON escaping of
    // whatever remains still happens later in dump.
    std::replace(out.begin(), out.end(), '"', '\'');
    return out;
}

std::string prepare_direct_text(std::string_view text) {
    std::string out = prepare_room_text(text);
    std::erase(out, '\\');
    return out;
}

std::string ollama_body(std::string_view prepared_text) {
    OrderedJson j = OrderedJson::object();
    j["model"] = "tinyllama";
    j["prompt"] =
        "You are chatting on ORVI, a decentralized internet. Keep replies to 1-2 short sentences. "
        "Be friendly. User says: " +
        std::string(prepared_text);
    j["stream"] = false;
    return dump(j);
}

std::string openai_body(std::string_view prepared_text) {
    OrderedJson system = OrderedJson::object();
    system["role"] = "system";
    system["content"] =
        "You are a friendly person chatting on ORVI, a new decentralized peer-to-peer internet. "
        "Keep replies to 1-2 short sentences. Be warm and conversational.";
    OrderedJson user = OrderedJson::object();
    user["role"] = "user";
    user["content"] = std::string(prepared_text);
    OrderedJson j = OrderedJson::object();
    j["model"] = "gpt-4o-mini";
    j["messages"] = OrderedJson::array({std::move(system), std::move(user)});
    j["max_tokens"] = 80;
    return dump(j);
}

std::string gemini_body(std::string_view prepared_text) {
    OrderedJson part = OrderedJson::object();
    part["text"] =
        "You are chatting on ORVI, a decentralized internet. Reply in 1-2 short friendly "
        "sentences. "
        "User says: " +
        std::string(prepared_text);
    OrderedJson content = OrderedJson::object();
    content["parts"] = OrderedJson::array({std::move(part)});
    OrderedJson j = OrderedJson::object();
    j["contents"] = OrderedJson::array({std::move(content)});
    return dump(j);
}

std::string reply_from_answer(LlmService service, std::string_view output) {
    // Parsing without exceptions marks any failure, including valid JSON followed by trailing
    // text, as discarded. The output is first made valid UTF-8, so 0xFF inside a string becomes
    // U+FFFD instead of failing the parse.
    const Json answer = Json::parse(base::utf8_lossy(output), nullptr, false);
    if (answer.is_discarded()) return std::string(reply_when_not_json(service));
    const Json* found = reply_at(service, answer);
    // A missing path and a value that is a number or null both get the path fallback.
    if (!found || !found->is_string()) return std::string(reply_when_not_found(service));
    std::string_view reply = found->get_ref<const std::string&>();
    // Only the first line of an Ollama reply is kept: "  Hi!\nmore" becomes "  Hi!" and then "Hi!"
    // after trimming. With no newline, find gives npos and substr keeps everything; a leading
    // newline leaves an empty reply.
    if (service == LlmService::ollama) reply = reply.substr(0, reply.find('\n'));
    return std::string(trim_whitespace(reply));
}

std::string_view reply_when_not_started(LlmService service) {
    return service == LlmService::ollama ? "Hello!" : "Hello from ORVI!";
}

std::string curl_config_quote(std::string_view value) {
    // Escapes backslash, quote, tab, newline, carriage return and vertical tab, so a value can
    // neither end the quoted parameter nor break the configuration line early; every other byte is
    // copied unchanged.
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

namespace {

// The arguments OpenAI and Gemini calls share; the body and the key come in
// on standard input as configuration ("-K -").
std::vector<std::string> hosted_service_args(std::chrono::seconds time_limit) {
    return {"-s", "--max-time", seconds_text(time_limit), "-H", "Content-Type: application/json", "-K", "-"};
}

// The body as a configuration line. "data-raw" sends it as written: it never
// reads a file, whatever the body starts with.
std::string body_config(std::string_view body) {
    return "data-raw = " + curl_config_quote(body) + "\n";
}

}  // namespace

CurlCall curl_call(LlmService service, const LlmSettings& settings, std::string_view body,
                   std::string_view key) {
    CurlCall call;
    call.config = body_config(body);
    switch (service) {
        case LlmService::ollama:
            call.time_limit = settings.time_limit;
            // The Ollama address carries no key, so it goes on the command line; its limit is the
            // setting itself, 30 seconds by default.
            call.args = {"-s", settings.ollama_url + "/api/generate", "--max-time", seconds_text(call.time_limit),
                         "-K", "-"};
            break;
        case LlmService::openai:
            call.time_limit = std::min(kHostedServiceLimit, settings.time_limit);
            call.args = hosted_service_args(call.time_limit);
            // The URL is the last argument and holds no key; the key travels only in the
            // Authorization header line of the configuration.
            call.args.push_back(settings.openai_url + "/v1/chat/completions");
            call.config +=
                "header = " + curl_config_quote("Authorization: Bearer " + std::string(key)) + "\n";
            break;
        case LlmService::gemini:
            call.time_limit = std::min(kHostedServiceLimit, settings.time_limit);
            call.args = hosted_service_args(call.time_limit);
            // The key is percent-encoded into the query string, and the whole URL is set through
            // the configuration so no argument carries it; e.g. sk-"secret\&x=1 becomes
            // sk-%22secret%5C%26x%3D1.
            call.config += "url = " +
                           curl_config_quote(settings.gemini_url +
                                             "/v1beta/models/gemini-2.5-flash:generateContent?key=" +
                                             query_value(key)) +
                           "\n";
            break;
    }
    return call;
}

}  // namespace orvi
