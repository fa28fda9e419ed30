// PostgreSQL store backend: opening, read sessions, the recorder's append in a small transaction
// of its own, one recorder per channel across machines, and the store's availability.
//
// Order of SampleIds: ids come from the sequence SampleIds, and every append holds one
// transaction lock of the store (an advisory lock keyed by the schema's number) from drawing its
// id until its commit. Ids therefore become visible in ascending order whichever machine wrote
// them: a reader that sees id n has seen every id below it, so the monitor's watermark, onward
// fetches from a bookmark and "new rows come after every existing one" hold as with SQLite. The
// lock is held for three round trips and the commit, not for the checks before them.
#include "dbi/postgres/pg_store.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "dbi/mutex.h"
#include "dbi/postgres/pg_backoff.h"
#include "dbi/postgres/pg_connection.h"
#include "dbi/postgres/pg_listener.h"
#include "dbi/postgres/pg_read_session.h"
#include "dbi/postgres/pg_schema.h"
#include "dbi/postgres/pg_summary.h"

namespace Zel::DBI::Postgres {
namespace {

// Between attempts to learn the outcome of a commit whose answer was lost.
constexpr std::chrono::milliseconds kConfirmRetryDelay{100};

// The newest time, the newest key frame and the newest sample of a channel, in (Time, SampleId)
// order so that the index on (ChannelID, Mediaclass, Time, SampleId) answers them.
constexpr const char* kTailSql =
    "SELECT (SELECT \"Time\" FROM \"Samples\" WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = $2"
    " ORDER BY \"Time\" DESC, \"SampleId\" DESC LIMIT 1),"
    " (SELECT \"SampleId\" FROM \"Samples\" WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = $2"
    " ORDER BY \"Time\" DESC, \"SampleId\" DESC LIMIT 1),"
    " (SELECT \"SampleId\" FROM \"Samples\" WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = $2"
    " AND \"DifferentialType\" = 0 ORDER BY \"Time\" DESC, \"SampleId\" DESC LIMIT 1)";
constexpr const char* kNextIdSql = "SELECT nextval('\"SampleIds\"')";
constexpr const char* kOrderLockSql = "SELECT pg_advisory_xact_lock($1)";
constexpr const char* kInsertSql =
    "INSERT INTO \"Samples\"(\"SampleId\", \"ChannelID\", \"Mediaclass\", \"Time\","
    " \"DifferentialType\", \"BackLink\", \"SampleData\") VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr const char* kSampleExistsSql = "SELECT 1 FROM \"Samples\" WHERE \"SampleId\" = $1";
constexpr const char* kTryChannelLockSql = "SELECT pg_try_advisory_lock($1::int4, $2::int4)";
constexpr const char* kChannelUnlockSql = "SELECT pg_advisory_unlock($1::int4, $2::int4)";

// Rolls a transaction back unless it was committed (or its connection is gone).
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) {}
  ~Transaction() {
    if (open_ && !connection_.broken()) connection_.Command("ROLLBACK", "rolling back a write to");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status Begin() {
    ZEL_DBI_RETURN_IF_ERROR(connection_.Command("BEGIN", "writing a sample to"));
    open_ = true;
    return Status::Ok();
  }
  Status Commit() {
    Status status = connection_.Command("COMMIT", "committing a sample to");
    // A failed COMMIT ends the transaction too.
    open_ = false;
    return status;
  }

 private:
  Connection& connection_;
  bool open_ = false;
};

class PgStore final : public StoreBackend {
 public:
  PgStore(std::shared_ptr<const ConnectionParameters> parameters, SchemaFacts facts,
          std::unique_ptr<Connection> writer, std::unique_ptr<Listener> listener,
          bool summariesKept)
      : summariesKept_(summariesKept),
        parameters_(std::move(parameters)),
        facts_(std::move(facts)),
        notifySql_("SELECT pg_notify('zel_samples_" + std::to_string(facts_.namespaceOid) +
                   "', $1::text || ':' || $2::text)"),
        listener_(std::move(listener)),
        writer_(std::move(writer)) {}

  const SqlDialect& Dialect() const override { return kPostgresDialect; }
  const std::string& Name() const override { return parameters_->displayName; }

