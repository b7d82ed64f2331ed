/*
 * Wraps SQLite's C API in two move-only owners: a Connection that opens a database file, runs and
 * prepares SQL and builds errors naming the file, and Statements it prepares, which bind
 * parameters, step through rows and read columns. Each type owns one raw handle; a move leaves the
 * source null, and the destructor closes or finalizes whatever is still held.
 */
#include "orvi-node/src/store/sqlite.hpp"

#include <fmt/format.h>

#include <utility>

namespace orvi::store {

// sqlite3_open_v2 may return a handle even when it fails, so that handle gives the message and is
// then closed; with no handle, only the code's text is left.
base::Result<Connection> Connection::open(const std::filesystem::path& file, bool create) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return base::Error(fmt::format("Cannot open the store {}: {}", file.string(), why));
    }
    // With extended codes on, a failing call returns a detailed code such as a specific kind of
    // I/O error, not just the primary one.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db, file);
}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), file_(std::move(o.file_)) {}

// sqlite3_close_v2 only finishes closing once the connection's statements are finalized, so
// Statements prepared on the old handle stay usable.
Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
        file_ = std::move(o.file_);
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

base::Error Connection::error(std::string_view what) const {
    return base::Error(fmt::format("{} in the store {}: {}", what, file_.string(),
                                   db_ ? sqlite3_errmsg(db_) : "not open"));
}

base::Result<void> Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message ? message : sqlite3_errmsg(db_);
        // The message is allocated by SQLite and must be released with sqlite3_free.
        sqlite3_free(message);
        return base::Error(fmt::format("Store {}: {}", file_.string(), why));
    }
    return {};
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the view needs no terminator; the persistent flag tells SQLite the
    // statement will be reused many times.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
        return error("Preparing a statement");
    }
    return Statement(stmt);
}

base::Result<std::int64_t> Connection::query_int(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::move(stmt).error();
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    // A query with no rows is an error here, not zero.
    if (!*row) return base::Error(fmt::format("Store {}: no row for {}", file_.string(), sql));
    return stmt->int_at(0);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

Statement::Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after bind.
    sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

base::Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is taken before the reset below, which leaves the statement ready to run again;
    // the file name is empty when SQLite reports none.
    sqlite3* db = sqlite3_db_handle(stmt_);
    const char* file = sqlite3_db_filename(db, "main");
    base::Error e(fmt::format("A statement failed in the store {}: {}", file ? file : "", sqlite3_errmsg(db)));
    sqlite3_reset(stmt_);
    return e;
}

base::Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::move(row).error();
        if (!*row) break;
    }
    // Rows are discarded; a failed step returns early, so its bindings stay.
    reset();
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::int_at(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text_at(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // A NULL column gives an empty string, the same as empty text, so callers use is_null to tell
    // them apart.
    if (!p) return {};
    // sqlite3_column_bytes is called after sqlite3_column_text, so it counts the bytes of that
    // UTF-8 text.
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

}  // namespace orvi::store
