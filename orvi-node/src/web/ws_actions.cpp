#include "orvi-node/src/web/ws_actions.hpp"

#include <chrono>
#include <utility>

#include "orvi-core/src/names.hpp"
#include "orvi-node/src/text.hpp"
#include "orvi-node/src/web/notices.hpp"
#include "p2p/core/peer_id.hpp"

namespace orvi::web {
namespace {

// How long a "msg" waits for its name: as long as a lookup may run.
constexpr auto kMsgResolveLimit = std::chrono::seconds(65);

// The name as the browser's lookups use it: lower case, ".orvi" removed.
std::string lookup_name(std::string_view name) { return remove_all(core::lowercase(name), ".orvi"); }

p2p::Task<void> send_when_resolved(std::shared_ptr<ClientHub> hub, std::string name, std::string text) {
    auto node = hub->node();
    std::optional<p2p::PeerId> peer = co_await node->resolve(name, kMsgResolveLimit);
    if (!peer) co_return;
    node->send_text(*peer, text);
    hub->broadcast(dm_sent_event(peer->to_base58(), text));
}

}  // namespace

p2p::Task<void> handle_ws_action(const base::OrderedJson& value, std::shared_ptr<ClientHub> hub) {
    auto action = read_ws_action(value);
    if (!action) co_return;
    WsAction& a = *action;
    Node& node = *hub->node();
    switch (a.kind) {
        case WsAction::Kind::dm:
            if (auto peer = p2p::PeerId::from_base58(a.peer_id)) {
                node.send_text(*peer, a.text);
                hub->broadcast(dm_sent_event(a.peer_id, a.text));
            }
            break;
        case WsAction::Kind::msg: {
            auto wait = send_when_resolved(hub, lookup_name(a.name), std::move(a.text));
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
            const std::string name = core::lowercase(a.name);
            // The node tells every browser, this one included.
            if (core::NameRecord::is_valid_name(name)) node.register_name(name);
            break;
        }
        case WsAction::Kind::join_room:
            node.join_room(a.room);
            break;
    }
    co_return;
}

}  // namespace orvi::web
