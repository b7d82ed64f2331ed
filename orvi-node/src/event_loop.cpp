/*
 * Runs the node's main loop. It takes network events and console lines one at a time, sends lines
 * to the console handler and events to one handler per event kind. Each handler updates NodeState
 * and prints a console line or box. It then broadcasts a notice to browser clients while holding
 * the shared web state's read or write lock. Room messages are dropped if already seen, otherwise
 * relayed to the other connected peers and passed to the responder. A name record that is found
 * also releases the one message that was waiting for that name.
 */
#include "orvi-node/src/event_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "base/src/log.hpp"
#include "chat/src/protocol.hpp"
#include "orvi-node/src/console.hpp"
#include "orvi-node/src/responder.hpp"
#include "orvi-node/src/text.hpp"
#include "orvi-node/src/web/notices.hpp"

namespace orvi {
namespace {

namespace event = core::event;

// A linear scan, used so that a repeated connect event never adds a peer twice.
bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string_view chars(const p2p::Bytes& bytes) { return p2p::as_chars(bytes); }

// The relayed copy of a room message: the peer it came from as "sender".
p2p::Bytes relay_payload(const chat::DirectRoomMessage& room, const std::string& from) {
    chat::RoomMessage m;
    m.room = room.room;
    // The copy names the peer it arrived from as sender, while the display name stays the one
    // carried in the message.
    m.sender = from;
    m.sender_name = room.name;
    m.text = room.text;
    return to_bytes(chat::write_room_message(m));
}

// "sender" of a gossip message when it is a string, else empty.
std::string gossip_sender(const p2p::Bytes& data) {
    // Parsing without exceptions turns malformed input into a discarded value. The object check
    // rejects that, so bad gossip data yields an empty sender instead of throwing.
    const auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (!j.is_object()) return {};
    auto it = j.find("sender");
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

web::ContentResult content_result(const core::DirectMessageResponse& r) {
    return web::ContentResult{r.content_type, r.payload, r.status};
}

// Seeded once per loop and used only to choose between two ready sources.
std::mt19937 make_rng() {
    std::random_device seed;
    return std::mt19937(seed());
}

p2p::Task<void> on_peer_connected(NodeState& s, const event::PeerConnected& e) {
    const std::string p = e.peer.to_base58();
    if (!contains(s.connected_peers, p)) s.connected_peers.push_back(p);
    // The display label comes from peer_names, falling back to whatever that map gives for an
    // unknown peer.
    const std::string display = s.peer_names.display(p);
    // The web state learns of the peer before the console line: a browser
    // acting on what the console shows then reaches the peer.
    auto w = co_await s.web->write();
    if (!contains(w->peers, p)) w->peers.push_back(p);
    s.out(fmt::format("  [+] Peer connected: {}\n", display));
    s.trust.on_peer_connected();
    std::string notice = web::peer_discovered_notice(p, display);
    co_await web::broadcast_to_clients(w->clients, std::move(notice));
}

p2p::Task<void> on_peer_disconnected(NodeState& s, const event::PeerDisconnected& e) {
    const std::string p = e.peer.to_base58();
    // Erasing a peer that is not in the list does nothing.
    std::erase(s.connected_peers, p);
    auto w = co_await s.web->write();
    std::erase(w->peers, p);
    s.out(fmt::format("  [-] Peer disconnected: {}\n", s.peer_names.short_label(p)));
    std::string notice = web::peer_disconnected_notice(p);
    co_await web::broadcast_to_clients(w->clients, std::move(notice));
}

p2p::Task<void> on_room_message(NodeState& s, const p2p::PeerId& peer, const std::string& p,
                                const chat::DirectRoomMessage& room) {
    // A message whose room, name and text match one already sighted is dropped before anything is
    // printed, relayed or answered.
    if (!s.seen_rooms->first_sighting(room.room, room.name, room.text)) {
        base::log::get("orvi_node")->debug("Dropped a repeated room message from {}", p);
        co_return;
    }
    s.out(fmt::format("  [#{}] {}: {}\n", room.room, room.name, room.text));
    std::string notice = web::room_message_notice(room.room, p, room.name, room.text);
    const p2p::Bytes relay = relay_payload(room, p);
    // The read lock is held across the relay and the responder.
    auto r = co_await s.web->read();
    co_await web::broadcast_to_clients(r->clients, std::move(notice));
    // The loop runs over a copy, so it is not invalidated if connected_peers changes while a send
    // is awaited.
    const std::vector<std::string> targets = s.connected_peers;
    for (const std::string& target : targets) {
        // The copy never goes back to the peer it came from or to this node.
        if (target == p || target == s.my_peer_id) continue;
        auto to = p2p::PeerId::from_base58(target);
        // An entry that does not parse as a peer ID is skipped; the rest still get the relay.
        if (!to) continue;
        co_await send_direct(s, *to, relay);
    }
    co_await run_responder_for_room(s, peer, room.room, room.text);
}

p2p::Task<void> on_direct_message(NodeState& s, const event::DirectMessageReceived& e) {
    const std::string p = e.peer.to_base58();
    const std::string label = s.peer_names.short_label(p);
    const chat::DirectPayload payload = chat::interpret_direct_payload(chars(e.message.payload), label);
    if (const auto* room = std::get_if<chat::DirectRoomMessage>(&payload)) {
        // Room messages take their own path and never reach the direct-text display below.
        co_await on_room_message(s, e.peer, p, *room);
        co_return;
    }
    // Any payload that is not a room message is handled as plain text.
    const std::string& text = std::get<chat::DirectText>(payload).text;
    s.out(message_box(label, text));
    std::string notice = web::dm_received_notice(p, label, text);
    {
        // The braces release the read lock before the responder runs, so it is not held across the
        // reply.
        auto r = co_await s.web->read();
        co_await web::broadcast_to_clients(r->clients, std::move(notice));
    }
    co_await run_responder_for_direct(s, e.peer, label, text);
}

p2p::Task<void> on_response(NodeState& s, const event::ResponseReceived& e) {
    // Only the answer to a site fetch carries a tag; the acknowledgement of
    // an ordinary message completes nothing.
    if (!e.tag) co_return;
    web::ContentResult result = content_result(e.response);
    auto w = co_await s.web->write();
    (void)w->complete_pending_content(*e.tag, std::move(result));
}

p2p::Task<void> on_gossip(NodeState& s, const event::GossipMessage& e) {
    std::optional<std::string> source;
    if (e.source) source = e.source->to_base58();
    std::optional<std::string_view> source_view;
    // source_view points into source, which lives until the end of the function.
    if (source) source_view = *source;
    const auto message = chat::interpret_gossip_payload(chars(e.data), source_view, e.topic);
    if (!message) co_return;
    // The console shows the room taken from the topic, while the notice uses the room named in the
    // payload.
    s.out(fmt::format("  [#{}] {}: {}\n", chat::room_from_topic(e.topic), message->name,
                      message->text));
    std::string notice =
        web::room_message_notice(message->room, gossip_sender(e.data), message->name, message->text);
    auto r = co_await s.web->read();
    co_await web::broadcast_to_clients(r->clients, std::move(notice));
}

p2p::Task<void> on_record_found(NodeState& s, const event::RecordFound& e) {
    auto decoded = core::NameRecord::from_bytes(e.value);
    if (!decoded) co_return;
    const core::NameRecord record = std::move(decoded).value();
    s.out(name_resolved_box(record.name, record.peer_id));
    // A resolved name is shown with the suffix from then on: for example, "alice" becomes the
    // label "alice.orvi" for its peer.
    s.peer_names.set(record.peer_id, record.name + ".orvi");
    {
        auto w = co_await s.web->write();
        w->resolved_names.insert_or_assign(record.name, record.peer_id);
    }
    s.names.insert(record);
    // Only one message can wait per name. It is removed before the send, so a second record for
    // the same name sends nothing more.
    auto waiting = s.pending_messages.find(record.name);
    if (waiting == s.pending_messages.end()) co_return;
    const std::string text = std::move(waiting->second);
    s.pending_messages.erase(waiting);
    auto peer = p2p::PeerId::from_base58(record.peer_id);
    if (!peer) co_return;
    co_await send_direct(s, *peer, to_bytes(text));
    s.out(fmt::format("  [sent to {}.orvi]: {}\n", record.name, text));
}

}  // namespace

std::string message_box(std::string_view label, std::string_view text) {
    return fmt::format(
        "\n"
        "  ┌── Message from {} ──\n"
        "  │ {}\n"
        "  └────────────────────────────────\n"
        "\n",
        label, text);
}

std::string name_resolved_box(std::string_view name, std::string_view peer_id) {
    // The name is padded to 10 characters and the peer ID cut to its first 16, so the box keeps
    // its width for short names.
    return fmt::format(
        "\n"
        "  ╔══════════════════════════════════════╗\n"
        "  ║  Name Resolved                       ║\n"
        "  ║  {}.orvi  →  {}...  ║\n"
        "  ╚══════════════════════════════════════╝\n"
        "\n",
        pad_right(name, 10), first_chars(peer_id, 16));
}

// Event kinds with no branch here are ignored.
p2p::Task<void> handle_event(NodeState& s, core::NetworkEvent ev) {
    if (const auto* e = std::get_if<event::PeerConnected>(&ev)) {
        co_await on_peer_connected(s, *e);
    } else if (const auto* e = std::get_if<event::PeerDisconnected>(&ev)) {
        co_await on_peer_disconnected(s, *e);
    } else if (const auto* e = std::get_if<event::DirectMessageReceived>(&ev)) {
        co_await on_direct_message(s, *e);
    } else if (const auto* e = std::get_if<event::ResponseReceived>(&ev)) {
        co_await on_response(s, *e);
    } else if (const auto* e = std::get_if<event::GossipMessage>(&ev)) {
        co_await on_gossip(s, *e);
    } else if (const auto* e = std::get_if<event::RecordFound>(&ev)) {
        co_await on_record_found(s, *e);
    }
}

p2p::Task<LoopEnd> run_main_loop(NodeState& s, core::EventReceiver& events, LineReceiver& lines) {
    std::mt19937 rng = make_rng();
    bool events_open = true;
    bool lines_open = true;
    for (;;) {
        // The loop ends only when both sources have closed, or on quit below.
        if (!events_open && !lines_open) co_return LoopEnd::inputs_closed;
        // A closed queue stays closed: waiting on it would return at once
        // on every pass.
        if (events_open && lines_open) {
            co_await core::wait_any(events, lines);
        } else if (events_open) {
            co_await core::wait_any(events);
        } else {
            co_await core::wait_any(lines);
        }

        // With one source open, console_first points at that source. With both open, the low bit
        // of a random draw picks which is tried first.
        bool console_first = lines_open;
        if (events_open && lines_open) console_first = (rng() & 1U) != 0;
        std::optional<core::NetworkEvent> event;
        std::optional<std::string> line;
        // There are at most two tries per pass: the preferred source first, then the other if the
        // first held nothing. For example, console_first false means turn 0 reads events and turn
        // 1 reads lines.
        for (int turn = 0; turn < 2 && !event && !line; ++turn) {
            const bool console_turn = (turn == 0) == console_first;
            bool ended = false;
            if (console_turn && lines_open) {
                // try_receive may return nothing. It sets ended once the queue is closed, and that
                // source is then no longer waited on.
                line = lines.try_receive(ended);
                if (ended) lines_open = false;
            } else if (!console_turn && events_open) {
                event = events.try_receive(ended);
                if (ended) events_open = false;
            }
        }

        // Nothing a peer sends or the user types may end the loop: a
        // failure in one item is logged and the loop goes on.
        try {
            if (line) {
                const LineOutcome outcome = co_await handle_console_line(s, std::move(*line));
                // Only a quit outcome leaves the loop; every other outcome goes on to the next
                // pass.
                if (outcome == LineOutcome::quit) co_return LoopEnd::quit;
            } else if (event) {
                co_await handle_event(s, std::move(*event));
            }
        } catch (const std::exception& e) {
            // The message names which kind of item failed; the item itself is dropped.
            base::log::get("orvi_node")->error("Failed to handle {}: {}", line ? "a console line" : "an event",
                                               e.what());
        }
    }
}

}  // namespace orvi
