// SQLite store backend: schema, pragmas, read sessions with cached statements, and the
// recorder's atomic append.
#include "dbi/sqlite/sqlite_store.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "dbi/ascii.h"
#include "dbi/mutex.h"
#include "dbi/query_ast.h"
#include "dbi/sqlite/sqlite_handles.h"
#include "dbi/summary_table.h"
#include "platform/file_byte_lock.h"

namespace Zel::DBI::Sqlite {
namespace {

// Opens or creates a store file and serves it through one writing connection and a separate
// connection for each read session. A select takes a statement from its session's cache, binds the
// integers and hands each row to a visitor through a Cursor, which fetches sample bytes by rowid.
// An append looks up the channel's tail, asks the policy for a back link and inserts the row in a
// single write transaction under the store's mutex. OpenStore has to check the schema and set the
// journal mode before the backend is handed out.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS Samples("
    " SampleId INTEGER PRIMARY KEY,"
    " ChannelID INTEGER NOT NULL,"
    " Mediaclass INTEGER NOT NULL DEFAULT 0,"
    " Time INTEGER NOT NULL,"
    " DifferentialType INTEGER NOT NULL,"
    " BackLink INTEGER NOT NULL,"
    " SampleData BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS SamplesByTime ON Samples(ChannelID, Mediaclass, Time, SampleId);"
    "CREATE INDEX IF NOT EXISTS SamplesByKind"
    " ON Samples(ChannelID, Mediaclass, DifferentialType, Time);";

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

// The byte of the claim file that stands for a channel. Channels whose numbers differ by a
// multiple of 2^62 share a byte: the second recorder of such a pair is refused, never let in.
uint64_t ClaimByte(int64_t channelId) {
  return static_cast<uint64_t>(channelId) & ((uint64_t{1} << 62) - 1);
}

// How the connections of a store are opened: the name SQLite is given and its flags.
struct OpenTarget {
  std::string name;  // a path, or a URI this library made (never the user's text)
  int flags = kOpenFlags;
  bool readOnly = false;
};

// "file:" and the path with the characters a URI reserves escaped.
std::string FileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || c == '?' || c == '#' || byte < 0x21 || byte >= 0x7F) {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    } else {
      uri += c;
    }
  }
  return uri;
}

// Reads SampleData values by rowid straight into the caller's memory (SQLite's incremental blob
// I/O), so that a sample is copied once instead of being assembled by SQLite first. Lives for
// one select: an open blob handle would keep the connection's read transaction open.
class BlobReader {
 public:
  explicit BlobReader(const Connection& connection) : connection_(connection) {}
  ~BlobReader() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
  }
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;

  // Destination must have room for length bytes. The first call opens the handle and later calls
  // move it to another row, which is cheaper than opening a new one.
  Status Read(int64_t rowid, uint8_t* destination, uint32_t length) {
    int rc = SQLITE_OK;
    if (blob_ == nullptr) {
      // The 0 before the handle opens the blob for reading only.
      rc = sqlite3_blob_open(connection_.get(), "main", "Samples", "SampleData", rowid, 0, &blob_);
    } else {
      rc = sqlite3_blob_reopen(blob_, rowid);
    }
    if (rc != SQLITE_OK) {
      // A handle whose reopen failed can only be closed.
      if (blob_ != nullptr) sqlite3_blob_close(blob_);
      blob_ = nullptr;
      return connection_.Failure(rc, "reading a sample of");
    }
    // The length comes from the select's row and has sized the caller's memory. A blob of another
    // size is refused before any byte is copied.
    if (static_cast<uint32_t>(sqlite3_blob_bytes(blob_)) != length) {
      return Status::StoreFailure("sample " + std::to_string(rowid) + " of store " +
                                  connection_.storeName() + " changed while it was read");
    }
    rc = sqlite3_blob_read(blob_, destination, static_cast<int>(length), 0);
    if (rc != SQLITE_OK) return connection_.Failure(rc, "reading a sample of");
    return Status::Ok();
  }

 private:
  const Connection& connection_;
  sqlite3_blob* blob_ = nullptr;
};

