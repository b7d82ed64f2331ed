/*
 * Connects the auto-reply setting to node events. Each direct message and each relayed room
 * message first asks the ReplyGate. An admitted message then either gets the fixed text at once or
 * spawns a coroutine on the node's executor that runs curl and sends the model's reply. Every
 * admitted reply holds a GateTicket, whose destruction calls finish and starts the peer's quiet
 * period however the reply ended. Direct messages use the hosted service whose API key is in the
 * environment; room messages use Ollama.
 */
#include "orvi-node/src/responder/responder.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/src/log.hpp"
#include "base/src/utf8.hpp"
#include "chat/src/protocol.hpp"
#include "orvi-node/src/responder/child_process.hpp"
#include "orvi-node/src/responder/llm.hpp"
#include "orvi-node/src/text.hpp"

namespace orvi {
namespace {

namespace asio = p2p::asio;

constexpr std::string_view kLlmSetting = "__LLM__";
// The direct reply for "__LLM__" when neither OPENAI_API_KEY nor GEMINI_API_KEY is set.
constexpr std::string_view kNoKeyReply = "Hey! Welcome to the ORVI network!";
// An answer larger than this is not read further and counts as not JSON.
constexpr std::size_t kMaxAnswer = 1 << 20;
// curl keeps its own time limit; the node kills it only if it overruns that.
constexpr std::chrono::seconds kKillGrace{2};

// What a reply needs once the event that caused it has been handled.
struct ReplyContext {
    // Held by value in each reply task, with shared ownership of node and gate, so the task does
    // not depend on the Responder outliving it.
    p2p::PeerId peer;
    std::string peer_text;
    std::shared_ptr<Node> node;
    std::shared_ptr<ReplyGate> gate;
    ConsoleOut out;
    LlmSettings llm;
};

// Ends the peer's running reply in the gate when dropped, however the reply
// ended.
class GateTicket {
  public:
    GateTicket(std::shared_ptr<ReplyGate> gate, std::string peer)
        : gate_(std::move(gate)), peer_(std::move(peer)) {}
    // Not copyable, so one ticket means one finish call per admitted reply.
    GateTicket(const GateTicket&) = delete;
    GateTicket& operator=(const GateTicket&) = delete;
    ~GateTicket() {
        if (gate_) gate_->finish(peer_);
    }

