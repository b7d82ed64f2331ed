/*
 * Keeps one bounded queue per browser connection and fans the node's events into them as JSON
 * notices. The constructor subscribes to the node, so on_event runs for each event. on_event
 * builds a notice and calls broadcast, which offers it to every queue, drops the browsers that
 * refuse it, then checks the combined backlog. send_to does the same for one queue. Each byte
 * backlog is a counter shared with the Client: offer adds to it and the reader subtracts, so the
 * hub sees how far each browser lags. on_outgoing remembers which direct messages were reported
 * waiting, to add "dm_delivered" when they arrive.
 */
#include "orvi-node/src/web/clients.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "base/src/log.hpp"
#include "orvi-node/src/web/notices.hpp"

namespace orvi::web {

// started_ms_ is wall-clock Unix milliseconds, the same scale as a message's time_ms, which
// on_outgoing compares it with.
ClientHub::ClientHub(std::shared_ptr<Node> node, std::size_t queue_capacity)
    : node_(std::move(node)),
      capacity_(queue_capacity),
      started_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) {
    // The callback captures this, so the hub cannot be copied. subscription_ is declared last, so
    // it is destroyed before the queues and maps that on_event uses.
    subscription_ = node_->subscribe([this](const NodeEvent& e) { on_event(e); });
}

ClientHub::Client ClientHub::add() {
    // capacity_ caps the number of texts waiting; bytes are capped separately through the backlog
    // counter.
    auto [tx, rx] = make_queue<std::string>(capacity_);
    // Ids start at 1 and only grow, so a removed browser's id is not handed out again.
    const std::uint64_t id = next_id_++;
    Client client{id, std::move(rx)};
    // The hub keeps the sending end and a second pointer to the same backlog counter the returned
    // Client carries.
    clients_.emplace(id, Queue{std::move(tx), client.backlog});
    return client;
}

// Erasing destroys the Sender, which ends the browser's queue. An unknown or already removed id
// erases nothing.
void ClientHub::remove(std::uint64_t id) { clients_.erase(id); }

void ClientHub::drop(std::uint64_t id, const char* why) {
    base::log::get("orvi_node::web")->debug("dropped browser connection {}: {}", id, why);
    clients_.erase(id);
}

bool ClientHub::offer(Queue& q, const std::string& text) {
    // Full, too far behind, or its connection is gone: it gets no more.
    if (*q.backlog + text.size() > kClientBacklogBytes || !q.tx.try_send(text)) return false;
    *q.backlog += text.size();
    return true;
}

// Drops at most one browser per call, the one with the largest backlog. Because the comparison is
// strict, a tie keeps the first one found, which has the lowest id.
void ClientHub::limit_total() {
    std::size_t total = 0;
    std::uint64_t furthest = 0;
    std::size_t furthest_backlog = 0;
    for (auto& [id, q] : clients_) {
        total += *q.backlog;
        if (*q.backlog > furthest_backlog) {
            furthest = id;
            furthest_backlog = *q.backlog;
        }
    }
    if (total > kTotalBacklogBytes) drop(furthest, "the browsers together are too far behind");
}

void ClientHub::broadcast(const std::string& text) {
    // Ids are collected first because drop erases from clients_, which would invalidate the loop's
    // iterator.
    std::vector<std::uint64_t> dropped;
    for (auto& [id, q] : clients_) {
        if (!offer(q, text)) dropped.push_back(id);
    }
    for (std::uint64_t id : dropped) drop(id, "it takes nothing");
    limit_total();
}

void ClientHub::send_to(std::uint64_t id, const std::string& text) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    if (!offer(it->second, text)) {
        drop(id, "it takes nothing");
        return;
    }
    limit_total();
}

void ClientHub::on_event(const NodeEvent& ev) {
    // With no page open there is nobody to tell (and no notice to build).
    if (clients_.empty() && !std::holds_alternative<node_event::OutgoingState>(ev)) return;
    if (const auto* e = std::get_if<node_event::PeerConnected>(&ev)) {
        broadcast(peer_discovered_notice(e->peer, node_->labels().display(e->peer)));
    } else if (const auto* e = std::get_if<node_event::PeerDisconnected>(&ev)) {
        broadcast(peer_disconnected_notice(e->peer));
    } else if (const auto* e = std::get_if<node_event::DirectMessage>(&ev)) {
        broadcast(dm_received_notice(e->peer_text, e->label, e->text, e->id, e->time_ms));
    } else if (const auto* e = std::get_if<node_event::RoomMessage>(&ev)) {
        broadcast(room_message_notice(e->room, e->sender, e->sender_name, e->text, e->time_ms));
    } else if (const auto* e = std::get_if<node_event::NameResolved>(&ev)) {
        broadcast(name_resolved_notice(e->name, e->peer_id, e->trust, e->rival, e->pinned_until));
    } else if (const auto* e = std::get_if<node_event::NameRegistered>(&ev)) {
        broadcast(name_registered_event(e->name));
    } else if (const auto* e = std::get_if<node_event::NameTaken>(&ev)) {
        broadcast(name_taken_error(e->name));
    } else if (const auto* e = std::get_if<node_event::OutgoingState>(&ev)) {
        on_outgoing(*e);
    } else if (const auto* e = std::get_if<node_event::StoreFailed>(&ev)) {
        broadcast(store_failed_notice(e->what));
    } else if (const auto* e = std::get_if<node_event::ReachabilityChanged>(&ev)) {
        broadcast(reachability_notice(e->state, e->address));
    }
}

// "dm_sent" only once the peer has acknowledged the message: a message
// that waits for its peer is "dm_queued", and one that never arrives is
// "dm_failed", so no browser is told of a message that did not arrive.
void ClientHub::on_outgoing(const node_event::OutgoingState& e) {
    const std::string to = e.peer.to_base58();
    OutgoingNotice n{.type = {}, .id = e.id, .to = to, .text = e.text, .time_ms = e.time_ms, .state = e.state,
                     .stored = e.stored};
    switch (e.state) {
        case store::Delivery::pending:
            // Remembers the id as reported waiting; the id's length plus 64 is passed as its size.
            queued_ids_.insert_or_assign(e.id, true, e.id.size() + 64);
            n.type = "dm_queued";
            broadcast(dm_outgoing_notice(n));
            break;
        case store::Delivery::delivered: {
            // Written before this process started: it waited across a restart.
            const bool waited = queued_ids_.find(e.id) != nullptr || e.time_ms < started_ms_;
            queued_ids_.erase(e.id);
            n.type = "dm_sent";
            broadcast(dm_outgoing_notice(n));
            if (waited) {
                n.type = "dm_delivered";
                broadcast(dm_outgoing_notice(n));
            }
            break;
        }
        case store::Delivery::failed:
            queued_ids_.erase(e.id);
            n.type = "dm_failed";
            broadcast(dm_outgoing_notice(n));
            break;
        // Incoming messages and the "sent" state produce no notice here.
        case store::Delivery::received:
        case store::Delivery::sent:
            break;
    }
}

}  // namespace orvi::web
