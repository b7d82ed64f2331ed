// The state shared between the main event loop and the web side (web
// interface, WebSocket connections, local proxy): the peer list, the browser
// connections, the node's name, the command sender, the site fetches waiting
// for an answer and the names resolved so far.
//
// One WebState exists per node, reference-counted and guarded by one
// AsyncRwLock (SharedWebState). Holders take it for short, named steps and
// never take a second lock while holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvi-core/src/network/commands.hpp"
#include "orvi-core/src/queue.hpp"
#include "orvi-node/src/room_seen.hpp"
#include "orvi-node/src/web/async_rw_lock.hpp"
#include "orvi-node/src/web/oneshot.hpp"
#include "p2p/core/bytes.hpp"

namespace orvi::web {

// Capacity of each WebSocket connection's outgoing text queue.
inline constexpr std::size_t kClientQueueCapacity = 64;

// The sending end of one WebSocket connection's outgoing text queue.
using ClientSender = core::Sender<std::string>;

// The answer to one site fetch, as reported by the serving peer.
struct ContentResult {
    std::string content_type;
    p2p::Bytes data;
    std::uint16_t status = 0;
    bool operator==(const ContentResult&) const = default;
};

using ContentSender = OneShotSender<ContentResult>;
using ContentReceiver = OneShotReceiver<ContentResult>;

// One site fetch waiting for its answer: the tag its request carries and
// where the answer goes.
struct PendingContent {
    core::RequestTag tag = 0;
    ContentSender reply;
};

struct WebState {
    std::string my_peer_id;
    std::vector<std::string> peers;     // connected peers, in order of connection
    std::vector<ClientSender> clients;  // one per open WebSocket connection
    std::optional<std::string> my_name;
    core::CommandSender cmd_tx;
    // Site fetches by "name:path". Several fetches of the same page may wait
    // at once; each is told apart by the tag of its request.
    std::multimap<std::string, PendingContent> pending_content;
    std::map<std::string, std::string> resolved_names;  // name -> peer ID text
    // The room messages shown or written lately (shared with the main loop;
    // it locks itself). A room message this node writes is marked here with
    // its room, sender name and text, so its copies relayed back are dropped.
    std::shared_ptr<RoomSeenCache> seen_rooms;

    // The key of a site fetch in pending_content: "name:path".
    static std::string content_key(std::string_view name, std::string_view path);

    // A tag no other request of this node carries.
    core::RequestTag new_request_tag() { return next_tag_++; }

    // Registers a fetch under `key` and returns the tag its SendDirectMessage
    // must carry. Call with the write lock held, before sending the request.
    core::RequestTag add_pending_content(std::string key, ContentSender reply);

    // Completes the fetch whose request carried `tag` and removes it. False
    // when no fetch waits for that tag (it timed out, or the answer is the
    // acknowledgement of an ordinary message). A waiter that is gone is
    // ignored.
    bool complete_pending_content(core::RequestTag tag, ContentResult result);

    // Removes the fetch registered under `key` with `tag` (its wait ended
    // without an answer).
    void remove_pending_content(const std::string& key, core::RequestTag tag);

private:
    core::RequestTag next_tag_ = 1;
};

using LockedWebState = RwLocked<WebState>;
using SharedWebState = std::shared_ptr<LockedWebState>;

// The web state at start-up.
SharedWebState make_web_state(std::string my_peer_id, std::optional<std::string> my_name,
                              core::CommandSender cmd_tx,
                              std::shared_ptr<RoomSeenCache> seen_rooms = nullptr);

// Sends `text` to every client in list order, waiting while a client's queue
// is full; a client whose connection is closed is skipped silently. The
// caller holds the web-state lock and passes its `clients`.
p2p::Task<void> broadcast_to_clients(const std::vector<ClientSender>& clients, std::string text);

}  // namespace orvi::web
