// The one interface between the library's engine (fetches, live hub, recorder) and a store
// backend (SQLite, PostgreSQL).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "dbi/clock.h"
#include "dbi/sql_compiler.h"
#include "dbi/sql_dialect.h"
#include "dbi/status.h"

namespace Zel::DBI {

class SqlRunner;

// One row of a compiled select (columns in the order CompiledQuery gives them).
class RowCursor {
 public:
  // Integer columns 0..5; a missing value reads as 0.
  virtual int64_t Integer(size_t column) const = 0;
  // Any column 0..6.
  virtual bool IsNull(size_t column) const = 0;
  // Bytes of the SampleData column (6) of this row.
  virtual uint32_t BlobLength() const = 0;
  // Copies the SampleData column into `destination` (BlobLength() bytes).
  virtual Status CopyBlob(uint8_t* destination) const = 0;

 protected:
  ~RowCursor() = default;
};

// Called for each row; returns false to stop the select early.
using RowVisitor = std::function<bool(const RowCursor& row)>;

// Whatever runs selects: a read session, or a backend's write connection inside its transaction.
class RowSource {
 public:
  // Runs `query`, visiting its rows in order.
  virtual Status Select(const CompiledQuery& query, const RowVisitor& visit) = 0;

 protected:
  ~RowSource() = default;
};

// A read connection, used by one thread at a time.
class ReadSession : public RowSource {
 public:
  virtual ~ReadSession() = default;
  // The largest SampleId in the store, 0 when it holds no sample.
  virtual Status NewestSampleId(int64_t* sampleId) = 0;
  // The selects from here to EndRead see one state of the store and share one read transaction
  // where each would otherwise open its own (SQLite: BEGIN ... COMMIT). Not nested; EndRead once
  // after each BeginRead, whatever it returned. Rows recorded meanwhile are seen after EndRead.
  virtual Status BeginRead() { return Status::Ok(); }
  virtual void EndRead() {}
};

// Holds one shared read of a session for a scope.
class SharedRead {
 public:
  explicit SharedRead(ReadSession& session) : session_(session) { session_.BeginRead(); }
  ~SharedRead() { session_.EndRead(); }
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

 private:
  ReadSession& session_;
};

// A sample to append, with the columns the recorder derived from it.
struct NewSample {
  int64_t channelId = 0;
  int64_t mediaclass = 0;
  int64_t time = 0;
  int64_t differentialType = 0;
  std::span<const uint8_t> data;
};

// What the store holds of a channel when a sample is appended to it.
struct ChannelTail {
  bool hasSamples = false;
  int64_t newestTime = 0;
  int64_t newestSampleId = 0;  // of the newest sample in (Time, SampleId) order
  bool hasKeyFrame = false;
  int64_t lastKeyFrameId = 0;
};

// Decides inside the write transaction whether the sample may be appended as `newSampleId`, and
// with which back link; a failure rolls the transaction back.
using AppendPolicy =
    std::function<Status(const ChannelTail& tail, int64_t newSampleId, int64_t* backLink)>;
// Runs just before the commit with the new SampleId (the live hub reserves it there).
using BeforeCommit = std::function<void(int64_t sampleId)>;

// Wakes the store's monitor as soon as the store announces new samples (PostgreSQL: LISTEN and
// NOTIFY), instead of at its next poll.
class ChangeSignal {
 public:
  virtual ~ChangeSignal() = default;
  // Monitor thread: returns at the next announcement, when `clock` reaches `deadline`, or once
  // interrupted.
  virtual void Wait(Clock& clock, Clock::TimePoint deadline) = 0;
  // Any thread: ends the present and every later Wait at once (the store is closing).
  virtual void Interrupt() = 0;
};

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  virtual const SqlDialect& Dialect() const = 0;
  // The store as messages name it.
  virtual const std::string& Name() const = 0;
  // A new read connection.
  virtual Status OpenReadSession(std::unique_ptr<ReadSession>* session) = 0;
  // Appends one sample atomically (policy, insert, commit); *sampleId gets its id.
  virtual Status Append(const NewSample& sample, const AppendPolicy& policy,
                        const BeforeCommit& beforeCommit, int64_t* sampleId) = 0;
  // Ok while the store can still be reached (for SQLite: its file opened and read). Called by
  // the monitor thread at each poll; a backend that lost its server connects again here.
  virtual Status CheckAvailable() = 0;
  // The backend's change signal, owned by it; null when the monitor polls at its period alone.
  virtual ChangeSignal* Changes() { return nullptr; }
  // Whether a read is this process's own work (a file read in place) rather than a wait for a
  // server: then a player that reads on its own thread spares the cores that reading ahead
  // would take.
  virtual bool ReadsInProcess() const { return false; }
  // A recorder of `channelId` begins (in this process): refused while a recorder elsewhere holds
  // the channel. Each successful claim is released once with ReleaseChannel.
  virtual Status ClaimChannel(int64_t /*channelId*/) { return Status::Ok(); }
  virtual void ReleaseChannel(int64_t /*channelId*/) {}
  // A recorder begins: makes the channel summary tables of a store that has none yet and counts
  // the store once, so that every later append keeps them.
  virtual Status KeepSummaries() = 0;
  // Runs `work` in one write transaction of the store, in turn with appends (of this process
  // and of others): committed when it returns Ok, rolled back otherwise. For retention.
  virtual Status InWriteTransaction(const std::function<Status(SqlRunner& runner)>& work) = 0;
  // Bytes the store holds free for new samples without growing on disk (SQLite: its free
  // pages); 0 where that cannot be seen from here.
  virtual Status ReusableBytes(uint64_t* bytes) {
    *bytes = 0;
    return Status::Ok();
  }
};

}  // namespace Zel::DBI
