/*
 * Keeps the node's messages, conversation list, known peers, own names and resolved names in one
 * SQLite file. Database::open prepares the file, checks its schema version before writing, narrows
 * its mode, switches to WAL, runs the pending migrations and only then prepares statements.
 * Statements used often (transactions, inserting messages, state changes, history, single message)
 * are prepared once into members and rebound on each call. Other queries are prepared per call.
 * The conversations table is never written directly: a trigger on messages keeps each
 * conversation's newest seq.
 */
#include "orvi-node/src/store/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/src/unique_fd.hpp"

namespace orvi::store {
namespace {

// Each entry takes the schema from the version before it to its own index
// + 1. Entries are never edited once released: a change is a new entry.
constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    // 1: messages, the conversation list, peers and names.
    R"sql(
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  kind INTEGER NOT NULL,
  conversation TEXT NOT NULL,
  outgoing INTEGER NOT NULL,
  peer TEXT NOT NULL,
  peer_name TEXT NOT NULL,
  room TEXT NOT NULL,
  text TEXT NOT NULL,
  time_ms INTEGER NOT NULL,
  state INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX messages_by_conversation ON messages(conversation, seq);
CREATE UNIQUE INDEX messages_received_once ON messages(peer, id) WHERE outgoing = 0 AND kind = 0;
CREATE INDEX messages_pending ON messages(seq) WHERE state = 1;
CREATE TABLE conversations (
  conversation TEXT PRIMARY KEY,
  last_seq INTEGER NOT NULL
);
CREATE INDEX conversations_by_last ON conversations(last_seq);
CREATE TRIGGER messages_conversation AFTER INSERT ON messages BEGIN
  INSERT INTO conversations(conversation, last_seq) VALUES (NEW.conversation, NEW.seq)
  ON CONFLICT(conversation) DO UPDATE SET last_seq = excluded.last_seq;
END;
CREATE TABLE peers (
  peer TEXT PRIMARY KEY,
  addresses TEXT NOT NULL,
  last_seen_ms INTEGER NOT NULL
);
CREATE INDEX peers_by_last_seen ON peers(last_seen_ms);
CREATE TABLE own_names (
  name TEXT PRIMARY KEY,
  registered_ms INTEGER NOT NULL
);
CREATE TABLE names (
  name TEXT PRIMARY KEY,
  peer TEXT NOT NULL,
  resolved_ms INTEGER NOT NULL
);
CREATE INDEX names_by_time ON names(resolved_ms);
)sql",
    // 2: a resolved name is pinned to its owner until the owner's record
    // expires (0: not pinned).
    R"sql(
ALTER TABLE names ADD COLUMN pinned_until_ms INTEGER NOT NULL DEFAULT 0;
)sql",
};

// The order here fixes the column indices that read_message reads, 0 for seq through 11 for
// attempts; a change must update both together.
constexpr std::string_view kMessageColumns =
    "seq, id, kind, conversation, outgoing, peer, peer_name, room, text, time_ms, state, attempts";

// Reads the current row of a statement that selects kMessageColumns in that order.
StoredMessage read_message(const Statement& s) {
    StoredMessage m;
    m.seq = s.int_at(0);
    m.id = s.text_at(1);
    m.kind = static_cast<Kind>(s.int_at(2));
    m.conversation = s.text_at(3);
    m.outgoing = s.int_at(4) != 0;
    m.peer = s.text_at(5);
    m.peer_name = s.text_at(6);
    m.room = s.text_at(7);
    m.text = s.text_at(8);
    m.time_ms = s.int_at(9);
    m.state = static_cast<Delivery>(s.int_at(10));
    m.attempts = static_cast<int>(s.int_at(11));
    return m;
}

// Steps until no row is left, then resets the statement so that a member statement can be rebound
// and run again on the next call.
base::Result<std::vector<StoredMessage>> read_messages(Statement& s) {
    std::vector<StoredMessage> out;
    for (;;) {
        auto row = s.step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        out.push_back(read_message(s));
    }
    s.reset();
    return out;
}

