// A thin layer over SQLite's C API: a connection and prepared statements
// that finalize themselves, and errors as base::Error values that name the
// database file. Nothing here is thread-safe: a connection belongs to the
// one thread that uses it (the store's worker).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace orvi::store {

class Statement;

class Connection {
public:
    // Opens (creating when `create`) the database file, read-write.
    static base::Result<Connection> open(const std::filesystem::path& file, bool create);
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    ~Connection();

    // Runs statements without results (several, separated by ';').
    base::Result<void> exec(std::string_view sql);
    // A prepared statement, kept for reuse by the caller.
    base::Result<Statement> prepare(std::string_view sql);
    // The first column of the first row of a query, as an integer.
    base::Result<std::int64_t> query_int(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    // An error for the last failed call, naming the file and `what`.
    base::Error error(std::string_view what) const;
    const std::filesystem::path& file() const { return file_; }
    sqlite3* raw() { return db_; }

private:
    Connection(sqlite3* db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
    sqlite3* db_ = nullptr;
    std::filesystem::path file_;
};

class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    ~Statement();

    // Parameters are numbered from 1. Text is copied by SQLite.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind_null(int index);
    // One step: true with a row to read, false when done. The statement is
    // reset (and its bindings cleared) by reset() or the next bind after done.
    base::Result<bool> step();
    // Steps to the end: for statements without results.
    base::Result<void> run();
    void reset();

    std::int64_t int_at(int column) const;
    std::string text_at(int column) const;
    bool is_null(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace orvi::store