// A row of a compiled select; its column 6 is the length of SampleData.
class Cursor final : public RowCursor {
 public:
  Cursor(sqlite3_stmt* statement, BlobReader& blobs) : statement_(statement), blobs_(blobs) {}
  // SQLite gives 0 for a NULL, so a caller that has to tell the two apart asks IsNull first.
  int64_t Integer(size_t column) const override {
    return sqlite3_column_int64(statement_, static_cast<int>(column));
  }
  bool IsNull(size_t column) const override {
    return sqlite3_column_type(statement_, static_cast<int>(column)) == SQLITE_NULL;
  }
  // Only meaningful for a select compiled with the blob, since a shorter select has no such
  // column.
  uint32_t BlobLength() const override {
    return static_cast<uint32_t>(
        sqlite3_column_int64(statement_, static_cast<int>(Column::kSampleData)));
  }
  // SampleId is declared INTEGER PRIMARY KEY, which in SQLite makes it the rowid, so the first
  // result column can address the blob directly.
  Status CopyBlob(uint8_t* destination) const override {
    const int64_t rowid = sqlite3_column_int64(statement_, static_cast<int>(Column::kSampleId));
    return blobs_.Read(rowid, destination, BlobLength());
  }

 private:
  sqlite3_stmt* statement_;
  BlobReader& blobs_;
};

// The visitor may use the cursor only during its call, because the next step replaces the row. It
// also must not run the same SQL text through this cache meanwhile, as it would be given this very
// statement in mid-scan.
Status RunSelect(Connection& connection, StatementCache& cache, const CompiledQuery& query,
                 const RowVisitor& visit) {
  sqlite3_stmt* statement = nullptr;
  ZEL_DBI_RETURN_IF_ERROR(cache.Get(query.sql, &statement));
  StatementScope scope(statement);
  ZEL_DBI_RETURN_IF_ERROR(
      BindIntegers(connection, statement, query.params.data(), query.params.size()));
  // Declared after the scope and therefore destroyed first: the blob handle closes, then the
  // statement is reset, and neither holds the read transaction open after the return.
  BlobReader blobs(connection);
  const Cursor cursor(statement, blobs);
  while (true) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return Status::Ok();
    if (rc != SQLITE_ROW) return connection.Failure(rc, "reading");
    // A visitor that returns false has seen enough, which counts as success.
    if (!visit(cursor)) return Status::Ok();
  }
}

// One integer of a one-row select with integer parameters; *found false when no row.
Status SelectInteger(Connection& connection, StatementCache& cache, const std::string& sql,
                     std::initializer_list<int64_t> params, bool* found, int64_t* value) {
  sqlite3_stmt* statement = nullptr;
  ZEL_DBI_RETURN_IF_ERROR(cache.Get(sql, &statement));
  StatementScope scope(statement);
  ZEL_DBI_RETURN_IF_ERROR(BindIntegers(connection, statement, params.begin(), params.size()));
  const int rc = sqlite3_step(statement);
  // Without a row, *value keeps what the caller put there.
  if (rc == SQLITE_DONE) {
    *found = false;
    return Status::Ok();
  }
  // An aggregate such as max() over an empty table still gives one row, holding NULL. That counts
  // as not found, and *value becomes 0.
  if (rc != SQLITE_ROW) return connection.Failure(rc, "reading");
  *found = sqlite3_column_type(statement, 0) != SQLITE_NULL;
  *value = sqlite3_column_int64(statement, 0);
  return Status::Ok();
}

Status Pragma(Connection& connection, const std::string& text) {
  return connection.Exec(("PRAGMA " + text + ";").c_str());
}