// Creates the file with owner-only access before SQLite opens it, so that
// it never exists with wider permissions. An existing one must be a regular
// file; its mode is narrowed by narrow_file once it is known to be a store
// this build may use (a refused file is left exactly as it is).
base::Result<void> prepare_file(const std::filesystem::path& file) {
    // O_EXCL makes creating the file and giving it mode 0600 one step; on success the empty file
    // is closed at once and SQLite opens it later.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    // Any failure other than an existing file ends the open here.
    if (errno != EEXIST) {
        return base::Error::from_errno(errno).context(fmt::format("Cannot create the store {}", file.string()));
    }
    struct stat st {};
    // lstat rather than stat, so a symbolic link at the path reports its own type and is refused
    // as not a regular file.
    if (::lstat(file.c_str(), &st) != 0) {
        return base::Error::from_errno(errno).context(fmt::format("Cannot read the store {}", file.string()));
    }
    if (!S_ISREG(st.st_mode)) {
        return base::Error(fmt::format("The store {} is not a regular file", file.string()));
    }
    return {};
}

// Owner-only access for a store another program opened up; before SQLite
// makes its WAL files, which take the store's mode.
base::Result<void> narrow_file(const std::filesystem::path& file) {
    // fchmod runs only when group or other bits are set: 0644 gives 0644 & 077 = 044, so it
    // becomes 0600; 0600 gives 0 and the mode is left alone.
    base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)) {
        return base::Error::from_errno(errno).context(
            fmt::format("Cannot restrict the permissions of the store {}", file.string()));
    }
    return {};
}

}  // namespace

// Reached only for a value outside the listed enumerators, such as one cast from an unexpected
// stored integer.
std::string_view delivery_name(Delivery d) {
    switch (d) {
        case Delivery::received: return "received";
        case Delivery::pending: return "pending";
        case Delivery::delivered: return "delivered";
        case Delivery::failed: return "failed";
        case Delivery::sent: return "sent";
    }
    return "unknown";
}

// A room's conversation key is its name after "#": room "dev" is stored under "#dev".
std::string room_conversation(std::string_view room) { return "#" + std::string(room); }

// The order of steps matters: every check that can refuse the file runs before the first write to
// it.
base::Result<Database> Database::open(const std::filesystem::path& file) {
    if (auto ready = prepare_file(file); !ready) return std::move(ready).error();
    auto conn = Connection::open(file, false);
    if (!conn) return std::move(conn).error();
    Database db(std::move(conn).value());

    // Read before anything is written: a file this build must not touch
    // stays as it is.
    auto version = db.db_.query_int("PRAGMA user_version");
    // Failing to read user_version means SQLite could not read the file as a database; nothing has
    // been written yet.
    if (!version) {
        return base::Error(fmt::format(
            "The store {} is damaged or not a database ({}). Move it away to start with an empty store; "
            "it was left as it is.",
            file.string(), version.error().message()));
    }
    // A newer schema is refused before narrow_file, so even the file mode of such a store stays
    // unchanged.
    if (*version > kSchemaVersion) {
        return base::Error(fmt::format(
            "The store {} has schema version {}, newer than this orvi-node knows ({}). Use a newer "
            "orvi-node; the store was left as it is.",
            file.string(), *version, kSchemaVersion));
    }
    if (auto ok = narrow_file(file); !ok) return std::move(ok).error();
    // busy_timeout makes a locked database wait up to 2000 ms before failing; this runs after
    // narrow_file so the WAL files get owner-only access.
    if (auto ok = db.db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=2000;");
        !ok) {
        return std::move(ok).error();
    }
    // Migrations run before the statements are prepared, as those statements name tables and
    // columns (such as pinned_until_ms) that only the migrations create.
    if (auto ok = db.migrate(); !ok) return std::move(ok).error();
    if (auto ok = db.prepare_statements(); !ok) return std::move(ok).error();
    return db;
}

