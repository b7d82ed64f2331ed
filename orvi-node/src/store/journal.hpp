// The store's journal: an append-only file beside the database in which a
// received message is kept with one write() before it is acknowledged.
//
// Why: acknowledging only after a SQLite commit put a transaction (a dozen
// writes to the WAL, its file locks, two thread hand-offs) on the path of
// every round trip. A write() to the journal reaches the page cache before
// it returns, so it survives the process being killed exactly as a WAL
// commit with synchronous=NORMAL does (neither survives a power cut). The
// database gets the message behind it, in larger transactions.
//
// The file is a sequence of records, each
//
//   u32 length of the body (LE) | u32 CRC-32 of the body (LE) | body
//
// and a body holds a StoredMessage's fields in a fixed order (strings as a
// u32 length and bytes, integers as i64, all little-endian). Reading stops at
// the first record that is short or fails its check: that can only be the
// tail of a write cut by a crash of the machine, and everything before it is
// kept. A record is replayed into the database at the next start and the
// database drops copies ((peer, id) of a received message is unique), so a
// record replayed twice is harmless.
//
// The file is truncated only when every record in it is committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "base/src/unique_fd.hpp"
#include "orvi-node/src/store/database.hpp"

namespace orvi::store {

// The journal lives beside the database: orvi.db → orvi.journal.
inline constexpr std::string_view kJournalExtension = ".journal";

class Journal {
  public:
    // Opens `file` for appending, creating it (mode 0600) when missing.
    static base::Result<Journal> open(const std::filesystem::path& file);

    struct Contents {
        std::vector<StoredMessage> messages;
        std::uint64_t ignored_bytes = 0;  // a damaged or cut tail
    };
    // Every record in the file, in the order written.
    base::Result<Contents> read_all() const;

    // Appends one record with a single write(). On failure nothing was
    // added: a partial record is cut off again, and when even that fails
    // every later append fails too until clear(), since a record behind a
    // cut one would never be read.
    base::Result<void> append(const StoredMessage& message);
    // Empties the file.
    base::Result<void> clear();

    std::uint64_t size() const { return size_; }
    const std::filesystem::path& file() const { return file_; }

    // The record's bytes, for tests.
    static std::string encode(const StoredMessage& message);

  private:
    Journal(base::UniqueFd fd, std::filesystem::path file, std::uint64_t size)
        : fd_(std::move(fd)), file_(std::move(file)), size_(size) {}
    base::UniqueFd fd_;
    std::filesystem::path file_;
    std::uint64_t size_ = 0;
    bool cut_ = false;
};

}  // namespace orvi::store
