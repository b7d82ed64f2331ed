#include "orvi-node/src/web/ws_actions.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "chat/src/protocol.hpp"
#include "orvi-core/src/names.hpp"
#include "orvi-node/src/node_state.hpp"
#include "orvi-node/src/text.hpp"
#include "p2p/core/peer_id.hpp"

namespace orvi::web {
namespace {

using Json = nlohmann::json;  // std::map objects: keys in ascending order

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The name as the browser's lookups use it: lower case, ".orvi" removed.
std::string lookup_name(std::string_view name) { return remove_all(core::lowercase(name), ".orvi"); }

core::NetworkCommand subscribe_command(std::string_view room) {
    return core::command::Subscribe{"orvi/chat/room/" + std::string(room)};
}

p2p::Task<void> send(const SharedWebState& state, core::NetworkCommand command) {
    auto r = co_await state->read();
    core::CommandSender tx = r->cmd_tx;
    (void)co_await tx.send(std::move(command));
}

p2p::Task<void> do_dm(const SharedWebState& state, const std::string& to, const std::string& text) {
    auto peer = p2p::PeerId::from_base58(to);
    if (!peer) co_return;
    auto r = co_await state->read();
    core::NetworkCommand command = send_direct_command(*peer, outgoing_message(r->my_peer_id, to_bytes(text)));
    core::CommandSender tx = r->cmd_tx;
    (void)co_await tx.send(std::move(command));
    std::string event = dm_sent_event(to, text);
    co_await broadcast_to_clients(r->clients, std::move(event));
}

p2p::Task<void> do_chat(const SharedWebState& state, const std::string& room, const std::string& text) {
    auto r = co_await state->read();
    chat::RoomMessage message;
    message.room = room;
    message.sender = r->my_peer_id;
    message.sender_name = r->my_name;
    message.text = text;
    const p2p::Bytes payload = to_bytes(chat::write_room_message(message));
    // Our own message relayed back by a ring of peers carries the name the
    // peers show for us: our name, or the start of our peer ID.
    if (r->seen_rooms) {
        const std::string shown =
            r->my_name && !r->my_name->empty() ? *r->my_name : first_chars(r->my_peer_id, 12);
        (void)r->seen_rooms->first_sighting(room, shown, text);
    }
    core::CommandSender tx = r->cmd_tx;
    for (const std::string& p : r->peers) {
        if (p == r->my_peer_id) continue;
        auto peer = p2p::PeerId::from_base58(p);
        if (!peer) continue;
        core::NetworkCommand command = send_direct_command(*peer, outgoing_message(r->my_peer_id, payload));
        (void)co_await tx.send(std::move(command));
    }
}

p2p::Task<void> do_register(const SharedWebState& state, std::string name) {
    if (!core::NameRecord::is_valid_name(name)) co_return;
    auto w = co_await state->write();
    const core::NameRecord record = core::NameRecord::create(name, w->my_peer_id);
    auto value = core::NameRecord::to_bytes(record);
    if (!value) co_return;
    core::NetworkCommand command = put_record_command(name, p2p::Bytes(value->begin(), value->end()));
    core::CommandSender tx = w->cmd_tx;
    (void)co_await tx.send(std::move(command));
    w->my_name = name;
    std::string event = name_registered_event(name);
    co_await broadcast_to_clients(w->clients, std::move(event));
}

}  // namespace

std::string identity_event(std::string_view my_peer_id, const std::optional<std::string>& my_name) {
    Json j = Json::object();
    j["type"] = "identity";
    j["peer_id"] = std::string(my_peer_id);
    j["name"] = my_name ? Json(*my_name) : Json(nullptr);
    return dump(j);
}

std::string peer_greeting_event(std::string_view peer_id) {
    Json j = Json::object();
    j["type"] = "peer_discovered";
    j["peer_id"] = std::string(peer_id);
    j["display"] = first_chars(peer_id, 12);
    return dump(j);
}

std::string dm_sent_event(std::string_view to, std::string_view text) {
    Json j = Json::object();
    j["type"] = "dm_sent";
    j["to"] = std::string(to);
    j["text"] = std::string(text);
    return dump(j);
}

std::string name_registered_event(std::string_view name) {
    Json j = Json::object();
    j["type"] = "name_registered";
    j["name"] = std::string(name);
    return dump(j);
}

p2p::Task<void> handle_ws_action(const base::OrderedJson& value, SharedWebState state) {
    auto action = read_ws_action(value);
    if (!action) co_return;
    WsAction& a = *action;
    switch (a.kind) {
        case WsAction::Kind::dm:
            co_await do_dm(state, a.peer_id, a.text);
            break;
        case WsAction::Kind::lookup: {
            core::NetworkCommand command = get_record_command(lookup_name(a.name));
            co_await send(state, std::move(command));
            break;
        }
        case WsAction::Kind::chat:
            co_await do_chat(state, a.room, a.text);
            break;
        case WsAction::Kind::register_:
            co_await do_register(state, core::lowercase(a.name));
            break;
        case WsAction::Kind::join_room: {
            core::NetworkCommand command = subscribe_command(a.room);
            co_await send(state, std::move(command));
            break;
        }
    }
}

}  // namespace orvi::web
