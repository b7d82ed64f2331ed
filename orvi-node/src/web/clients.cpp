#include "orvi-node/src/web/clients.hpp"

#include <utility>
#include <vector>

#include "base/src/log.hpp"
#include "orvi-node/src/web/notices.hpp"

namespace orvi::web {

ClientHub::ClientHub(std::shared_ptr<Node> node, std::size_t queue_capacity)
    : node_(std::move(node)), capacity_(queue_capacity) {
    subscription_ = node_->subscribe([this](const NodeEvent& e) { on_event(e); });
}

ClientHub::Client ClientHub::add() {
    auto [tx, rx] = make_queue<std::string>(capacity_);
    const std::uint64_t id = next_id_++;
    Client client{id, std::move(rx)};
    clients_.emplace(id, Queue{std::move(tx), client.backlog});
    return client;
}

void ClientHub::remove(std::uint64_t id) { clients_.erase(id); }

void ClientHub::drop(std::uint64_t id, const char* why) {
    base::log::get("orvi_node::web")->debug("dropped browser connection {}: {}", id, why);
    clients_.erase(id);
}

void ClientHub::broadcast(const std::string& text) {
    std::vector<std::uint64_t> dropped;
    std::size_t total = 0;
    std::uint64_t furthest = 0;
    std::size_t furthest_backlog = 0;
    for (auto& [id, q] : clients_) {
        // Full, too far behind, or its connection is gone: it gets no more.
        if (*q.backlog + text.size() > kClientBacklogBytes || !q.tx.try_send(text)) {
            dropped.push_back(id);
            continue;
        }
        *q.backlog += text.size();
        total += *q.backlog;
        if (*q.backlog > furthest_backlog) {
            furthest = id;
            furthest_backlog = *q.backlog;
        }
    }
    for (std::uint64_t id : dropped) drop(id, "it takes nothing");
    if (total > kTotalBacklogBytes) drop(furthest, "the browsers together are too far behind");
}

void ClientHub::on_event(const NodeEvent& ev) {
    if (const auto* e = std::get_if<node_event::PeerConnected>(&ev)) {
        broadcast(peer_discovered_notice(e->peer, node_->labels().display(e->peer)));
    } else if (const auto* e = std::get_if<node_event::PeerDisconnected>(&ev)) {
        broadcast(peer_disconnected_notice(e->peer));
    } else if (const auto* e = std::get_if<node_event::DirectMessage>(&ev)) {
        broadcast(dm_received_notice(e->peer.to_base58(), e->label, e->text));
    } else if (const auto* e = std::get_if<node_event::RoomMessage>(&ev)) {
        broadcast(room_message_notice(e->room, e->sender, e->sender_name, e->text));
    } else if (const auto* e = std::get_if<node_event::NameRegistered>(&ev)) {
        broadcast(name_registered_event(e->name));
    }
}

}  // namespace orvi::web
