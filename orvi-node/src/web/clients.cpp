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
    clients_.emplace(id, std::move(tx));
    return Client{id, std::move(rx)};
}

void ClientHub::remove(std::uint64_t id) { clients_.erase(id); }

void ClientHub::broadcast(const std::string& text) {
    std::vector<std::uint64_t> dropped;
    for (auto& [id, sender] : clients_) {
        if (sender.try_send(text)) continue;
        // Full, or its connection is gone: either way it gets no more.
        dropped.push_back(id);
    }
    for (std::uint64_t id : dropped) {
        base::log::get("orvi_node::web")->debug("dropped browser connection {}: it takes nothing", id);
        clients_.erase(id);
    }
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