  Status OpenReadSession(std::unique_ptr<ReadSession>* session) override {
    return PgReadSession::Open(parameters_, session);
  }

  Status Append(const NewSample& sample, const AppendPolicy& policy,
                const BeforeCommit& beforeCommit, int64_t* sampleId) override;

  Status CheckAvailable() override { return listener_->Check(); }
  ChangeSignal* Changes() override { return listener_.get(); }

  Status ClaimChannel(int64_t channelId) override;
  void ReleaseChannel(int64_t channelId) override;
  Status KeepSummaries() override;
  Status InWriteTransaction(const std::function<Status(SqlRunner&)>& work) override;

 private:
  bool summariesKept_ ZEL_GUARDED_BY(writeMutex_);  // the store has the summary tables

  // A connection for writing, made again after a loss (taking the channels' locks again) at
  // the pace of a backoff, so that a recorder's writes fail at once while the server is away.
  Status WriterReady() ZEL_REQUIRES(writeMutex_);
  // One attempt at an append; *committing once COMMIT was sent, *id the id it drew.
  Status AppendOnce(const NewSample& sample, const AppendPolicy& policy,
                    const BeforeCommit& beforeCommit, bool* committing, int64_t* id)
      ZEL_REQUIRES(writeMutex_);
  // The connection was lost during the COMMIT of `id`: whether the sample was recorded after all.
  Status Confirm(int64_t id, const Status& lost) ZEL_REQUIRES(writeMutex_);
  Status TryChannelLock(int64_t channelId, bool* taken) ZEL_REQUIRES(writeMutex_);
  Status LostChannel(int64_t channelId) const;
  int64_t StoreLockKey() const { return facts_.namespaceOid; }
  // The two 32-bit keys of a channel's session lock: the schema's number and the channel.
  void ChannelKeys(int64_t channelId, int64_t keys[2]) const {
    keys[0] = static_cast<int32_t>(static_cast<uint32_t>(facts_.namespaceOid));
    keys[1] = static_cast<int32_t>(static_cast<uint32_t>(channelId ^ (channelId >> 32)));
  }

  const std::shared_ptr<const ConnectionParameters> parameters_;
  const SchemaFacts facts_;
  const std::string notifySql_;
  const std::unique_ptr<Listener> listener_;  // the store monitor's