Status ConfigureRead(Connection& connection, const Settings& settings) {
  // The connection is opened for reading and writing, and this makes SQLite refuse changes through
  // it.
  ZEL_DBI_RETURN_IF_ERROR(Pragma(connection, "query_only=1"));
  ZEL_DBI_RETURN_IF_ERROR(Pragma(connection, "mmap_size=" + std::to_string(settings.mmapBytes)));
  // A negative cache_size is counted in KiB instead of pages: 2000 becomes cache_size=-2000, about
  // 2000 KiB whatever the page size.
  ZEL_DBI_RETURN_IF_ERROR(
      Pragma(connection, "cache_size=-" + std::to_string(settings.cacheKibibytes)));
  return Status::Ok();
}

// Checks that the store holds the table Samples with all its columns.
Status CheckSchema(Connection& connection) {
  // Used once, so it is prepared outside any cache and finalized on return.
  StatementPtr statement;
  ZEL_DBI_RETURN_IF_ERROR(
      connection.Prepare("SELECT name FROM pragma_table_info('Samples')", false, &statement));
  std::array<bool, kColumnCount> present{};
  bool any = false;
  while (true) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return connection.Failure(rc, "reading the schema of");
    any = true;
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    if (name == nullptr) continue;
    // Columns that FindColumn does not know are passed over, so additional ones in the table are
    // no error.
    if (const std::optional<Column> column = FindColumn(name)) {
      present[static_cast<size_t>(*column)] = true;
    }
  }
  if (!any) {
    return Status::NotFound("store " + connection.storeName() +
                            " is not a recording store (it has no table Samples)");
  }
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (!present[i]) {
      return Status::NotFound("store " + connection.storeName() + " has no column " +
                              std::string(InfoOf(static_cast<Column>(i)).name) +
                              " in its table Samples");
    }
  }
  return Status::Ok();
}

// Rolls back a write transaction unless it was committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& connection) : connection_(connection) {}
  ~WriteTransaction() {
    // A destructor cannot return a status, so the result of the rollback is dropped.
    if (open_) connection_.Exec("ROLLBACK");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  Status Begin() {
    // IMMEDIATE takes the write lock now rather than at the first write, so what is read inside
    // the transaction cannot be changed by another writer before the insert.
    ZEL_DBI_RETURN_IF_ERROR(connection_.Exec("BEGIN IMMEDIATE"));
    open_ = true;
    return Status::Ok();
  }
  Status Commit() {
    Status status = connection_.Exec("COMMIT");
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open. The flag then stays set and the destructor rolls back.
    if (status.ok()) open_ = false;
    return status;
  }

 private:
  Connection& connection_;
  bool open_ = false;
};

// The summary tables' statements on the write connection, inside its transaction.
class WriterRunner final : public SqlRunner {
 public:
  WriterRunner(Connection& connection, StatementCache& cache)
      : connection_(connection), cache_(cache) {}
  Status Select(const CompiledQuery& query, const RowVisitor& visit) override {
    return RunSelect(connection_, cache_, query, visit);
  }
  Status Run(const CompiledQuery& statement, int64_t* changed) override {
    sqlite3_stmt* prepared = nullptr;
    ZEL_DBI_RETURN_IF_ERROR(cache_.Get(statement.sql, &prepared));
    StatementScope scope(prepared);
    ZEL_DBI_RETURN_IF_ERROR(
        BindIntegers(connection_, prepared, statement.params.data(), statement.params.size()));
    const int rc = sqlite3_step(prepared);
    if (rc != SQLITE_DONE) return connection_.Failure(rc, "keeping the channel summaries of");
    if (changed != nullptr) *changed = sqlite3_changes64(connection_.get());
    return Status::Ok();
  }

 private:
  Connection& connection_;
  StatementCache& cache_;
};

// Makes the summary tables when missing and counts the channels whose rows are stale, in one
// write transaction.
Status RepairInTransaction(Connection& connection, StatementCache& cache) {
  WriteTransaction transaction(connection);
  ZEL_DBI_RETURN_IF_ERROR(transaction.Begin());
  WriterRunner runner(connection, cache);
  ZEL_DBI_RETURN_IF_ERROR(RepairSummaries(runner, kSqliteDialect));
  return transaction.Commit();
}

