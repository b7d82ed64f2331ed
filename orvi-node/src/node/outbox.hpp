// The outbox: this node's direct messages that their peers have not
// acknowledged yet, and when to try each again. Pure state: no I/O and no
// clock; times are Unix milliseconds passed in by the caller, so a restart
// carries the messages' ages over.
//
// Per peer the messages form a queue, sent strictly one at a time in the
// order they were written: the head goes out, and the next only after the
// head is acknowledged. So a peer receives them in order, each message is
// on the wire at most once per attempt, and a peer that is away costs one
// attempt per backoff period however many messages wait for it.
//
//   waiting ──due──▶ in flight ──acknowledged──▶ (removed; next is due now)
//      ▲                 │
//      └────failed───────┘   next try after 5 s, 10 s, 20 s … 10 min
//   waiting ──peer seen──▶ due now (a connection, mDNS, the routing table)
//   waiting ──older than the expiry──▶ expired (removed, reported failed)
//
// A message in flight is never expired: its attempt's answer decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvi {

struct OutboxSettings {
    std::chrono::milliseconds first_retry{std::chrono::seconds(5)};
    std::chrono::milliseconds max_retry{std::chrono::minutes(10)};
    // Unacknowledged this long after it was written, a message has failed.
    std::chrono::milliseconds expiry{std::chrono::hours(24 * 7)};
};

struct OutboxEntry {
    std::int64_t seq = 0;  // the store's number; orders a peer's queue
    std::string id;
    std::string peer;  // base58
    std::string text;
    std::int64_t written_ms = 0;
    int attempts = 0;
    bool operator==(const OutboxEntry&) const = default;
};

class Outbox {
public:
    explicit Outbox(OutboxSettings settings = {}) : settings_(settings) {}

    // Queues a message behind the others of its peer; due at once when it
    // is the head.
    void add(OutboxEntry entry, std::int64_t now_ms);
    // The heads that are due at `now_ms` and not in flight, now marked in
    // flight; the caller sends each once.
    std::vector<OutboxEntry> take_due(std::int64_t now_ms);
    // The head of `peer` was acknowledged: removed; the next one is due.
    std::optional<OutboxEntry> acknowledged(std::int64_t seq, std::int64_t now_ms);
    // The attempt of `seq` failed: tried again after the backoff.
    void failed(std::int64_t seq, std::int64_t now_ms);
    // The peer was seen (connected, discovered): its head is due now.
    void peer_seen(const std::string& peer, std::int64_t now_ms);
    // Removes and returns the messages older than the expiry that are not
    // in flight.
    std::vector<OutboxEntry> expire(std::int64_t now_ms);
    // When something next becomes due or expires; nothing when empty or
    // only messages in flight remain.
    std::optional<std::int64_t> wake_at() const;

    // Whether `peer` has messages waiting for a later try (none in flight).
    bool is_waiting(const std::string& peer, std::int64_t now_ms) const;

    std::size_t size() const;
    bool empty() const { return queues_.empty(); }
    // The peer's messages, oldest first.
    std::vector<OutboxEntry> of(const std::string& peer) const;
    // The delay before attempt number `attempts` + 1 after a failure.
    std::chrono::milliseconds backoff(int attempts) const;

private:
    struct Queue {
        std::map<std::int64_t, OutboxEntry> entries;  // by seq
        std::int64_t next_try_ms = 0;
        std::optional<std::int64_t> in_flight;  // seq of the head on the wire
    };
    Queue* queue_of_seq(std::int64_t seq, std::string* peer = nullptr);

    OutboxSettings settings_;
    std::map<std::string, Queue> queues_;  // by peer
};

}  // namespace orvi