  Mutex writeMutex_;
  std::unique_ptr<Connection> writer_ ZEL_GUARDED_BY(writeMutex_);  // null while lost
  Backoff writerBackoff_ ZEL_GUARDED_BY(writeMutex_);
  Status lastWriterFailure_ ZEL_GUARDED_BY(writeMutex_);       // of the last attempt to connect
  std::map<int64_t, int> claims_ ZEL_GUARDED_BY(writeMutex_);  // channel -> recorders
  std::set<int64_t> lostClaims_ ZEL_GUARDED_BY(writeMutex_);   // taken over while disconnected
};

Status PgStore::LostChannel(int64_t channelId) const {
  return Status::Refused("channel " + std::to_string(channelId) + " of PostgreSQL store " + Name() +
                         " is being recorded by another recorder (in another process "
                         "or on another machine); a channel has one recorder at a time");
}

Status PgStore::TryChannelLock(int64_t channelId, bool* taken) {
  int64_t keys[2];
  ChannelKeys(channelId, keys);
  ResultPtr result;
  ZEL_DBI_RETURN_IF_ERROR(
      writer_->Execute(kTryChannelLockSql, keys, "claiming a channel of", &result));
  *taken = PQntuples(result.get()) == 1 && IntegerAt(result.get(), 0, 0) != 0;
  return Status::Ok();
}

Status PgStore::WriterReady() {
  if (writer_ && !writer_->broken()) return Status::Ok();
  writer_.reset();
  const auto now = Backoff::Clock::now();
  if (!writerBackoff_.Due(now)) return lastWriterFailure_;
  std::unique_ptr<Connection> made;
  lastWriterFailure_ = Connection::Open(parameters_, &made);
  if (!lastWriterFailure_.ok()) {
    writerBackoff_.Failed(now);
    return lastWriterFailure_;
  }
  writerBackoff_.Succeeded();
  writer_ = std::move(made);
  // The session locks of the channels ended with the old connection.
  for (const auto& [channel, recorders] : claims_) {
    if (lostClaims_.count(channel) > 0) continue;
    bool taken = false;
    Status status = TryChannelLock(channel, &taken);
    if (!status.ok()) {
      writer_.reset();
      return status;
    }
    if (!taken) lostClaims_.insert(channel);
  }
  return Status::Ok();
}

Status PgStore::ClaimChannel(int64_t channelId) {
  MutexLock lock(writeMutex_);
  auto found = claims_.find(channelId);
  if (found != claims_.end() && lostClaims_.count(channelId) == 0) {
    ++found->second;
    return Status::Ok();
  }
  ZEL_DBI_RETURN_IF_ERROR(WriterReady());
  bool taken = false;
  ZEL_DBI_RETURN_IF_ERROR(TryChannelLock(channelId, &taken));
  if (!taken) return LostChannel(channelId);
  lostClaims_.erase(channelId);
  ++claims_[channelId];
  return Status::Ok();
}

void PgStore::ReleaseChannel(int64_t channelId) {
  MutexLock lock(writeMutex_);
  auto found = claims_.find(channelId);
  if (found == claims_.end() || --found->second > 0) return;
  claims_.erase(found);
  if (lostClaims_.erase(channelId) > 0 || !writer_ || writer_->broken()) return;
  int64_t keys[2];
  ChannelKeys(channelId, keys);
  ResultPtr result;
  // A failure leaves the lock until the connection ends; nothing more can be done about it.
  writer_->Execute(kChannelUnlockSql, keys, "giving back a channel of", &result);
}

Status PgStore::KeepSummaries() {
  MutexLock lock(writeMutex_);
  if (summariesKept_) return Status::Ok();
  ZEL_DBI_RETURN_IF_ERROR(WriterReady());
  ZEL_DBI_RETURN_IF_ERROR(RepairInTransaction(*writer_, StoreLockKey()));
  summariesKept_ = true;
  return Status::Ok();
}

Status PgStore::InWriteTransaction(const std::function<Status(SqlRunner&)>& work) {
  MutexLock lock(writeMutex_);
  ZEL_DBI_RETURN_IF_ERROR(WriterReady());
  Transaction transaction(*writer_);
  ZEL_DBI_RETURN_IF_ERROR(transaction.Begin());
  // The store's append lock: recorders of every process wait for this transaction, so that
  // their summary updates see the rows it removed.
  ResultPtr result;
  const int64_t storeKey[] = {StoreLockKey()};
  ZEL_DBI_RETURN_IF_ERROR(
      writer_->Execute(kOrderLockSql, storeKey, "deleting old samples of", &result));
  WriterRunner runner(*writer_);
  ZEL_DBI_RETURN_IF_ERROR(work(runner));
  return transaction.Commit();
}

Status PgStore::AppendOnce(const NewSample& sample, const AppendPolicy& policy,
                           const BeforeCommit& beforeCommit, bool* committing, int64_t* id) {
  Transaction transaction(*writer_);
  ZEL_DBI_RETURN_IF_ERROR(transaction.Begin());
  const std::string what = "writing a sample to";

  ResultPtr result;
  const int64_t channel[] = {sample.channelId, sample.mediaclass};
  ZEL_DBI_RETURN_IF_ERROR(writer_->Execute(kTailSql, channel, what, &result));
  ChannelTail tail;
  tail.hasSamples = !PQgetisnull(result.get(), 0, 0);
  tail.newestTime = IntegerAt(result.get(), 0, 0);
  tail.newestSampleId = IntegerAt(result.get(), 0, 1);
  tail.hasKeyFrame = !PQgetisnull(result.get(), 0, 2);
  tail.lastKeyFrameId = IntegerAt(result.get(), 0, 2);

  const int64_t storeKey[] = {StoreLockKey()};
  ZEL_DBI_RETURN_IF_ERROR(writer_->Execute(kOrderLockSql, storeKey, what, &result));
  ZEL_DBI_RETURN_IF_ERROR(writer_->Execute(kNextIdSql, {}, what, &result));
  *id = IntegerAt(result.get(), 0, 0);
  int64_t backLink = 0;
  ZEL_DBI_RETURN_IF_ERROR(policy(tail, *id, &backLink));

  const int64_t values[] = {*id,         sample.channelId,        sample.mediaclass,
                            sample.time, sample.differentialType, backLink};
  ZEL_DBI_RETURN_IF_ERROR(
      writer_->ExecuteWithBlock(kInsertSql, values, sample.data, what, &result));
  if (summariesKept_) {
    WriterRunner runner(*writer_);
    ZEL_DBI_RETURN_IF_ERROR(KeepSummaryOnAppend(runner, kPostgresDialect, sample, tail, *id));
  }
  const int64_t notice[] = {sample.channelId, *id};
  ZEL_DBI_RETURN_IF_ERROR(writer_->Execute(notifySql_, notice, what, &result));
  if (beforeCommit) beforeCommit(*id);
  *committing = true;
  return transaction.Commit();
}

Status PgStore::Confirm(int64_t id, const Status& lost) {
  const auto deadline =
      Backoff::Clock::now() + std::chrono::seconds(std::max(parameters_->connectTimeoutSeconds, 2));
  while (true) {
    const auto now = Backoff::Clock::now();
    if (WriterReady().ok()) {
      ResultPtr result;
      const int64_t key[] = {id};
      const Status read =
          writer_->Execute(kSampleExistsSql, key, "confirming a sample of", &result);
      if (read.ok()) {
        if (PQntuples(result.get()) == 1) return Status::Ok();
        return Status::StoreFailure(lost.message() + "; the sample was not recorded");
      }
      writer_.reset();
    }
    if (now >= deadline) {
      return Status::StoreFailure(lost.message() +
                                  "; whether the sample was recorded (as "
                                  "SampleId " +
                                  std::to_string(id) +
                                  ") cannot be told while the server does not answer");
    }
    std::this_thread::sleep_for(kConfirmRetryDelay);
  }
}

Status PgStore::Append(const NewSample& sample, const AppendPolicy& policy,
                       const BeforeCommit& beforeCommit, int64_t* sampleId) {
  MutexLock lock(writeMutex_);
  for (int attempt = 0;; ++attempt) {
    ZEL_DBI_RETURN_IF_ERROR(WriterReady());
    if (lostClaims_.count(sample.channelId) > 0) return LostChannel(sample.channelId);
    bool committing = false;
    int64_t id = 0;
    Status status = AppendOnce(sample, policy, beforeCommit, &committing, &id);
    if (status.ok()) {
      *sampleId = id;
      return status;
    }
    if (!writer_->broken()) return status;
    if (committing) {
      ZEL_DBI_RETURN_IF_ERROR(Confirm(id, status));
      *sampleId = id;
      return Status::Ok();
    }
    // Nothing was committed; a connection that died while idle (a server restart) is replaced
    // once at once.
    writer_.reset();
    if (attempt > 0) return status;
  }
}

}  // namespace

