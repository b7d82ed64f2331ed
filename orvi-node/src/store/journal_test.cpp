// The journal on its own (what a cut or damaged tail leaves readable) and
// with the store (replayed once at open, emptied once committed).
#include "orvi-node/src/store/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "base/src/temp_dir.hpp"
#include "orvi-node/src/store/store.hpp"

namespace orvi::store {
namespace {

namespace fs = std::filesystem;

// A received direct message, with its conversation set to the peer and a fixed time.
StoredMessage received(std::string peer, std::string id, std::string text) {
    StoredMessage m;
    m.id = std::move(id);
    m.peer = peer;
    m.conversation = std::move(peer);
    m.peer_name = "label";
    m.text = std::move(text);
    m.time_ms = 1'700'000'000'123;
    return m;
}

// Writes raw bytes past Journal, to build damaged files.
void append_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

std::vector<std::string> texts(const std::vector<StoredMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.text);
    return out;
}

// The messages cover a room message with a non-ASCII room name and empty text, an empty id, a
// 70,000-byte text and an embedded NUL. Each must come back equal, field by field, after
// reopening.
TEST(Journal, RecordsReadBackAsWrittenAndIsPrivate) {
    base::TempDir dir("orvi-journal");
    StoredMessage room = received("author", "r1", "");
    room.kind = Kind::room;
    room.room = "général";
    room.conversation = room_conversation(room.room);
    room.state = Delivery::sent;
    room.outgoing = true;
    room.attempts = 3;
    const std::vector<StoredMessage> written = {
        received("peerA", "1", "hello"), room, received("peerB", "", std::string(70'000, 'x')),
        received("peerA", "2", std::string("nul\0inside", 10))};
    {
        auto j = Journal::open(dir / "orvi.journal");
        ASSERT_TRUE(j) << j.error().chain();
        for (const auto& m : written) ASSERT_TRUE(j->append(m));
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "orvi.journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto j = Journal::open(dir / "orvi.journal");
    ASSERT_TRUE(j);
    auto read = j->read_all();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->messages, written);
    EXPECT_EQ(read->ignored_bytes, 0u);
    ASSERT_TRUE(j->clear());
    EXPECT_TRUE(j->read_all()->messages.empty());
}

// Whatever is wrong with the end of the file, the whole records before it
// are read, and the rest is counted as ignored.
TEST(Journal, ADamagedTailLosesOnlyItself) {
    const std::string one = Journal::encode(received("peerA", "1", "kept"));
    const std::string two = Journal::encode(received("peerA", "2", "damaged"));
    struct Case {
        const char* name;
        std::string tail;
    };
    // Changing one bit near the end of the body makes its CRC fail.
    std::string flipped = two;
    flipped[flipped.size() - 2] ^= 0x01;
    std::string huge = two;
    // Setting the top length byte gives a length far above kMaxBody.
    huge[3] = '\x7f';  // a length of about 2 GB
    const Case cases[] = {
        {"cut in the header", two.substr(0, 5)},
        {"cut in the body", two.substr(0, two.size() - 3)},
        {"a changed byte", flipped},
        {"an impossible length", huge},
        {"zeros", std::string(4096, '\0')},
    };
    for (const auto& c : cases) {
        base::TempDir dir("orvi-journal");
        // Each case starts in a fresh directory, so only "one" and its tail are in the file.
        append_bytes(dir / "j", one + c.tail);
        auto j = Journal::open(dir / "j");
        ASSERT_TRUE(j);
        auto read = j->read_all();
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(texts(read->messages), std::vector<std::string>{"kept"}) << c.name;
        // The record before the tail is whole, so exactly the tail is ignored.
        EXPECT_EQ(read->ignored_bytes, c.tail.size()) << c.name;
    }
}

TEST(Journal, NotARegularFileIsRefused) {
    base::TempDir dir("orvi-journal");
    fs::create_directories(dir / "orvi.journal");
    auto j = Journal::open(dir / "orvi.journal");
    ASSERT_FALSE(j);
    EXPECT_NE(j.error().chain().find("orvi.journal"), std::string::npos) << j.error().chain();
    // The target does not exist. O_NOFOLLOW refuses the link, and O_CREAT does not create the
    // target through it.
    fs::create_symlink(dir / "elsewhere", dir / "link.journal");
    EXPECT_FALSE(Journal::open(dir / "link.journal"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// What an earlier run journaled and did not commit (it was killed) is in
// the store after the next open, once, and the journal is empty again.
TEST(StoreJournal, OpenStoresWhatTheLastRunJournaledOnce) {
    base::TempDir dir("orvi-store-journal");
    const fs::path db_file = dir / "orvi.db";
    {
        auto db = Database::open(db_file);
        ASSERT_TRUE(db);
        auto m = received("peerA", "1", "committed before");
        ASSERT_TRUE(db->add_message(m).value());
    }
    // The journal holds a copy of the committed message, a new one, and the first 9 bytes of a
    // third record: its 8-byte header plus one body byte.
    append_bytes(dir / "orvi.journal",
                 Journal::encode(received("peerA", "1", "committed before")) +
                     Journal::encode(received("peerA", "2", "only journaled")) +
                     Journal::encode(received("peerA", "3", "cut")).substr(0, 9));
    boost::asio::io_context io;
    {
        auto store = Store::open(db_file, io.get_executor());
        ASSERT_TRUE(store) << store.error().chain();
        EXPECT_EQ((*store)->journal().size(), 0u);
        auto history = (*store)->database_before_start().history("peerA", std::nullopt, 10);
        ASSERT_TRUE(history);
        // History is newest first. The copy is dropped, the cut record is lost, and the journal is
        // emptied.
        EXPECT_EQ(texts(*history),
                  (std::vector<std::string>{"only journaled", "committed before"}));
    }
}

// receive() journals before it returns; the commit follows, and a clean stop
// leaves the journal empty.
TEST(StoreJournal, ReceivedMessagesAreJournaledThenCommitted) {
    base::TempDir dir("orvi-store-journal");
    boost::asio::io_context io;
    // Keeps io from returning while it has no work, until the callbacks arrive.
    auto busy = boost::asio::make_work_guard(io);
    auto store = Store::open(dir / "orvi.db", io.get_executor());
    ASSERT_TRUE(store);
    std::vector<std::pair<bool, bool>> outcomes;  // (added, journaled)
    // The third message repeats id 1. It is journaled, but the database does not add it.
    for (const char* id : {"1", "2", "1"}) {
        EXPECT_TRUE((*store)->receive(received("peerA", id, id),
                                      [&](base::Result<bool> added, bool journaled) {
                                          ASSERT_TRUE(added);
                                          outcomes.emplace_back(*added, journaled);
                                      }));
    }
    // Checked before io runs at all: receive() has already written the journal, and the file size
    // matches size().
    EXPECT_EQ(fs::file_size(dir / "orvi.journal"), (*store)->journal().size());
    EXPECT_GT((*store)->journal().size(), 0u);
    // Runs io in 5 ms slices, up to 1000 times, until all three callbacks have come.
    for (int i = 0; i < 1000 && outcomes.size() < 3; ++i) io.run_for(std::chrono::milliseconds(5));
    EXPECT_EQ(outcomes,
              (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}, {false, true}}));
    (*store)->stop();
    EXPECT_EQ(fs::file_size(dir / "orvi.journal"), 0u);
}

}  // namespace
}  // namespace orvi::store
