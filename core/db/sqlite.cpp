/*
 * Turns SQLite's C interface into results and errors held as values. Connection::open hands out a
 * configured connection; execute then takes a statement from the cache, binds its values, steps it
 * to the end and resets it. The connection owns the database handle and the cached statements, and
 * callers only borrow a Statement pointer, which a later prepare may invalidate by evicting it.
 */
#include "core/db/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace vessly::db {
namespace {

// sqlite3_errmsg describes the most recent call on the handle, so build the error before making
// another SQLite call. Without a handle only the general text for rc is available.
Error sqlite_error(sqlite3* db, int rc) {
  if (db != nullptr) return Error::msg(sqlite3_errmsg(db));
  return Error::msg(sqlite3_errstr(rc));
}

}  // namespace

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind_all(const std::vector<Value>& values) {
  sqlite3_reset(stmt_);
  // A reset alone keeps the old bindings. After clearing, a parameter that gets no value in this
  // call is NULL and not a leftover from the statement's last use.
  sqlite3_clear_bindings(stmt_);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(values[i])) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (const auto* n = std::get_if<std::int64_t>(&values[i])) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else if (const auto* d = std::get_if<double>(&values[i])) {
      rc = sqlite3_bind_double(stmt_, index, *d);
    } else {
      const std::string& s = std::get<std::string>(values[i]);
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the values need not outlive this call.
      rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqlite_error(db_, rc);
  sqlite3_reset(stmt_);
  return e;
}

void Statement::reset() { sqlite3_reset(stmt_); }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::optional<std::int64_t> Statement::column_optional_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::string Statement::column_text(int col) const {
  // Text comes before bytes: the first call may convert the value, and the second then gives the
  // length of the converted text. A NULL column ends up as an empty string; column_optional_text
  // tells the two apart.
  const auto* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

bool Statement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

Result<std::unique_ptr<Connection>> Connection::open(const ConnectionOptions& options) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(options.path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message and has to be closed
    // after the message is read.
    Error e = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache));
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  if (auto r = conn->exec("PRAGMA foreign_keys = ON"); !r) return r.error();
  if (options.wal) {
    if (auto r = conn->exec("PRAGMA journal_mode = WAL"); !r) return r.error();
  }
  return conn;
}

Connection::~Connection() {
  // Statements must be finalized before the connection closes.
  by_sql_.clear();
  lru_.clear();
  sqlite3_close_v2(db_);
}

Error Connection::last_error() const { return Error::msg(sqlite3_errmsg(db_)); }

Result<void> Connection::exec(std::string_view batch) {
  char* message = nullptr;
  // sqlite3_exec needs a terminating zero, which a string_view does not promise. It stops at the
  // first failing statement, and earlier ones stay in effect unless the caller opened a
  // transaction.
  const std::string text(batch);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = Error::msg(message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return e;
  }
  return {};
}

Result<Statement*> Connection::prepare(std::string_view sql) {
  const std::string key(sql);
  if (auto it = by_sql_.find(key); it != by_sql_.end()) {
    // Splicing moves the entry to the front without invalidating the iterator kept in by_sql_.
    lru_.splice(lru_.begin(), lru_, it->second);
    Statement* stmt = it->second->second.get();
    stmt->reset();
    return stmt;
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return last_error();
  if (raw == nullptr) return Error("empty statement");
  lru_.emplace_front(key, std::make_unique<Statement>(db_, raw));
  by_sql_[key] = lru_.begin();
  // With a size of 100, the 101st distinct text evicts the statement unused for longest; a size of
  // 0 means no limit. The map entry goes first because its key is read from the list node.
  if (cache_size_ > 0 && lru_.size() > cache_size_) {
    by_sql_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return lru_.front().second.get();
}

Result<std::int64_t> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt.error();
  if (auto b = (*stmt)->bind_all(params); !b) return b.error();
  for (;;) {
    auto more = (*stmt)->step();
    if (!more) return more.error();
    if (!*more) break;
  }
  (*stmt)->reset();
  return changes();
}

// SQLite counts the latest finished INSERT, UPDATE or DELETE here; a SELECT leaves the number as
// it was.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::healthy() {
  auto r = execute("SELECT 1");
  return static_cast<bool>(r);
}

}  // namespace vessly::db
