/*
 * Tracks the web interface's content requests that are still waiting for an answer: each is filed
 * under a name-and-path key with a fresh tag. The tag is then used to deliver the result or to
 * withdraw the entry. make_web_state wraps the state in a lock for sharing, and
 * broadcast_to_clients pushes one text to every client in turn.
 */
#include "orvi-node/src/web/state.hpp"

#include <utility>

namespace orvi::web {

// Joins name and path with a colon; for example, name "alice" and path "/a" give "alice:/a".
std::string WebState::content_key(std::string_view name, std::string_view path) {
    std::string key;
    key.reserve(name.size() + 1 + path.size());
    key.append(name);
    key.push_back(':');
    key.append(path);
    return key;
}

core::RequestTag WebState::add_pending_content(std::string key, ContentSender reply) {
    const core::RequestTag tag = new_request_tag();
    pending_content.emplace(std::move(key), PendingContent{tag, std::move(reply)});
    return tag;
}

// Searches by tag across every entry, since entries are filed by key. The entry is erased before
// the reply is sent, so it never stays behind if sending fails. Returns false for a tag already
// completed or removed.
bool WebState::complete_pending_content(core::RequestTag tag, ContentResult result) {
    for (auto it = pending_content.begin(); it != pending_content.end(); ++it) {
        if (it->second.tag != tag) continue;
        ContentSender reply = std::move(it->second.reply);
        pending_content.erase(it);
        (void)reply.send(std::move(result));
        return true;
    }
    return false;
}

// Erases at most the one entry with both this key and this tag; an unknown pair changes nothing.
void WebState::remove_pending_content(const std::string& key, core::RequestTag tag) {
    auto [first, last] = pending_content.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second.tag == tag) {
            pending_content.erase(it);
            return;
        }
    }
}

SharedWebState make_web_state(std::string my_peer_id, std::optional<std::string> my_name,
                              core::CommandSender cmd_tx,
                              std::shared_ptr<RoomSeenCache> seen_rooms) {
    WebState state;
    // Without a cache given, the state gets a new empty one.
    state.seen_rooms = seen_rooms ? std::move(seen_rooms) : std::make_shared<RoomSeenCache>();
    state.my_peer_id = std::move(my_peer_id);
    state.my_name = std::move(my_name);
    state.cmd_tx = std::move(cmd_tx);
    return std::make_shared<LockedWebState>(std::move(state));
}

// Send results are discarded, so a client that is gone does not stop the rest from receiving the
// text.
p2p::Task<void> broadcast_to_clients(const std::vector<ClientSender>& clients, std::string text) {
    for (const ClientSender& client : clients) {
        // Sending needs a handle of our own; copies share the registration.
        ClientSender sender = client;
        (void)co_await sender.send(text);
    }
}

}  // namespace orvi::web