class SqliteReadSession final : public ReadSession {
 public:
  explicit SqliteReadSession(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)), cache_(*connection_) {}

  Status Select(const CompiledQuery& query, const RowVisitor& visit) override {
    return RunSelect(*connection_, cache_, query, visit);
  }
  // A deferred BEGIN takes no lock: the first select opens the read transaction, which then stays
  // until EndRead. A BEGIN that failed leaves the connection in autocommit, and EndRead has
  // nothing to end.
  Status BeginRead() override { return Step("BEGIN"); }
  void EndRead() override {
    // Autocommit is on exactly when no transaction is open, so calling this without a successful
    // BeginRead does nothing.
    if (sqlite3_get_autocommit(connection_->get()) != 0) return;
    // A read transaction always commits; the rollback is for a connection in trouble.
    if (!Step("COMMIT").ok()) Step("ROLLBACK");
  }

  // Gives 0 for an empty store.
  Status NewestSampleId(int64_t* sampleId) override {
    bool found = false;
    *sampleId = 0;
    ZEL_DBI_RETURN_IF_ERROR(SelectInteger(*connection_, cache_, "SELECT max(SampleId) FROM Samples",
                                          {}, &found, sampleId));
    if (!found) *sampleId = 0;
    return Status::Ok();
  }

 private:
  // Runs a cached statement without results.
  Status Step(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    ZEL_DBI_RETURN_IF_ERROR(cache_.Get(sql, &statement));
    StatementScope scope(statement);
    const int rc = sqlite3_step(statement);
    return rc == SQLITE_DONE ? Status::Ok() : connection_->Failure(rc, "reading");
  }

  std::unique_ptr<Connection> connection_;
  // Declared after connection_ so that the cached statements are finalized before the connection
  // closes.
  StatementCache cache_;
};

class SqliteStore final : public StoreBackend {
 public:
  SqliteStore(std::string path, OpenTarget target, Settings settings,
              std::unique_ptr<Connection> writer, bool summariesKept)
      : path_(std::move(path)),
        name_("'" + path_ + "'"),
        target_(std::move(target)),
        settings_(settings),
        writer_(std::move(writer)),
        writeCache_(*writer_),
        summariesKept_(summariesKept) {}

  const SqlDialect& Dialect() const override { return kSqliteDialect; }
  const std::string& Name() const override { return name_; }

  Status OpenReadSession(std::unique_ptr<ReadSession>* session) override {
    std::unique_ptr<Connection> connection;
    ZEL_DBI_RETURN_IF_ERROR(Connection::Open(target_.name, target_.flags, name_, &connection));
    sqlite3_busy_timeout(connection->get(), settings_.busyTimeoutMs);
    ZEL_DBI_RETURN_IF_ERROR(ConfigureRead(*connection, settings_));
    *session = std::make_unique<SqliteReadSession>(std::move(connection));
    return Status::Ok();
  }

