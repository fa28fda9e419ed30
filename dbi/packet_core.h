// The state of one data packet: the accepted batch its reads look at, the fetch in flight, the
// batch that is ready to be accepted, and the packet's fetch event. Shared between the packet
// handle and the fetch job, so that a packet destroyed while its fetch runs stays valid until
// the worker lets go of it. Every method takes the packet's lock: calls from several threads
// are serialized.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "dbi/batch.h"
#include "dbi/clock.h"
#include "dbi/event.h"
#include "dbi/fetch_job.h"
#include "dbi/mutex.h"
#include "dbi/status.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {

// Reads the stored SampleData of a sample once more: a record whose block was handed over is
// read again when its block is asked for a second time.
using SampleReader = std::function<Status(int64_t sampleId, PooledBytes* bytes, uint32_t* length)>;

class PacketCore final : public FetchTarget, public std::enable_shared_from_this<PacketCore> {
 public:
  // Accept's time-outs keep to `clock`.
  explicit PacketCore(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // The packet's fetch event (manual reset, owned here).
  HANDLE event() const { return event_.get(); }

  // Starts a fetch with `plan`, giving up any fetch or ready batch not yet accepted. Returns the
  // job for the engine.
  std::shared_ptr<FetchJob> BeginFetch(FetchPlan plan);

  // The job has finished with `status` (its batch filled when ok). Ignored for a job that was
  // given up.
  void Complete(FetchJob& job, const Status& status) override;

  // The fetch in flight, if any.
  std::shared_ptr<FetchJob> RunningJob();

  // Takes the fetched batch, waiting up to timeoutMs (INFINITE: no limit). *taken false after a
  // time-out. With no fetch outstanding: an empty batch with status 2 at once.
  Status Accept(uint32_t timeoutMs, ZelAcceptResult* result, bool* taken);

  // Gives up the outstanding fetch; its accept reports status 0x7FFFFFFF.
  void Abort();
  // Gives up the outstanding fetch and empties the packet.
  void Clear();
  // The data set of `job` went away: the fetch is given up as by Abort.
  void Abandon(const FetchJob* job) override;

  // Reads of the accepted batch.
  Status ReadInteger(uint32_t recordIndex, uint32_t column, int64_t* value, bool* present);
  // The data block of a record. Referenced: a private copy of the stored value, the caller's
  // until ZelDBI_ReleaseReference (the record's own block the first time). Otherwise the
  // packet's own, valid until the packet's next accept or clear.
  Status ReadBlob(uint32_t recordIndex, uint32_t column, bool referenced,
                  const SampleReader& reread, ZelBlob* block, bool* present);
  // The position of one record, or of the last when recordIndex is kZelBatchBookmark.
  Status Position(uint32_t recordIndex, RowPosition* position);

 private:
  enum class FetchState { kNone, kRunning, kReady, kAborted };

  void GiveUpLocked() ZEL_REQUIRES(mutex_);
  void RecycleLocked(std::unique_ptr<Batch> batch) ZEL_REQUIRES(mutex_);
  Status RecordLocked(uint32_t recordIndex, uint32_t column, Record** record, Column* tableColumn)
      ZEL_REQUIRES(mutex_);

  const std::shared_ptr<Clock> clock_;
  OwnedEvent event_;
  Mutex mutex_;
  CondVar changed_;
  FetchState state_ ZEL_GUARDED_BY(mutex_) = FetchState::kNone;
  std::shared_ptr<FetchJob> running_ ZEL_GUARDED_BY(mutex_);
  std::unique_ptr<Batch> ready_ ZEL_GUARDED_BY(mutex_);
  Status readyStatus_ ZEL_GUARDED_BY(mutex_);
  std::unique_ptr<Batch> current_ ZEL_GUARDED_BY(mutex_);  // the accepted batch (may be null)
  std::unique_ptr<Batch> spare_ ZEL_GUARDED_BY(mutex_);    // storage for the next fetch
};

}  // namespace Zel::DBI
