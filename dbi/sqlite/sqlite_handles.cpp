// SQLite connection and statement owners.
#include "dbi/sqlite/sqlite_handles.h"

namespace Zel::DBI::Sqlite {
namespace {

// SQLite counts every allocation under one process-wide mutex unless told not to; with many
// players reading at once that mutex is what they wait on. The counts are not used here. Only
// possible before SQLite initialises: if something else in the process started it first, its
// setting stays.
void ConfigureOnce() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

Status Connection::Open(const std::string& path, int flags, const std::string& storeName,
                        std::unique_ptr<Connection>* connection) {
  ConfigureOnce();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite hands back a handle even on failure; the owner closes it in every case.
  auto owned = std::make_unique<Connection>(raw, storeName);
  if (rc != SQLITE_OK) {
    if (rc == SQLITE_CANTOPEN) {
      return Status::NotFound("store " + storeName + " cannot be opened (" +
                              std::string(raw != nullptr ? sqlite3_errmsg(raw) : "") + ")");
    }
    return owned->Failure(rc, "opening");
  }
  sqlite3_extended_result_codes(raw, 1);
  *connection = std::move(owned);
  return Status::Ok();
}

Status Connection::Exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Status::Ok();
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  // The text was copied above, and sqlite3_free accepts null.
  sqlite3_free(message);
  return Status::StoreFailure("store " + storeName_ + ": " + text);
}

Status Connection::Prepare(const std::string& sql, bool persistent, StatementPtr* statement) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
  // SQLite sets raw to null on failure, which leaves the caller an empty owner.
  statement->reset(raw);
  if (rc != SQLITE_OK) return Failure(rc, "preparing a query on");
  return Status::Ok();
}

Status Connection::Failure(int rc, const std::string& what) const {
  const char* detail = db_ != nullptr ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
  std::string message =
      what + " store " + storeName_ + " failed: " + detail + " (SQLite " + std::to_string(rc) + ")";
  return Status::StoreFailure(std::move(message));
}

Status StatementCache::Get(const std::string& sql, sqlite3_stmt** statement) {
  auto found = index_.find(sql);
  if (found != index_.end()) {
    // Splicing moves the node without invalidating its iterator, so index_ stays correct.
    entries_.splice(entries_.begin(), entries_, found->second);
    *statement = found->second->statement.get();
    return Status::Ok();
  }
  StatementPtr prepared;
  ZEL_DBI_RETURN_IF_ERROR(connection_.Prepare(sql, true, &prepared));
  entries_.push_front(Entry{sql, std::move(prepared)});
  index_[sql] = entries_.begin();
  // The newcomer is at the front, so it survives eviction as long as the capacity is at least 1.
  if (entries_.size() > capacity_) {
    // The index goes first because its key is read from the entry.
    index_.erase(entries_.back().sql);
    entries_.pop_back();
  }
  *statement = entries_.front().statement.get();
  return Status::Ok();
}

Status BindIntegers(const Connection& connection, sqlite3_stmt* statement, const int64_t* values,
                    size_t count) {
  // SQLite counts parameters from 1.
  for (size_t i = 0; i < count; ++i) {
    const int rc = sqlite3_bind_int64(statement, static_cast<int>(i + 1), values[i]);
    if (rc != SQLITE_OK) return connection.Failure(rc, "binding a query parameter on");
  }
  return Status::Ok();
}

}  // namespace Zel::DBI::Sqlite