  Status Append(const NewSample& sample, const AppendPolicy& policy,
                const BeforeCommit& beforeCommit, int64_t* sampleId) override {
    if (target_.readOnly) return ReadOnlyRefusal();
    MutexLock lock(writeMutex_);
    WriteTransaction transaction(*writer_);
    ZEL_DBI_RETURN_IF_ERROR(transaction.Begin());

    ChannelTail tail;
    ZEL_DBI_RETURN_IF_ERROR(
        SelectInteger(*writer_, writeCache_,
                      "SELECT Time FROM Samples WHERE ChannelID = ?1 AND Mediaclass = ?2"
                      " ORDER BY Time DESC, SampleId DESC LIMIT 1",
                      {sample.channelId, sample.mediaclass}, &tail.hasSamples, &tail.newestTime));
    bool newest = false;
    ZEL_DBI_RETURN_IF_ERROR(
        SelectInteger(*writer_, writeCache_,
                      "SELECT SampleId FROM Samples WHERE ChannelID = ?1 AND Mediaclass = ?2"
                      " ORDER BY Time DESC, SampleId DESC LIMIT 1",
                      {sample.channelId, sample.mediaclass}, &newest, &tail.newestSampleId));
    ZEL_DBI_RETURN_IF_ERROR(SelectInteger(
        *writer_, writeCache_,
        "SELECT SampleId FROM Samples WHERE ChannelID = ?1 AND Mediaclass = ?2"
        " AND DifferentialType = 0 ORDER BY Time DESC, SampleId DESC LIMIT 1",
        {sample.channelId, sample.mediaclass}, &tail.hasKeyFrame, &tail.lastKeyFrameId));
    bool any = false;
    int64_t largest = 0;
    ZEL_DBI_RETURN_IF_ERROR(SelectInteger(*writer_, writeCache_,
                                          "SELECT max(SampleId) FROM Samples", {}, &any, &largest));
    const int64_t id = any ? largest + 1 : 1;
    int64_t backLink = 0;
    ZEL_DBI_RETURN_IF_ERROR(policy(tail, id, &backLink));

    sqlite3_stmt* insert = nullptr;
    ZEL_DBI_RETURN_IF_ERROR(writeCache_.Get(
        "INSERT INTO Samples(SampleId, ChannelID, Mediaclass, Time, DifferentialType, BackLink,"
        " SampleData) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        &insert));
    {
      StatementScope scope(insert);
      const int64_t values[] = {id,          sample.channelId,        sample.mediaclass,
                                sample.time, sample.differentialType, backLink};
      ZEL_DBI_RETURN_IF_ERROR(BindIntegers(*writer_, insert, values, 6));
      const int rc =
          sqlite3_bind_blob64(insert, 7, sample.data.data(), sample.data.size(), SQLITE_STATIC);
      if (rc != SQLITE_OK) return writer_->Failure(rc, "binding a sample for");
      const int step = sqlite3_step(insert);
      if (step != SQLITE_DONE) return writer_->Failure(step, "writing a sample to");
    }
    if (summariesKept_) {
      WriterRunner runner(*writer_, writeCache_);
      ZEL_DBI_RETURN_IF_ERROR(KeepSummaryOnAppend(runner, kSqliteDialect, sample, tail, id));
    }
    if (beforeCommit) beforeCommit(id);
    ZEL_DBI_RETURN_IF_ERROR(transaction.Commit());
    *sampleId = id;
    return Status::Ok();
  }

  Status KeepSummaries() override {
    if (target_.readOnly) return ReadOnlyRefusal();
    MutexLock lock(writeMutex_);
    if (summariesKept_) return Status::Ok();
    ZEL_DBI_RETURN_IF_ERROR(RepairInTransaction(*writer_, writeCache_));
    summariesKept_ = true;
    return Status::Ok();
  }

  Status InWriteTransaction(const std::function<Status(SqlRunner&)>& work) override {
    if (target_.readOnly) return ReadOnlyRefusal();
    MutexLock lock(writeMutex_);
    WriteTransaction transaction(*writer_);
    ZEL_DBI_RETURN_IF_ERROR(transaction.Begin());
    WriterRunner runner(*writer_, writeCache_);
    ZEL_DBI_RETURN_IF_ERROR(work(runner));
    return transaction.Commit();
  }

  Status ReusableBytes(uint64_t* bytes) override {
    MutexLock lock(writeMutex_);
    bool found = false;
    int64_t pages = 0, pageSize = 0;
    ZEL_DBI_RETURN_IF_ERROR(
        SelectInteger(*writer_, writeCache_, "PRAGMA freelist_count", {}, &found, &pages));
    ZEL_DBI_RETURN_IF_ERROR(
        SelectInteger(*writer_, writeCache_, "PRAGMA page_size", {}, &found, &pageSize));
    *bytes = static_cast<uint64_t>(std::max<int64_t>(0, pages) * std::max<int64_t>(0, pageSize));
    return Status::Ok();
  }

  Status ClaimChannel(int64_t channelId) override {
    if (target_.readOnly) return ReadOnlyRefusal();
    const std::string claimFile = ClaimFilePath(path_);
    const Platform::FileByteLockResult claim =
        Platform::TryLockFileByte(claimFile, ClaimByte(channelId));
    if (claim.taken) return Status::Ok();
    const std::string channel = "channel " + std::to_string(channelId) + " of store " + name_;
    if (claim.holderProcess != 0) {
      const std::string commandLine = Platform::ProcessCommandLine(claim.holderProcess);
      return Status::Refused(channel + " is being recorded by another recorder (process " +
                             std::to_string(claim.holderProcess) +
                             (commandLine.empty() ? std::string() : ": " + commandLine) +
                             "); a channel has one recorder at a time");
    }
    return Status::StoreFailure("cannot claim " + channel + " for recording: its claim file '" +
                                claimFile + "' cannot be opened for writing (" +
                                std::generic_category().message(claim.errorNumber) + ")");
  }
  void ReleaseChannel(int64_t channelId) override {
    Platform::UnlockFileByte(ClaimFilePath(path_), ClaimByte(channelId));
  }

  bool ReadsInProcess() const override { return true; }

  // Looks at the file without opening it: closing any descriptor of the database file drops
  // every POSIX lock this process holds on it, and a recorder process closing its connection
  // would then take itself for the last one and checkpoint and delete the WAL under us.
  Status CheckAvailable() override {
    std::error_code error;
    const auto status = std::filesystem::status(path_, error);
    // A missing file, a directory and a failed lookup all end here; the error_code overload
    // reports instead of throwing.
    if (error || !std::filesystem::is_regular_file(status)) {
      return Status::StoreFailure("store " + name_ + " can no longer be opened or read");
    }
    const auto permissions = status.permissions();
    // One read bit of any class is enough: mode 0040 passes and 0200 does not. Whether this
    // process belongs to that class is not examined.
    if ((permissions & (std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                        std::filesystem::perms::others_read)) == std::filesystem::perms::none) {
      return Status::StoreFailure("store " + name_ + " can no longer be read");
    }
    return Status::Ok();
  }

 private:
  Status ReadOnlyRefusal() const {
    return Status::Refused("store " + name_ + " is open for reading only; nothing is recorded");
  }

  const std::string path_;
  const std::string name_;
  const OpenTarget target_;
  const Settings settings_;
  Mutex writeMutex_;
  std::unique_ptr<Connection> writer_ ZEL_PT_GUARDED_BY(writeMutex_);
  StatementCache writeCache_ ZEL_GUARDED_BY(writeMutex_);
  bool summariesKept_ ZEL_GUARDED_BY(writeMutex_);  // the store has the summary tables
};

// Whether the store keeps channel summaries once it is open (made with `create`, mended when
// stale).
bool PrepareSummaries(Connection& connection, bool create) {
  StatementCache cache(connection);
  WriterRunner runner(connection, cache);
  return PrepareSummariesOnOpen(runner, kSqliteDialect, create,
                                [&] { return RepairInTransaction(connection, cache); });
}

}  // namespace

namespace {

// Whether a first read failed because SQLite could not set up the index of the write-ahead
// log beside the store (a folder or file system that cannot be written).
bool IsWalIndexFailure(int rc) {
  return (rc & 0xFF) == SQLITE_READONLY || (rc & 0xFF) == SQLITE_CANTOPEN;
}

// Opens a store for reading only. SQLite reads a store in WAL mode through an index file
// beside it (-shm); where that cannot be made, a store without a pending write-ahead log is
// read as unchanging, while one with a log (of a recorder still running, or one that did not
// end cleanly) cannot be read there, and that is said.
Status OpenReadOnly(const std::string& path, const std::string& name, int busyTimeoutMs,
                    OpenTarget* target, std::unique_ptr<Connection>* connection) {
  *target = OpenTarget{path, kReadOnlyFlags, true};
  ZEL_DBI_RETURN_IF_ERROR(Connection::Open(target->name, target->flags, name, connection));
  // The probe waits for a writer's lock (or its recovery of the log) as every later read does.
  sqlite3_busy_timeout((*connection)->get(), busyTimeoutMs);
  sqlite3_stmt* probe = nullptr;
  const int rc = sqlite3_prepare_v2((*connection)->get(), "SELECT count(*) FROM sqlite_master", -1,
                                    &probe, nullptr);
  const StatementPtr owned(probe);
  const int step = rc == SQLITE_OK ? sqlite3_step(probe) : rc;
  if (step == SQLITE_ROW || step == SQLITE_DONE) return Status::Ok();
  if (!IsWalIndexFailure(step)) return (*connection)->Failure(step, "reading");
  std::error_code error;
  const std::string log = path + "-wal";
  if (std::filesystem::exists(log, error) && std::filesystem::file_size(log, error) > 0) {
    return Status::StoreFailure(
        "store " + name + " has a write-ahead log ('" + log +
        "') of a recorder that is still running or did not end cleanly; reading it needs an "
        "index file beside the store, which cannot be made there (" +
        sqlite3_errstr(step) +
        "); copy the store with its -wal file into a folder that can be "
        "written, or read it where it was recorded");
  }
  *target = OpenTarget{FileUri(path) + "?immutable=1", kReadOnlyFlags | SQLITE_OPEN_URI, true};
  connection->reset();
  return Connection::Open(target->name, target->flags, name, connection);
}

}  // namespace

std::string ClaimFilePath(const std::string& storePath) { return storePath + "-recorders"; }

Status OpenStore(const std::string& path, OpenMode mode, const Settings& settings,
                 std::unique_ptr<StoreBackend>* backend) {
  const std::string name = "'" + path + "'";
  const bool create = mode == OpenMode::kCreate;
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (!exists && !create) {
    return Status::NotFound("store " + name + " does not exist");
  }
  if (exists && std::filesystem::is_directory(path, error)) {
    return Status::NotFound("store " + name + " is a directory, not a store file");
  }
  std::unique_ptr<Connection> writer;
  OpenTarget target{path, kOpenFlags, false};
  if (mode == OpenMode::kReadOnly) {
    ZEL_DBI_RETURN_IF_ERROR(OpenReadOnly(path, name, settings.busyTimeoutMs, &target, &writer));
    sqlite3_busy_timeout(writer->get(), settings.busyTimeoutMs);
    ZEL_DBI_RETURN_IF_ERROR(CheckSchema(*writer));
    // A store only read is left as it is: its readers check each summary row against the
    // indexes themselves.
    *backend = std::make_unique<SqliteStore>(path, std::move(target), settings, std::move(writer),
                                             /*summariesKept=*/false);
    return Status::Ok();
  }
  ZEL_DBI_RETURN_IF_ERROR(
      Connection::Open(path, kOpenFlags | (create ? SQLITE_OPEN_CREATE : 0), name, &writer));
  sqlite3_busy_timeout(writer->get(), settings.busyTimeoutMs);
  if (create) {
    // The page size only takes effect in a database that has no page yet.
    ZEL_DBI_RETURN_IF_ERROR(Pragma(*writer, "page_size=" + std::to_string(settings.pageSize)));
    ZEL_DBI_RETURN_IF_ERROR(Pragma(*writer, "journal_mode=WAL"));
    ZEL_DBI_RETURN_IF_ERROR(writer->Exec("BEGIN IMMEDIATE"));
    Status made = writer->Exec(kSchema);
    if (!made.ok()) {
      writer->Exec("ROLLBACK");
      return made;
    }
    ZEL_DBI_RETURN_IF_ERROR(writer->Exec("COMMIT"));
  }
  // An existing file is checked before anything is written to it.
  ZEL_DBI_RETURN_IF_ERROR(CheckSchema(*writer));
  if (!create) ZEL_DBI_RETURN_IF_ERROR(Pragma(*writer, "journal_mode=WAL"));
  ZEL_DBI_RETURN_IF_ERROR(Pragma(*writer, "synchronous=NORMAL"));
  const bool summariesKept = PrepareSummaries(*writer, create);
  *backend = std::make_unique<SqliteStore>(path, std::move(target), settings, std::move(writer),
                                           summariesKept);
  return Status::Ok();
}

}  // namespace Zel::DBI::Sqlite
