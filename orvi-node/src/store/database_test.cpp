/*
 * Tests the SQLite store through its public calls, each test on a fresh file in its own temporary
 * directory. Most tests close the database by ending a scope and then open the same file again, so
 * a check sees only what reached the file. Together they cover file permissions, dropping received
 * copies, paging history, the outbox, moving a version 1 file forward, peers and names, and
 * refusing files the store cannot use.
 */
#include "orvi-node/src/store/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/src/temp_dir.hpp"
#include "orvi-node/src/store/data_lock.hpp"

namespace orvi::store {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, named for these tests; db() is the store's file inside it,
// where Database::open expects to find or create it.
struct TempDir : base::TempDir {
    TempDir() : base::TempDir("orvi-store-test") {}
    fs::path db() const { return *this / kStoreFileName; }
};

// Reads the raw bytes of a file, so a refused open can be shown to have changed nothing in it.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A direct message whose conversation is the peer ID. It has the fixed name "label" and time 1000,
// and is received unless told otherwise.
StoredMessage direct(std::string peer, std::string id, std::string text, bool outgoing = false,
                     Delivery state = Delivery::received) {
    StoredMessage m;
    m.id = std::move(id);
    m.kind = Kind::direct;
    m.peer = peer;
    m.conversation = std::move(peer);
    m.outgoing = outgoing;
    m.peer_name = "label";
    m.text = std::move(text);
    m.time_ms = 1000;
    m.state = state;
    return m;
}

// The inner scope destroys the first Database before stat() and the second open, so the reopened
// store reads what the first one wrote.
TEST(Database, NewFileIsPrivateAndKeepsMessagesAcrossOpens) {
    TempDir dir;
    {
        auto db = Database::open(dir.db());
        ASSERT_TRUE(db) << db.error().chain();
        auto m = direct("peerA", "1", "hello");
        // true means the message was new; the store then sets seq to a number above zero.
        ASSERT_TRUE(db->add_message(m).value());
        EXPECT_GT(m.seq, 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.db().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto db = Database::open(dir.db());
    ASSERT_TRUE(db);
    auto h = db->history("peerA", std::nullopt, 10);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 1u);
    EXPECT_EQ(h->at(0).text, "hello");
    EXPECT_EQ(db->connection().query_int("PRAGMA user_version").value(), kSchemaVersion);
}

// The key that drops copies is (peer, id), and only for received direct messages. So peerA's
// history holds "first", "ours" and "next": 3 messages.
TEST(Database, ReceivedCopyIsStoredOnce) {
    TempDir dir;
    auto db = Database::open(dir.db());
    ASSERT_TRUE(db);
    struct Case {
        StoredMessage m;
        bool added;
    };
    Case cases[] = {
        {direct("peerA", "x", "first"), true},
        {direct("peerA", "x", "first again"), false},         // the same peer and id: a copy
        {direct("peerB", "x", "other peer, same id"), true},  // ids are the sender's own
        {direct("peerA", "x", "ours", true, Delivery::pending), true},  // our messages are not matched
        {direct("peerA", "y", "next"), true},
    };
    for (auto& c : cases) {
        auto added = db->add_message(c.m);
        ASSERT_TRUE(added) << c.m.text;
        EXPECT_EQ(*added, c.added) << c.m.text;
    }
    EXPECT_EQ(db->history("peerA", std::nullopt, 10)->size(), 3u);
}

// 25 messages, a0 to a24, written in one transaction. In pages of 10, newest first, they give
// a24..a15, then a14..a5, then a4..a0.
TEST(Database, HistoryPagesNewestFirstAndConversationsFollowTheLatest) {
    TempDir dir;
    auto db = Database::open(dir.db());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->begin());
    for (int i = 0; i < 25; ++i) {
        auto m = direct("peerA", std::to_string(i), "a" + std::to_string(i));
        ASSERT_TRUE(db->add_message(m));
    }
    auto b = direct("peerB", "b", "to b", true, Delivery::pending);
    ASSERT_TRUE(db->add_message(b));
    StoredMessage room = direct("peerC", "r", "in the room");
    room.kind = Kind::room;
    room.conversation = room_conversation("global");
    room.room = "global";
    ASSERT_TRUE(db->add_message(room));
    ASSERT_TRUE(db->commit());

    auto page1 = db->history("peerA", std::nullopt, 10).value();
    ASSERT_EQ(page1.size(), 10u);
    EXPECT_EQ(page1.front().text, "a24");
    EXPECT_EQ(page1.back().text, "a15");
    // The inner call fetches page 2, and its oldest seq becomes the bound for page 3. Page 3 has
    // only the 5 messages left.
    auto page3 = db->history("peerA", db->history("peerA", page1.back().seq, 10)->back().seq, 10).value();
    ASSERT_EQ(page3.size(), 5u);
    EXPECT_EQ(page3.back().text, "a0");
    EXPECT_TRUE(db->history("peerA", page3.back().seq, 10)->empty());
    EXPECT_TRUE(db->history("nobody", std::nullopt, 10)->empty());

    // The room message was added last, so its conversation comes first, then peerB's, then
    // peerA's.
    auto convs = db->conversations(10).value();
    ASSERT_EQ(convs.size(), 3u);
    EXPECT_EQ(convs[0].conversation, "#global");
    EXPECT_EQ(convs[1].conversation, "peerB");
    EXPECT_EQ(convs[2].conversation, "peerA");
    EXPECT_EQ(convs[2].last.text, "a24");

    // The outbox: pending ones, oldest first; a state change takes them out.
    auto pending = db->pending().value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].text, "to b");
    // Leaving pending takes the message out of the outbox, but message(seq) still returns it with
    // its new attempt count.
    ASSERT_TRUE(db->set_state(pending[0].seq, Delivery::delivered, 2));
    EXPECT_TRUE(db->pending()->empty());
    EXPECT_EQ(db->message(pending[0].seq).value()->attempts, 2);
}

