// RAII owners of SQLite's handles (connection, statement), a connection with the few helpers
// the backend needs, and a cache of prepared statements keyed by SQL text.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include <sqlite3.h>

#include "dbi/status.h"

namespace Zel::DBI::Sqlite {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Resets a statement (and clears its bindings) when the scope ends, so that a cached statement
// never keeps a read transaction open.
class StatementScope {
 public:
  explicit StatementScope(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementScope() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// One SQLite connection, owned; used by one thread at a time.
class Connection {
 public:
  // Opens `path` with SQLite open flags. `storeName` names the store in messages.
  static Status Open(const std::string& path, int flags, const std::string& storeName,
                     std::unique_ptr<Connection>* connection);

  // Takes ownership of `db` (which may be null).
  Connection(sqlite3* db, std::string storeName) : db_(db), storeName_(std::move(storeName)) {}

  sqlite3* get() const { return db_.get(); }
  const std::string& storeName() const { return storeName_; }

  // Runs statements without results.
  Status Exec(const char* sql);
  Status Prepare(const std::string& sql, bool persistent, StatementPtr* statement);
  // A failure status for the SQLite result `rc` of `what` ("reading", "writing" ...).
  Status Failure(int rc, const std::string& what) const;

 private:
  std::unique_ptr<sqlite3, ConnectionCloser> db_;
  std::string storeName_;
};

// Prepared statements of one connection by SQL text, least recently used dropped first.
class StatementCache {
 public:
  explicit StatementCache(Connection& connection, size_t capacity = 32)
      : connection_(connection), capacity_(capacity) {}

  // The cached statement for `sql`, prepared on first use; reset and unbound.
  Status Get(const std::string& sql, sqlite3_stmt** statement);

 private:
  struct Entry {
    std::string sql;
    StatementPtr statement;
  };
  Connection& connection_;
  size_t capacity_;
  std::list<Entry> entries_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Binds 64-bit integers to placeholders 1..n.
Status BindIntegers(const Connection& connection, sqlite3_stmt* statement, const int64_t* values,
                    size_t count);

}  // namespace Zel::DBI::Sqlite