  private:
    std::shared_ptr<ReplyGate> gate_;
    std::string peer_;
};

std::optional<std::string> env_key(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

void send_room_reply(const ReplyContext& c, const std::string& room, const std::string& reply) {
    // Without a shown name the reply is signed "server".
    const std::optional<std::string> name = c.node->shown_name().value_or("server");
    c.node->send_room_message(room, reply, name, c.peer);
}

void send_direct_reply(const ReplyContext& c, const std::string& label, const std::string& reply) {
    c.node->send_text(c.peer, reply);
    c.out(fmt::format("  [auto-reply sent to {}]: {}\n", base::terminal_safe(label), base::terminal_safe(reply)));
}

// Runs curl for one request and reads the reply from its answer; every
// failure gives one of the service's fallback replies. The key and the
// request body (which holds the peer's message) reach curl only through its
// standard input, never its command line.
p2p::Task<std::string> ask_service(LlmService service, LlmSettings llm, std::string body,
                                   std::string key) {
    CurlCall call = curl_call(service, llm, body, key);
    ChildLimits limits;
    limits.max_output = kMaxAnswer;
    // The child is killed 2 seconds after curl's own --max-time, so curl normally ends first; for
    // a hosted service that is 8 + 2 = 10 seconds.
    limits.time_limit = call.time_limit + kKillGrace;
    std::string program = "curl";
    base::Result<ChildOutput> run;
    try {
        run = co_await run_child(std::move(program), std::move(call.args), std::move(call.config),
                                 limits);
    } catch (const std::exception&) {
        co_return std::string(reply_when_not_started(service));
    }
    if (!run) co_return std::string(reply_when_not_started(service));
    // A cut-off answer is treated like no answer at all.
    if (run->timed_out || run->overflow) run->output.clear();
    co_return reply_from_answer(service, run->output);
}

p2p::Task<void> room_llm_reply(ReplyContext c, std::string room, std::string text) {
    // Made before the first co_await, so the gate entry is released when the coroutine ends, after
    // the reply has been sent.
    GateTicket ticket(c.gate, c.peer_text);
    std::string body = ollama_body(prepare_room_text(text));
    // Ollama takes no key; curl_call ignores it for this service.
    std::string no_key;
    std::string reply =
        co_await ask_service(LlmService::ollama, c.llm, std::move(body), std::move(no_key));
    send_room_reply(c, room, reply);
}

p2p::Task<void> direct_llm_reply(ReplyContext c, std::string label, std::string text,
                                 LlmService service, std::string key) {
    GateTicket ticket(c.gate, c.peer_text);
    const std::string prepared = prepare_direct_text(text);
    std::string body =
        service == LlmService::openai ? openai_body(prepared) : gemini_body(prepared);
    std::string reply = co_await ask_service(service, c.llm, std::move(body), std::move(key));
    send_direct_reply(c, label, reply);
}

}  // namespace

Responder::Responder(std::shared_ptr<Node> node, ResponderSettings settings, ConsoleOut out)
    : node_(std::move(node)), settings_(std::move(settings)), out_(std::move(out)) {
    if (!settings_.auto_reply) return;
    subscription_ = node_->subscribe([this](const NodeEvent& ev) {
        if (const auto* d = std::get_if<node_event::DirectMessage>(&ev)) {
            answer_direct(d->peer, d->label, d->text);
        } else if (const auto* r = std::get_if<node_event::RoomMessage>(&ev); r && r->relayed_by) {
            answer_room(*r->relayed_by, r->room, r->text);
        }
    });
}

bool Responder::may_answer(const std::string& peer_text) {
    // A true result counts as a running reply, so every path after it must create a GateTicket so
    // that finish gets called.
    if (gate_->try_start(peer_text)) return true;
    base::log::get("orvi_node")->debug("No auto-reply to {}: answered moments ago", peer_text);
    return false;
}

void Responder::answer_room(const p2p::PeerId& peer, const std::string& room, const std::string& text) {
    std::string peer_text = peer.to_base58();
    if (!may_answer(peer_text)) return;
    ReplyContext c{peer, peer_text, node_, gate_, out_, settings_.llm};
    if (*settings_.auto_reply != kLlmSetting) {
        // The ticket ends the gate entry as soon as this fixed reply is sent, which starts the
        // quiet period.
        GateTicket ticket(c.gate, std::move(peer_text));
        send_room_reply(c, room, *settings_.auto_reply);
        return;
    }
    asio::co_spawn(node_->executor(), room_llm_reply(std::move(c), room, text), asio::detached);
}

void Responder::answer_direct(const p2p::PeerId& peer, const std::string& label, const std::string& text) {
    std::string peer_text = peer.to_base58();
    if (!may_answer(peer_text)) return;
    ReplyContext c{peer, peer_text, node_, gate_, out_, settings_.llm};
    // The keys are read from the environment on every message rather than once at construction.
    std::optional<std::string> openai_key = env_key("OPENAI_API_KEY");
    std::optional<std::string> gemini_key = env_key("GEMINI_API_KEY");
    if (*settings_.auto_reply != kLlmSetting || (!openai_key && !gemini_key)) {
        GateTicket ticket(c.gate, std::move(peer_text));
        const std::string reply =
            *settings_.auto_reply != kLlmSetting ? *settings_.auto_reply : std::string(kNoKeyReply);
        send_direct_reply(c, label, reply);
        return;
    }
    // When both keys are set, OpenAI is used.
    const LlmService service = openai_key ? LlmService::openai : LlmService::gemini;
    std::string key = openai_key ? std::move(*openai_key) : std::move(*gemini_key);
    asio::co_spawn(node_->executor(), direct_llm_reply(std::move(c), label, text, service, std::move(key)),
                   asio::detached);
}

}  // namespace orvi