// Runs every entry from the stored version up to kSchemaVersion; a new file has user_version 0 and
// runs all of them, a store at version 1 runs only kMigrations[1] and ends at version 2.
base::Result<void> Database::migrate() {
    auto version = db_.query_int("PRAGMA user_version");
    if (!version) return std::move(version).error();
    for (auto v = *version; v < kSchemaVersion; ++v) {
        // BEGIN IMMEDIATE takes the write lock at once, and the version bump commits in the same
        // transaction as the step, so a failed step never leaves its version recorded.
        const std::string step = fmt::format("BEGIN IMMEDIATE; {} PRAGMA user_version = {}; COMMIT;",
                                             kMigrations[static_cast<std::size_t>(v)], v + 1);
        if (auto ok = db_.exec(step); !ok) {
            (void)db_.exec("ROLLBACK");
            return std::move(ok).error().context(
                fmt::format("Cannot upgrade the store {} to schema version {}", db_.file().string(), v + 1));
        }
    }
    return {};
}

base::Result<void> Database::prepare_statements() {
    // Prepares one statement into its member; the first failure stops the chain and is returned as
    // it is.
    auto prep = [this](Statement& into, std::string_view sql) -> base::Result<void> {
        auto s = db_.prepare(sql);
        if (!s) return std::move(s).error();
        into = std::move(s).value();
        return {};
    };
    if (auto ok = prep(begin_, "BEGIN"); !ok) return ok;
    if (auto ok = prep(commit_, "COMMIT"); !ok) return ok;
    if (auto ok = prep(rollback_, "ROLLBACK"); !ok) return ok;
    if (auto ok = prep(savepoint_, "SAVEPOINT job"); !ok) return ok;
    if (auto ok = prep(release_, "RELEASE job"); !ok) return ok;
    if (auto ok = prep(rollback_to_, "ROLLBACK TO job"); !ok) return ok;
    // OR IGNORE together with the unique index messages_received_once skips a second received
    // message (outgoing 0, kind 0) with the same peer and id; add_message then reports false.
    if (auto ok = prep(insert_message_,
                       "INSERT OR IGNORE INTO messages(id, kind, conversation, outgoing, peer, peer_name, room, "
                       "text, time_ms, state, attempts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        !ok) {
        return ok;
    }
    if (auto ok = prep(set_state_, "UPDATE messages SET state = ?2, attempts = ?3 WHERE seq = ?1"); !ok) return ok;
    if (auto ok = prep(history_, fmt::format("SELECT {} FROM messages WHERE conversation = ?1 "
                                             "ORDER BY seq DESC LIMIT ?2",
                                             kMessageColumns));
        !ok) {
        return ok;
    }
    // Pages backwards: ?3 is the seq to stay below, results come newest first and ?2 bounds their
    // count.
    if (auto ok = prep(history_before_, fmt::format("SELECT {} FROM messages WHERE conversation = ?1 AND seq < ?3 "
                                                    "ORDER BY seq DESC LIMIT ?2",
                                                    kMessageColumns));
        !ok) {
        return ok;
    }
    return prep(message_, fmt::format("SELECT {} FROM messages WHERE seq = ?1", kMessageColumns));
}

base::Result<void> Database::begin() { return begin_.run(); }

base::Result<void> Database::commit() { return commit_.run(); }

base::Result<void> Database::savepoint() { return savepoint_.run(); }

base::Result<void> Database::release() { return release_.run(); }

base::Result<void> Database::rollback_to() { return rollback_to_.run(); }

// sqlite3_get_autocommit returns 0 only inside an open transaction, so calling this without one
// does nothing; the result of ROLLBACK is ignored.
void Database::rollback() {
    if (sqlite3_get_autocommit(db_.raw()) == 0) (void)rollback_.run();
}

// Binding replaces whatever the reused statement held from the previous call.
base::Result<bool> Database::add_message(StoredMessage& m) {
    insert_message_.bind(1, m.id)
        .bind(2, static_cast<std::int64_t>(m.kind))
        .bind(3, m.conversation)
        .bind(4, std::int64_t{m.outgoing ? 1 : 0})
        .bind(5, m.peer)
        .bind(6, m.peer_name)
        .bind(7, m.room)
        .bind(8, m.text)
        .bind(9, m.time_ms)
        .bind(10, static_cast<std::int64_t>(m.state))
        .bind(11, std::int64_t{m.attempts});
    if (auto ok = insert_message_.run(); !ok) return std::move(ok).error();
    // No change means the row was ignored as a duplicate; m.seq is then left as the caller set it.
    if (db_.changes() == 0) return false;
    // The rowid is the seq column, as seq is the INTEGER PRIMARY KEY.
    m.seq = db_.last_insert_rowid();
    return true;
}

base::Result<void> Database::set_state(std::int64_t seq, Delivery state, int attempts) {
    set_state_.bind(1, seq).bind(2, static_cast<std::int64_t>(state)).bind(3, std::int64_t{attempts});
    return set_state_.run();
}

// Both statements bind ?1 and ?2 alike; only the paging statement takes ?3.
base::Result<std::vector<StoredMessage>> Database::history(std::string_view conversation,
                                                           std::optional<std::int64_t> before,
                                                           std::size_t limit) {
    Statement& s = before ? history_before_ : history_;
    s.bind(1, conversation).bind(2, static_cast<std::int64_t>(limit));
    if (before) s.bind(3, *before);
    return read_messages(s);
}

// Joins each conversation to its newest message through last_seq, which the insert trigger keeps
// current, newest conversation first; peer_name comes from that last message.
base::Result<std::vector<ConversationSummary>> Database::conversations(std::size_t limit) {
    auto s = db_.prepare(fmt::format("SELECT {} FROM conversations c JOIN messages m ON m.seq = c.last_seq "
                                     "ORDER BY c.last_seq DESC LIMIT ?1",
                                     "m.seq, m.id, m.kind, m.conversation, m.outgoing, m.peer, m.peer_name, "
                                     "m.room, m.text, m.time_ms, m.state, m.attempts"));
    if (!s) return std::move(s).error();
    s->bind(1, static_cast<std::int64_t>(limit));
    auto rows = read_messages(*s);
    if (!rows) return std::move(rows).error();
    std::vector<ConversationSummary> out;
    out.reserve(rows->size());
    for (auto& m : *rows) {
        ConversationSummary c;
        c.conversation = m.conversation;
        c.peer_name = m.peer_name;
        c.last = std::move(m);
        out.push_back(std::move(c));
    }
    return out;
}

base::Result<std::vector<StoredMessage>> Database::pending() {
    // The condition matches the partial index messages_pending, and rows come oldest first by seq.
    auto s = db_.prepare(fmt::format("SELECT {} FROM messages WHERE state = 1 ORDER BY seq", kMessageColumns));
    if (!s) return std::move(s).error();
    return read_messages(*s);
}

base::Result<std::optional<StoredMessage>> Database::message(std::int64_t seq) {
    message_.bind(1, seq);
    auto rows = read_messages(message_);
    if (!rows) return std::move(rows).error();
    // A seq with no row gives an empty optional rather than an error.
    if (rows->empty()) return std::optional<StoredMessage>{};
    return std::optional<StoredMessage>(std::move(rows->front()));
}

base::Result<void> Database::save_peer(const KnownPeer& peer) {
    // Upsert: a peer seen again gets its addresses and last-seen time replaced.
    auto s = db_.prepare(
        "INSERT INTO peers(peer, addresses, last_seen_ms) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(peer) DO UPDATE SET addresses = excluded.addresses, last_seen_ms = excluded.last_seen_ms");
    if (!s) return std::move(s).error();
    // Addresses are stored as one JSON array of strings in a text column.
    s->bind(1, peer.peer).bind(2, nlohmann::json(peer.addresses).dump()).bind(3, peer.last_seen_ms);
    return s->run();
}

base::Result<std::vector<KnownPeer>> Database::known_peers(std::size_t limit) {
    auto s = db_.prepare("SELECT peer, addresses, last_seen_ms FROM peers ORDER BY last_seen_ms DESC LIMIT ?1");
    if (!s) return std::move(s).error();
    s->bind(1, static_cast<std::int64_t>(limit));
    std::vector<KnownPeer> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        KnownPeer p;
        p.peer = s->text_at(0);
        // Parsed without exceptions: text that is not a JSON array yields no addresses, and
        // non-string entries are dropped one by one.
        const auto addrs = nlohmann::json::parse(s->text_at(1), nullptr, false);
        if (addrs.is_array()) {
            for (const auto& a : addrs) {
                if (a.is_string()) p.addresses.push_back(a.get<std::string>());
            }
        }
        p.last_seen_ms = s->int_at(2);
        out.push_back(std::move(p));
    }
    return out;
}

