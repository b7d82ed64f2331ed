/*
 * Builds the commands the node hands to the network. These are direct messages stamped with this
 * node's ID and the current Unix time in seconds, record puts and gets keyed by a name's DHT key,
 * and dials. send_command pushes a command into state.cmd_tx. send_direct builds and sends a
 * direct message in one step.
 */
#include "orvi-node/src/node_state.hpp"

#include <chrono>
#include <utility>

namespace orvi {

core::DirectMessage outgoing_message(std::string_view my_peer_id, p2p::Bytes payload) {
    core::DirectMessage m;
    m.from = std::string(my_peer_id);
    m.payload = std::move(payload);
    // The system clock gives seconds since the Unix epoch; a steady clock would not.
    m.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    m.msg_type = "dm";
    return m;
}

core::NetworkCommand send_direct_command(const p2p::PeerId& peer, core::DirectMessage message) {
    return core::command::SendDirectMessage{peer, std::move(message), std::nullopt};
}

core::NetworkCommand put_record_command(std::string_view name, p2p::Bytes value) {
    // The key array is copied into Bytes, which is the form the command carries.
    const auto key = core::NameRecord::dht_key(name);
    return core::command::PutRecord{p2p::Bytes(key.begin(), key.end()), std::move(value)};
}

core::NetworkCommand get_record_command(std::string_view name) {
    const auto key = core::NameRecord::dht_key(name);
    return core::command::GetRecord{p2p::Bytes(key.begin(), key.end())};
}

core::NetworkCommand dial_command(p2p::Multiaddr address) {
    return core::command::Dial{std::move(address)};
}

p2p::Bytes to_bytes(std::string_view text) { return p2p::Bytes(text.begin(), text.end()); }

p2p::Task<void> send_command(NodeState& state, core::NetworkCommand command) {
    (void)co_await state.cmd_tx.send(std::move(command));
}

p2p::Task<void> send_direct(NodeState& state, const p2p::PeerId& peer, p2p::Bytes payload) {
    // The message is stamped here at send time, not when its payload was made.
    core::NetworkCommand command =
        send_direct_command(peer, outgoing_message(state.my_peer_id, std::move(payload)));
    co_await send_command(state, std::move(command));
}

}  // namespace orvi
