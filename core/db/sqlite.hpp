#pragma once

// A thin layer over one SQLite connection: batches through sqlite3_exec, prepared statements
// from a small cache, parameters bound in order, and errors as values carrying SQLite's text.
// A connection is used by one thread at a time (its pool's worker).

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vessly::db {

// A value bound to a parameter: NULL, an integer, a double, or a text.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the parameters in order (1, 2, ...) after resetting the statement.
  Result<void> bind_all(const std::vector<Value>& values);
  // Advances: true while a row is available, false when done.
  Result<bool> step();
  void reset();

  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::optional<std::int64_t> column_optional_int64(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  bool column_is_null(int col) const;
  int column_count() const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

struct ConnectionOptions {
  std::filesystem::path path;
  bool wal = false;
  int busy_timeout_ms = 5000;
  std::size_t statement_cache = 100;
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a text of several statements without parameters.
  Result<void> exec(std::string_view batch);
  // A cached prepared statement, reset and ready to bind.
  Result<Statement*> prepare(std::string_view sql);

  // One statement, run to the end; returns the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, const std::vector<Value>& params = {});

  // Runs a statement and hands every row to `row`.
  template <class F>
  Result<void> query(std::string_view sql, const std::vector<Value>& params, F&& row) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt.error();
    if (auto b = (*stmt)->bind_all(params); !b) return b.error();
    for (;;) {
      auto more = (*stmt)->step();
      if (!more) return more.error();
      if (!*more) break;
      row(**stmt);
    }
    (*stmt)->reset();
    return {};
  }

  std::int64_t changes() const;
  // Whether a trivial statement still runs: the check before an idle connection is handed out.
  bool healthy();
  sqlite3* raw() const { return db_; }

 private:
  Connection(sqlite3* db, std::size_t cache_size) : db_(db), cache_size_(cache_size) {}
  Error last_error() const;

  sqlite3* db_;
  std::size_t cache_size_;
  // Most recently used first; evicts the least recently used statement past the cache size.
  std::list<std::pair<std::string, std::unique_ptr<Statement>>> lru_;
  std::unordered_map<std::string, decltype(lru_)::iterator> by_sql_;
};

// Runs `fn` inside BEGIN ... COMMIT on `conn`; rolls back when `fn` or the commit fails.
template <class F>
auto transaction(Connection& conn, F&& fn) -> decltype(fn()) {
  if (auto b = conn.exec("BEGIN"); !b) return b.error();
  auto result = fn();
  if (!result) {
    (void)conn.exec("ROLLBACK");
    return result;
  }
  if (auto c = conn.exec("COMMIT"); !c) {
    (void)conn.exec("ROLLBACK");
    return c.error();
  }
  return result;
}

}  // namespace vessly::db
