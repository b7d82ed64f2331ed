#include "orvi-node/src/responder.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/src/log.hpp"
#include "chat/src/protocol.hpp"
#include "orvi-node/src/child_process.hpp"
#include "orvi-node/src/llm.hpp"
#include "orvi-node/src/text.hpp"

namespace orvi {
namespace {

namespace asio = p2p::asio;

constexpr std::string_view kLlmSetting = "__LLM__";
constexpr std::string_view kNoKeyReply = "Hey! Welcome to the ORVI network!";
// An answer larger than this is not read further and counts as not JSON.
constexpr std::size_t kMaxAnswer = 1 << 20;
// curl keeps its own time limit; the node kills it only if it overruns that.
constexpr std::chrono::seconds kKillGrace{2};

// What a reply needs once the entry point has returned: copies and shared
// handles, nothing borrowed from the main loop's state.
struct ReplyContext {
    p2p::PeerId peer;
    std::string peer_text;
    std::string my_peer_id;
    std::optional<std::string> own_name;
    core::CommandSender cmd_tx;
    std::shared_ptr<RoomSeenCache> seen_rooms;
    std::shared_ptr<ReplyGate> gate;
    ConsoleOut out;
    LlmSettings llm;
};

ReplyContext reply_context(const NodeState& s, const p2p::PeerId& peer, std::string peer_text) {
    return ReplyContext{peer,         std::move(peer_text), s.my_peer_id, s.own_name, s.cmd_tx,
                        s.seen_rooms, s.reply_gate,         s.out,        s.llm};
}

// Ends the peer's running reply in the gate when dropped, however the reply
// ended.
class GateTicket {
  public:
    GateTicket(std::shared_ptr<ReplyGate> gate, std::string peer)
        : gate_(std::move(gate)), peer_(std::move(peer)) {}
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

p2p::Task<void> send_reply(const ReplyContext& c, p2p::Bytes payload) {
    core::NetworkCommand command =
        send_direct_command(c.peer, outgoing_message(c.my_peer_id, std::move(payload)));
    core::CommandSender tx = c.cmd_tx;
    (void)co_await tx.send(std::move(command));
}

p2p::Task<void> send_room_reply(const ReplyContext& c, const std::string& room,
                                const std::string& reply) {
    chat::RoomMessage message;
    message.room = room;
    message.sender = c.my_peer_id;
    message.sender_name = c.own_name ? *c.own_name : std::string("server");
    message.text = reply;
    // Peers relay the reply on; when a ring of them brings it back it is
    // known under the name it carries (our peer ID's start when that is
    // empty) and is neither shown again nor answered.
    const std::string shown =
        message.sender_name->empty() ? first_chars(c.my_peer_id, 12) : *message.sender_name;
    if (c.seen_rooms) (void)c.seen_rooms->first_sighting(room, shown, reply);
    p2p::Bytes payload = to_bytes(chat::write_room_message(message));
    co_await send_reply(c, std::move(payload));
}

p2p::Task<void> send_direct_reply(const ReplyContext& c, const std::string& label,
                                  const std::string& reply) {
    p2p::Bytes payload = to_bytes(reply);
    co_await send_reply(c, std::move(payload));
    c.out(fmt::format("  [auto-reply sent to {}]: {}\n", label, reply));
}

// Runs curl for one request and reads the reply from its answer; every
// failure gives one of the service's fallback replies. The key reaches curl
// only through its standard input.
p2p::Task<std::string> ask_service(LlmService service, LlmSettings llm, std::string body,
                                   std::string key) {
    CurlCall call = curl_call(service, llm, body, key);
    ChildLimits limits;
    limits.max_output = kMaxAnswer;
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
    GateTicket ticket(c.gate, c.peer_text);
    std::string body = ollama_body(prepare_room_text(text));
    std::string no_key;
    std::string reply =
        co_await ask_service(LlmService::ollama, c.llm, std::move(body), std::move(no_key));
    co_await send_room_reply(c, room, reply);
}

p2p::Task<void> direct_llm_reply(ReplyContext c, std::string label, std::string text,
                                 LlmService service, std::string key) {
    GateTicket ticket(c.gate, c.peer_text);
    const std::string prepared = prepare_direct_text(text);
    std::string body =
        service == LlmService::openai ? openai_body(prepared) : gemini_body(prepared);
    std::string reply = co_await ask_service(service, c.llm, std::move(body), std::move(key));
    co_await send_direct_reply(c, label, reply);
}

// Claims the peer in the gate; false (and nothing is sent) while the peer
// was answered too recently.
bool may_answer(NodeState& s, const std::string& peer_text) {
    if (s.reply_gate->try_start(peer_text)) return true;
    base::log::get("orvi_node")->debug("No auto-reply to {}: answered moments ago", peer_text);
    return false;
}

}  // namespace

p2p::Task<void> run_responder_for_room(NodeState& state, const p2p::PeerId& peer,
                                       std::string_view room, std::string_view text) {
    if (!state.auto_reply) co_return;
    std::string peer_text = peer.to_base58();
    if (!may_answer(state, peer_text)) co_return;
    ReplyContext c = reply_context(state, peer, peer_text);
    std::string room_name(room);
    if (*state.auto_reply != kLlmSetting) {
        GateTicket ticket(c.gate, std::move(peer_text));
        const std::string reply = *state.auto_reply;
        co_await send_room_reply(c, room_name, reply);
        co_return;
    }
    const p2p::Executor ex = co_await asio::this_coro::executor;
    std::string text_copy(text);
    asio::co_spawn(ex, room_llm_reply(std::move(c), std::move(room_name), std::move(text_copy)),
                   asio::detached);
}

p2p::Task<void> run_responder_for_direct(NodeState& state, const p2p::PeerId& peer,
                                         std::string_view label, std::string_view text) {
    if (!state.auto_reply) co_return;
    std::string peer_text = peer.to_base58();
    if (!may_answer(state, peer_text)) co_return;
    ReplyContext c = reply_context(state, peer, peer_text);
    std::string label_text(label);
    std::optional<std::string> openai_key = env_key("OPENAI_API_KEY");
    std::optional<std::string> gemini_key = env_key("GEMINI_API_KEY");
    if (*state.auto_reply != kLlmSetting || (!openai_key && !gemini_key)) {
        GateTicket ticket(c.gate, std::move(peer_text));
        const std::string reply =
            *state.auto_reply != kLlmSetting ? *state.auto_reply : std::string(kNoKeyReply);
        co_await send_direct_reply(c, label_text, reply);
        co_return;
    }
    const LlmService service = openai_key ? LlmService::openai : LlmService::gemini;
    std::string key = openai_key ? std::move(*openai_key) : std::move(*gemini_key);
    const p2p::Executor ex = co_await asio::this_coro::executor;
    std::string text_copy(text);
    asio::co_spawn(ex,
                   direct_llm_reply(std::move(c), std::move(label_text), std::move(text_copy),
                                    service, std::move(key)),
                   asio::detached);
}

}  // namespace orvi
