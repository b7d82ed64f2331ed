// What the node keeps across restarts, in one SQLite file (orvi.db) in its
// data directory: the messages it sent, received and showed (its history and
// its outbox), the peers it met with their addresses, its own names and the
// names it resolved. No secret is kept here: the identity key has its own
// file.
//
// Opening:
//   missing file  -> created with mode 0600, schema built
//   older schema  -> migrated forward, step by step, each step in one
//                    transaction
//   newer schema  -> error naming the file; the file is left untouched
//                    (nothing is written before the version is read)
//   not a database or unreadable -> error naming the file; never replaced
//
// Durability: WAL journal, synchronous=NORMAL. A committed transaction is in
// the WAL file when commit returns, so it survives the process being killed
// at any moment after (a power cut may lose the last commits; that is the
// price of not syncing on every message). Callers group writes into one
// transaction (begin()/commit()) to pay for one commit per batch.
//
// Synchronous and single-threaded: the store's worker thread owns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "orvi-node/src/store/sqlite.hpp"

namespace orvi::store {

// The schema version this build writes and reads.
inline constexpr int kSchemaVersion = 2;
inline constexpr std::string_view kStoreFileName = "orvi.db";

// Where a message stands.
enum class Delivery : int {
    received = 0,   // came from a peer
    pending = 1,    // ours, not acknowledged yet: in the outbox
    delivered = 2,  // ours, acknowledged by its peer
    failed = 3,     // ours, given up on (expired unacknowledged)
    sent = 4,       // ours, a room message sent to the peers there were
};
std::string_view delivery_name(Delivery d);

enum class Kind : int { direct = 0, room = 1 };

// The conversation a message belongs to: a peer ID for direct messages,
// "#" and the room's name for room messages.
std::string room_conversation(std::string_view room);

struct StoredMessage {
    std::int64_t seq = 0;  // local order; later messages have larger numbers
    std::string id;        // the message's id: ours, the sender's, or made up here
    Kind kind = Kind::direct;
    std::string conversation;
    bool outgoing = false;
    std::string peer;       // the other peer (direct) or the author (room)
    std::string peer_name;  // how the peer was shown at the time
    std::string room;       // room messages only
    std::string text;
    std::int64_t time_ms = 0;  // Unix time in milliseconds when sent or received
    Delivery state = Delivery::received;
    int attempts = 0;
    bool operator==(const StoredMessage&) const = default;
};

struct ConversationSummary {
    std::string conversation;
    std::string peer_name;  // of the latest message
    StoredMessage last;
};

struct KnownPeer {
    std::string peer;
    std::vector<std::string> addresses;  // multiaddr texts, best first
    std::int64_t last_seen_ms = 0;
};

struct ResolvedName {
    std::string name;
    std::string peer;
    std::int64_t resolved_ms = 0;
    // Until when the name stays with `peer` whatever other records say
    // (Unix ms; 0: not pinned): the expiry of the owner's record.
    std::int64_t pinned_until_ms = 0;
};

class Database {
public:
    // Opens `file`, creating it when missing; see the rules above.
    static base::Result<Database> open(const std::filesystem::path& file);

    base::Result<void> begin();
    base::Result<void> commit();
    void rollback();
    // Inside a transaction: a savepoint that rollback_to() returns to and
    // release() ends.
    base::Result<void> savepoint();
    base::Result<void> release();
    base::Result<void> rollback_to();

    // Appends a message; sets its `seq`. A received direct message whose
    // (peer, id) is already stored is not added again: false.
    base::Result<bool> add_message(StoredMessage& message);
    base::Result<void> set_state(std::int64_t seq, Delivery state, int attempts);
    // The latest `limit` messages of a conversation with seq below `before`
    // (all when nothing), newest first.
    base::Result<std::vector<StoredMessage>> history(std::string_view conversation,
                                                     std::optional<std::int64_t> before, std::size_t limit);
    // Conversations by their latest message, newest first.
    base::Result<std::vector<ConversationSummary>> conversations(std::size_t limit);
    // Every pending message, oldest first.
    base::Result<std::vector<StoredMessage>> pending();
    base::Result<std::optional<StoredMessage>> message(std::int64_t seq);

    base::Result<void> save_peer(const KnownPeer& peer);
    // The most recently seen peers, newest first.
    base::Result<std::vector<KnownPeer>> known_peers(std::size_t limit);
    // Keeps the `keep` most recently seen peers.
    base::Result<void> prune_peers(std::size_t keep);

    base::Result<void> add_own_name(std::string_view name, std::int64_t now_ms);
    base::Result<std::vector<std::string>> own_names();

    base::Result<void> save_name(const ResolvedName& name);
    base::Result<void> forget_name(std::string_view name);
    // The most recently resolved names, newest first.
    base::Result<std::vector<ResolvedName>> names(std::size_t limit);

    const std::filesystem::path& file() const { return db_.file(); }
    Connection& connection() { return db_; }

private:
    explicit Database(Connection db) : db_(std::move(db)) {}
    base::Result<void> migrate();
    base::Result<void> prepare_statements();

    Connection db_;
    Statement begin_, commit_, rollback_, savepoint_, release_, rollback_to_;
    Statement insert_message_, set_state_, history_, history_before_, message_;
};

}  // namespace orvi::store
