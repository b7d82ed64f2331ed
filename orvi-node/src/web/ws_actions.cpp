/*
 * Carries out one browser action against the node and answers the browser that sent it through the
 * ClientHub. handle_ws_action parses with read_ws_action and switches on the kind. Most kinds call
 * the node at once. "history" and "conversations" await the node's store and reply with one page
 * plus a flag saying whether more remain. "msg" starts a detached coroutine that resolves the name
 * later, so the handler can return before that message is sent.
 */
#include "orvi-node/src/web/ws_actions.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/src/log.hpp"
#include "base/src/utf8.hpp"
#include "orvi-core/src/names.hpp"
#include "orvi-node/src/text.hpp"
#include "orvi-node/src/web/notices.hpp"
#include "p2p/core/peer_id.hpp"

namespace orvi::web {
namespace {

// How long a "msg" waits for its name: as long as a lookup may run.
constexpr auto kMsgResolveLimit = std::chrono::seconds(65);

// Sent as the error for both store-backed actions when the node has no store.
constexpr std::string_view kNoStore = "this node keeps no history: it runs without its store";

auto logger() { return base::log::get("orvi_node::web"); }

// The name as the browser's lookups use it: lower case, ".orvi" removed.
std::string lookup_name(std::string_view name) { return remove_all(core::lowercase(name), ".orvi"); }

// Sends `text` to `peer` and tells the browser that asked the message's id.
void send_dm(ClientHub& hub, std::uint64_t client, const p2p::PeerId& peer, const std::string& text) {
    // The id that send_text returns is sent back to this browser alone, in the dm_accepted reply.
    const std::string id = hub.node()->send_text(peer, text);
    hub.send_to(client, dm_accepted_reply(id, peer.to_base58(), text));
}

// The hub is held by shared_ptr and the strings by value because this runs detached and may
// outlive handle_ws_action and its WsAction.
p2p::Task<void> send_when_resolved(std::shared_ptr<ClientHub> hub, std::uint64_t client, std::string name,
                                   std::string text) {
    auto node = hub->node();
    // Waits up to kMsgResolveLimit. An empty result means the name was not found, and the text is
    // dropped after an error goes to the browser.
    std::optional<p2p::PeerId> peer = co_await node->resolve(name, kMsgResolveLimit);
    if (!peer) {
        hub->send_to(client, error_reply("msg", fmt::format("{}.orvi was not found: the message was not sent", name)));
        co_return;
    }
    send_dm(*hub, client, *peer, text);
}

// Takes the action by value, so its conversation and limits live in the coroutine frame across the
// await below.
p2p::Task<void> answer_history(ClientHub& hub, std::uint64_t client, WsAction a) {
    Node& node = *hub.node();
    if (!node.has_store()) {
        hub.send_to(client, error_reply("history", kNoStore, a.conversation));
        co_return;
    }
    // One more than asked for says whether older ones remain.
    auto messages = co_await node.history(a.conversation, a.before, a.limit + 1);
    // The full error chain goes to the log, while the browser gets only the top-level message.
    if (!messages) {
        logger()->warn("history of {} not read: {}", base::debug_quoted(a.conversation), messages.error().chain());
        hub.send_to(client, error_reply("history", "the history could not be read: " + messages.error().message(),
                                        a.conversation));
        co_return;
    }
    // The page size is found by asking for one extra entry: with limit 50, 51 are requested; if 51
    // come back, more is true and the list is cut to 50, and if 30 come back, more is false.
    const bool more = messages->size() > a.limit;
    if (more) messages->resize(a.limit);
    hub.send_to(client, history_reply(a.conversation, *messages, more));
}

p2p::Task<void> answer_conversations(ClientHub& hub, std::uint64_t client, std::size_t limit) {
    Node& node = *hub.node();
    if (!node.has_store()) {
        hub.send_to(client, error_reply("conversations", kNoStore));
        co_return;
    }
    // Uses the same one-extra request as answer_history to set the `more` flag.
    auto list = co_await node.conversations(limit + 1);
    if (!list) {
        logger()->warn("conversations not read: {}", list.error().chain());
        hub.send_to(client,
                    error_reply("conversations", "the conversations could not be read: " + list.error().message()));
        co_return;
    }
    const bool more = list->size() > limit;
    if (more) list->resize(limit);
    hub.send_to(client, conversations_reply(*list, more));
}

}  // namespace

// The action is read first, and every kind uses the same hub and client for its answer.
p2p::Task<void> handle_ws_action(const base::OrderedJson& value, std::shared_ptr<ClientHub> hub,
                                 std::uint64_t client) {
    auto action = read_ws_action(value);
    // Values that read_ws_action ignores get no answer at all.
    if (!action) co_return;
    WsAction& a = *action;
    Node& node = *hub->node();
    switch (a.kind) {
        case WsAction::Kind::dm:
            // A dm whose peer_id does not decode as a peer ID is dropped without a reply.
            if (auto peer = p2p::PeerId::from_base58(a.peer_id)) send_dm(*hub, client, *peer, a.text);
            break;
        case WsAction::Kind::msg: {
            auto wait = send_when_resolved(hub, client, lookup_name(a.name), std::move(a.text));
            // Spawned detached on the node's executor, so this case returns without waiting for
            // the name to resolve.
            p2p::asio::co_spawn(node.executor(), std::move(wait), p2p::asio::detached);
            break;
        }
        case WsAction::Kind::lookup:
            node.start_lookup(lookup_name(a.name));
            break;
        case WsAction::Kind::chat:
            node.send_room_message(a.room, a.text, node.shown_name());
            break;
        case WsAction::Kind::register_: {
            // The name is lowercased before validation, so "Alice" is checked and claimed as
            // "alice"; an invalid name is dropped silently.
            const std::string name = core::lowercase(a.name);
            // Registered unless another peer holds it; either way the node
            // tells every browser, this one included ("name_registered", or
            // the error "Name already taken").
            if (core::NameRecord::is_valid_name(name)) node.claim_name(name);
            break;
        }
        case WsAction::Kind::join_room:
            node.join_room(a.room);
            break;
        case WsAction::Kind::history:
            // Awaited, unlike msg, so the handler finishes only after the reply has been sent.
            co_await answer_history(*hub, client, std::move(a));
            break;
        case WsAction::Kind::conversations:
            co_await answer_conversations(*hub, client, a.limit);
            break;
        case WsAction::Kind::refused:
            // The conversation is attached to the error only when read_history kept the text as
            // sent.
            hub->send_to(client, error_reply(a.action, a.error,
                                             a.conversation.empty() ? std::nullopt
                                                                    : std::optional<std::string>(a.conversation)));
            break;
    }
}

}  // namespace orvi::web