Status OpenStore(std::string_view connectionText, std::unique_ptr<StoreBackend>* backend) {
  auto parameters = std::make_shared<ConnectionParameters>();
  ZEL_DBI_RETURN_IF_ERROR(ParseConnectionText(connectionText, parameters.get()));
  std::unique_ptr<Connection> writer;
  ZEL_DBI_RETURN_IF_ERROR(Connection::Open(parameters, &writer));
  if (parameters->create) ZEL_DBI_RETURN_IF_ERROR(CreateSchema(*writer));
  SchemaFacts facts;
  ZEL_DBI_RETURN_IF_ERROR(CheckSchema(*writer, &facts));
  std::unique_ptr<Listener> listener;
  ZEL_DBI_RETURN_IF_ERROR(
      Listener::Open(parameters, "zel_samples_" + std::to_string(facts.namespaceOid), &listener));
  const bool summariesKept = PrepareSummaries(*writer, parameters->create, facts.namespaceOid);
  *backend = std::make_unique<PgStore>(std::move(parameters), std::move(facts), std::move(writer),
                                       std::move(listener), summariesKept);
  return Status::Ok();
}

std::string StoreKey(std::string_view connectionText) {
  ConnectionParameters parameters;
  if (!ParseConnectionText(connectionText, &parameters).ok()) return std::string();
  return parameters.key;
}

}  // namespace Zel::DBI::Postgres