base::Result<void> Database::prune_peers(std::size_t keep) {
    // Keeps the keep most recently seen peers and deletes the rest; with keep 0 the subquery is
    // empty and every row goes.
    auto s = db_.prepare(
        "DELETE FROM peers WHERE peer NOT IN (SELECT peer FROM peers ORDER BY last_seen_ms DESC LIMIT ?1)");
    if (!s) return std::move(s).error();
    s->bind(1, static_cast<std::int64_t>(keep));
    return s->run();
}

base::Result<void> Database::add_own_name(std::string_view name, std::int64_t now_ms) {
    // OR IGNORE keeps the first registered_ms when a name is added again.
    auto s = db_.prepare("INSERT OR IGNORE INTO own_names(name, registered_ms) VALUES (?1, ?2)");
    if (!s) return std::move(s).error();
    s->bind(1, name).bind(2, now_ms);
    return s->run();
}

base::Result<std::vector<std::string>> Database::own_names() {
    // Oldest registration first, ties broken by name, so the order is stable across runs.
    auto s = db_.prepare("SELECT name FROM own_names ORDER BY registered_ms, name");
    if (!s) return std::move(s).error();
    std::vector<std::string> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        out.push_back(s->text_at(0));
    }
    return out;
}

base::Result<void> Database::save_name(const ResolvedName& name) {
    // Upsert: resolving a name again overwrites its peer, time and pin.
    auto s = db_.prepare(
        "INSERT INTO names(name, peer, resolved_ms, pinned_until_ms) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(name) DO UPDATE SET peer = excluded.peer, resolved_ms = excluded.resolved_ms, "
        "pinned_until_ms = excluded.pinned_until_ms");
    if (!s) return std::move(s).error();
    s->bind(1, name.name).bind(2, name.peer).bind(3, name.resolved_ms).bind(4, name.pinned_until_ms);
    return s->run();
}

base::Result<void> Database::forget_name(std::string_view name) {
    auto s = db_.prepare("DELETE FROM names WHERE name = ?1");
    if (!s) return std::move(s).error();
    s->bind(1, name);
    return s->run();
}

// Most recently resolved first, at most limit rows.
base::Result<std::vector<ResolvedName>> Database::names(std::size_t limit) {
    auto s = db_.prepare(
        "SELECT name, peer, resolved_ms, pinned_until_ms FROM names ORDER BY resolved_ms DESC LIMIT ?1");
    if (!s) return std::move(s).error();
    s->bind(1, static_cast<std::int64_t>(limit));
    std::vector<ResolvedName> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        out.push_back(ResolvedName{s->text_at(0), s->text_at(1), s->int_at(2), s->int_at(3)});
    }
    return out;
}

}  // namespace orvi::store