// A store written before names were pinned is upgraded in place: its
// names stay, unpinned, and a pin is kept from then on.
TEST(Database, VersionOneStoreGainsPinsAndKeepsItsNames) {
    // Dropping the column and setting user_version to 1 makes the file look like one written by a
    // version 1 build. Reopening must move it to kSchemaVersion.
    TempDir dir;
    {
        auto db = Database::open(dir.db());
        ASSERT_TRUE(db);
        // Aggregate order: name, peer, resolved_ms. pinned_until_ms is left at 0.
        ASSERT_TRUE(db->save_name({"carol", "p1", 1}));
        ASSERT_TRUE(db->connection().exec(
            "ALTER TABLE names DROP COLUMN pinned_until_ms; PRAGMA user_version = 1"));
    }
    auto db = Database::open(dir.db());
    ASSERT_TRUE(db) << db.error().chain();
    EXPECT_EQ(db->connection().query_int("PRAGMA user_version").value(), kSchemaVersion);
    auto names = db->names(10).value();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].peer, "p1");
    EXPECT_EQ(names[0].pinned_until_ms, 0);
    ASSERT_TRUE(db->save_name({"carol", "p1", 2, 1'800'000'000'000}));
    EXPECT_EQ(db->names(10).value()[0].pinned_until_ms, 1'800'000'000'000);
}

// Saving p1 again replaces its addresses and its last-seen time. p2, seen at 30, stays the newest.
// prune_peers(1) keeps only p2.
TEST(Database, PeersAndNamesAreKeptNewestFirst) {
    TempDir dir;
    auto db = Database::open(dir.db());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->save_peer({"p1", {"/ip4/127.0.0.1/tcp/1"}, 10}));
    ASSERT_TRUE(db->save_peer({"p2", {"/ip4/127.0.0.1/tcp/2", "/ip4/10.0.0.1/tcp/2"}, 30}));
    ASSERT_TRUE(db->save_peer({"p1", {"/ip4/127.0.0.1/tcp/3"}, 20}));  // seen again, new address
    auto peers = db->known_peers(10).value();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].peer, "p2");
    EXPECT_EQ(peers[0].addresses.size(), 2u);
    EXPECT_EQ(peers[1].addresses, std::vector<std::string>{"/ip4/127.0.0.1/tcp/3"});
    ASSERT_TRUE(db->prune_peers(1));
    EXPECT_EQ(db->known_peers(10)->size(), 1u);

    // A repeated own name is kept once.
    ASSERT_TRUE(db->add_own_name("alice", 5));
    ASSERT_TRUE(db->add_own_name("alice", 6));
    ASSERT_TRUE(db->add_own_name("bob", 7));
    EXPECT_EQ(db->own_names().value(), (std::vector<std::string>{"alice", "bob"}));

    // A name maps to one peer: carol's second save replaces the first. dave, resolved at 3, comes
    // first.
    ASSERT_TRUE(db->save_name({"carol", "p1", 1}));
    ASSERT_TRUE(db->save_name({"carol", "p2", 2}));  // moved
    ASSERT_TRUE(db->save_name({"dave", "p1", 3}));
    auto names = db->names(10).value();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].name, "dave");
    EXPECT_EQ(names[1].peer, "p2");
    ASSERT_TRUE(db->forget_name("dave"));
    EXPECT_EQ(db->names(10)->size(), 1u);
}

// A file the store cannot use is named in the error and left exactly as
// it was: never replaced by a new empty store.
TEST(Database, UnusableFilesAreRefusedAndLeftAlone) {
    // Each case makes an unusable file at the store's path. The refused open must name that path,
    // contain the case's phrase, and leave the bytes as they were.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* says;
    };
    const Case cases[] = {
        {"not a database",
         [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(4096, 'x'); },
         "damaged or not a database"},
        {"a newer schema",
         [](const fs::path& p) {
             // This Database is closed when the lambda returns, before the open under test.
             auto db = Database::open(p);
             ASSERT_TRUE(db);
             ASSERT_TRUE(db->connection().exec("PRAGMA user_version = 99"));
         },
         "schema version 99, newer than this orvi-node knows"},
        {"a directory", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.make(dir.db());
        // A directory has no bytes to compare, so its contents are not checked.
        const bool is_dir = fs::is_directory(dir.db());
        const std::string before = is_dir ? "" : read_all(dir.db());
        auto db = Database::open(dir.db());
        ASSERT_FALSE(db) << c.what;
        EXPECT_NE(db.error().chain().find(dir.db().string()), std::string::npos) << db.error().chain();
        EXPECT_NE(db.error().chain().find(c.says), std::string::npos) << db.error().chain();
        if (!is_dir) {
            EXPECT_EQ(read_all(dir.db()), before) << c.what;
        }
    }
}

// A second acquire of the same directory is refused while the first lock lives. Once the scope
// ends and the first lock goes, acquire succeeds again.
TEST(DataDirLock, SecondHolderIsRefusedUntilTheFirstGoes) {
    TempDir dir;
    const fs::path data = dir / "data";  // created by the lock
    {
        auto first = DataDirLock::acquire(data);
        ASSERT_TRUE(first) << first.error().chain();
        auto second = DataDirLock::acquire(data);
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().message().find("Another orvi-node is already running"), std::string::npos);
        EXPECT_NE(second.error().message().find(data.string()), std::string::npos);
    }
    EXPECT_TRUE(DataDirLock::acquire(data));
}

}  // namespace
}  // namespace orvi::store
