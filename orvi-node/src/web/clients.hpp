// The browser connections of the web interface as one audience: each has a
// bounded queue of texts to write, and the hub puts every notice of the
// node into every queue, and an answer meant for one browser into its
// queue alone (behind the notices queued before it).
//
// A browser that reads nothing fills its own queue and is dropped: its
// queue is closed, its connection writes what is left and closes. Nobody
// waits for a browser, neither the node nor the other browsers.
//
// Lives on the event-loop thread; every method is called there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/src/bounded_map.hpp"
#include "orvi-node/src/async/queue.hpp"
#include "orvi-node/src/node/node.hpp"

namespace orvi::web {

// What may wait for one browser connection before it is dropped: room for
// a burst of notices (the node may make hundreds in the time its
// connection writes one frame), small enough that a browser that reads
// nothing costs bounded memory. Texts, and bytes; and bytes for all
// browsers together, past which the one furthest behind is dropped.
inline constexpr std::size_t kClientQueueCapacity = 65536;
inline constexpr std::size_t kClientBacklogBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kTotalBacklogBytes = 64 * 1024 * 1024;

class ClientHub {
public:
    // Its subscription calls this object: it stays where it was made.
    ClientHub(const ClientHub&) = delete;
    ClientHub& operator=(const ClientHub&) = delete;
    // Sends the node's notices to the browsers from now on.
    explicit ClientHub(std::shared_ptr<Node> node, std::size_t queue_capacity = kClientQueueCapacity);

    struct Client {
        std::uint64_t id = 0;
        Receiver<std::string> outgoing;
        // Bytes queued and not yet taken: whoever takes a text from
        // `outgoing` subtracts its size.
        std::shared_ptr<std::size_t> backlog = std::make_shared<std::size_t>(0);
    };
    // A new connection: the receiving end of its queue.
    Client add();
    // The connection has ended.
    void remove(std::uint64_t id);

    // Queues `text` for every browser; a browser whose queue is full is
    // dropped, and so is the one furthest behind while all together hold
    // more than kTotalBacklogBytes.
    void broadcast(const std::string& text);
    // Queues `text` for browser `id` alone, under the same limits; nothing
    // when that connection has ended.
    void send_to(std::uint64_t id, const std::string& text);

    std::size_t size() const { return clients_.size(); }
    const std::shared_ptr<Node>& node() const { return node_; }

    // Message ids remembered as reported waiting in the outbox, to tell
    // their delivery apart ("dm_delivered"); past this the oldest is
    // forgotten and its delivery is reported as "dm_sent" alone.
    static constexpr std::size_t kQueuedIdsRemembered = 65536;
    static constexpr std::size_t kQueuedIdBytes = 4 * 1024 * 1024;

private:
    void on_event(const NodeEvent& event);
    void on_outgoing(const node_event::OutgoingState& e);

    std::shared_ptr<Node> node_;
    std::size_t capacity_;
    struct Queue {
        Sender<std::string> tx;
        std::shared_ptr<std::size_t> backlog;
    };
    void drop(std::uint64_t id, const char* why);
    // Puts `text` into one queue; false when that browser must be dropped.
    static bool offer(Queue& q, const std::string& text);
    // Drops the browser furthest behind while all together hold too much.
    void limit_total();

    std::map<std::uint64_t, Queue> clients_;
    std::uint64_t next_id_ = 1;
    // Ids reported "dm_queued" and not settled yet.
    base::BoundedMap<bool> queued_ids_{kQueuedIdsRemembered, kQueuedIdBytes};
    // When this hub started (Unix ms): a message written before it waited
    // in the outbox across a restart.
    std::int64_t started_ms_ = 0;
    Node::Subscription subscription_;
};

}  // namespace orvi::web
