/*
 * Keeps one queue per peer in a map, and each queue holds its entries by seq, the time of its next
 * try and the seq now on the wire. take_due marks a head as in flight. Then acknowledged or failed
 * clears that mark: acknowledged removes the head and makes the queue due at once, while failed
 * pushes the next try out by the backoff. A seq is found by scanning every queue, and the first
 * queue that holds it is used. acknowledged and expire erase a queue once it is empty, so a peer
 * with no queue has nothing pending.
 */
#include "orvi-node/src/node/outbox.hpp"

#include <algorithm>

namespace orvi {

void Outbox::add(OutboxEntry entry, std::int64_t now_ms) {
    // A new queue is due at once, while an existing queue keeps its next try. So a message added
    // for a peer that is backed off waits for that retry.
    auto [it, fresh] = queues_.try_emplace(entry.peer);
    if (fresh) it->second.next_try_ms = now_ms;
    it->second.entries.emplace(entry.seq, std::move(entry));
}

std::vector<OutboxEntry> Outbox::take_due(std::int64_t now_ms) {
    std::vector<OutboxEntry> due;
    for (auto& [peer, q] : queues_) {
        // Only the head (the lowest seq) goes out, and only when nothing of that peer is on the
        // wire.
        if (q.in_flight || q.entries.empty() || q.next_try_ms > now_ms) continue;
        auto& head = q.entries.begin()->second;
        // attempts is raised on the stored head before the copy is made, so the returned copy and
        // a later failed() see the same count.
        ++head.attempts;
        q.in_flight = head.seq;
        due.push_back(head);
    }
    return due;
}

Outbox::Queue* Outbox::queue_of_seq(std::int64_t seq, std::string* peer) {
    for (auto& [p, q] : queues_) {
        if (q.entries.contains(seq)) {
            if (peer) *peer = p;
            return &q;
        }
    }
    return nullptr;
}

std::optional<OutboxEntry> Outbox::acknowledged(std::int64_t seq, std::int64_t now_ms) {
    std::string peer;
    Queue* q = queue_of_seq(seq, &peer);
    if (!q) return std::nullopt;
    auto node = q->entries.extract(seq);
    if (q->in_flight == seq) q->in_flight.reset();
    // Setting the next try to now makes the next entry due at the next take_due, whatever backoff
    // was in force before.
    q->next_try_ms = now_ms;
    if (q->entries.empty()) queues_.erase(peer);
    return std::move(node.mapped());
}

std::chrono::milliseconds Outbox::backoff(int attempts) const {
    auto delay = settings_.first_retry;
    // The delay doubles from first_retry and stops once it reaches max_retry, so a large attempts
    // count cannot overflow it. With 5 s and 10 min: attempts 1 gives 5 s, 3 gives 20 s, and 8
    // gives 640 s, which is capped to 600 s. Zero or fewer gives first_retry.
    for (int i = 1; i < attempts && delay < settings_.max_retry; ++i) delay *= 2;
    return std::min(delay, settings_.max_retry);
}

void Outbox::failed(std::int64_t seq, std::int64_t now_ms) {
    Queue* q = queue_of_seq(seq);
    if (!q) return;
    if (q->in_flight == seq) q->in_flight.reset();
    // Uses the count that take_due raised, so after a first failed attempt the wait is
    // first_retry.
    q->next_try_ms = now_ms + backoff(q->entries.at(seq).attempts).count();
}

void Outbox::peer_seen(const std::string& peer, std::int64_t now_ms) {
    auto it = queues_.find(peer);
    // A queue with a head in flight is left alone, because that attempt's answer sets the next
    // try.
    if (it == queues_.end() || it->second.in_flight) return;
    // The min keeps an earlier next try, so a sighting can only bring a retry forward and never
    // delays one.
    it->second.next_try_ms = std::min(it->second.next_try_ms, now_ms);
}

std::vector<OutboxEntry> Outbox::expire(std::int64_t now_ms) {
    std::vector<OutboxEntry> gone;
    const std::int64_t limit = settings_.expiry.count();
    for (auto it = queues_.begin(); it != queues_.end();) {
        Queue& q = it->second;
        for (auto e = q.entries.begin(); e != q.entries.end();) {
            // The entry in flight is skipped, so a queue can be left holding only that entry.
            if (q.in_flight != e->first && now_ms - e->second.written_ms >= limit) {
                gone.push_back(std::move(e->second));
                e = q.entries.erase(e);
            } else {
                ++e;
            }
        }
        it = q.entries.empty() ? queues_.erase(it) : std::next(it);
    }
    return gone;
}

std::optional<std::int64_t> Outbox::wake_at() const {
    std::optional<std::int64_t> at;
    auto earliest = [&at](std::int64_t t) { at = at ? std::min(*at, t) : t; };
    for (const auto& [peer, q] : queues_) {
        // A queue in flight has no due time, but the expiry of its waiting entries still counts.
        if (!q.in_flight) earliest(q.next_try_ms);
        for (const auto& [seq, e] : q.entries) {
            if (q.in_flight != seq) {
                earliest(e.written_ms + settings_.expiry.count());
                break;  // the oldest of the queue expires first
            }
        }
    }
    return at;
}

bool Outbox::is_waiting(const std::string& peer, std::int64_t now_ms) const {
    auto it = queues_.find(peer);
    return it != queues_.end() && !it->second.in_flight && it->second.next_try_ms > now_ms;
}

std::size_t Outbox::size() const {
    std::size_t n = 0;
    for (const auto& [peer, q] : queues_) n += q.entries.size();
    return n;
}

std::vector<OutboxEntry> Outbox::of(const std::string& peer) const {
    std::vector<OutboxEntry> out;
    auto it = queues_.find(peer);
    if (it == queues_.end()) return out;
    for (const auto& [seq, e] : it->second.entries) out.push_back(e);
    return out;
}

}  // namespace orvi
