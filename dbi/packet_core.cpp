// The data packet's state machine: fetch, complete, accept, abort, clear, and the record reads.
#include "dbi/packet_core.h"

#include <chrono>
#include <string>

#include "dbi/data_block.h"

namespace Zel::DBI {

// Any fetch still running is cancelled first and a batch not yet accepted goes to the spare slot,
// so the new job can reuse that storage. An Accept already waiting is not woken: it finds the
// state still kRunning and goes on to wait for the new job.
std::shared_ptr<FetchJob> PacketCore::BeginFetch(FetchPlan plan) {
  MutexLock lock(mutex_);
  GiveUpLocked();
  std::unique_ptr<Batch> batch = spare_ ? std::move(spare_) : std::make_unique<Batch>();
  auto job = std::make_shared<FetchJob>(shared_from_this(), std::move(plan), std::move(batch));
  running_ = job;
  state_ = FetchState::kRunning;
  event_.Reset();
  return job;
}

void PacketCore::Complete(FetchJob& job, const Status& status) {
  MutexLock lock(mutex_);
  // A job that was given up, or replaced by a later BeginFetch, must not touch the state or the
  // event; only its batch storage is kept for reuse.
  if (running_.get() != &job || job.cancelled()) {
    RecycleLocked(std::move(job.batch));
    return;
  }
  // The job's reference to this packet outlives the reset: the worker still holds the job.
  running_.reset();
  ready_ = std::move(job.batch);
  readyStatus_ = status;
  state_ = FetchState::kReady;
  event_.Set();
  changed_.NotifyAll();
}

std::shared_ptr<FetchJob> PacketCore::RunningJob() {
  MutexLock lock(mutex_);
  return running_;
}

// Each outcome is consumed once: a ready batch or an abort puts the state back to kNone, so a
// further Accept without a new fetch reports end of data.
Status PacketCore::Accept(uint32_t timeoutMs, ZelAcceptResult* result, bool* taken) {
  MutexLock lock(mutex_);
  event_.Reset();
  const Clock::TimePoint deadline = clock_->Now() + std::chrono::milliseconds(timeoutMs);
  // The state is looked at again after a time-out, because the fetch may complete just as the
  // deadline passes; its result is then taken rather than reported as a time-out.
  while (state_ == FetchState::kRunning) {
    if (timeoutMs == INFINITE) {
      changed_.Wait(lock);
    } else if (!clock_->WaitUntil(changed_, lock, deadline) && state_ == FetchState::kRunning) {
      *result = ZelAcceptResult{0, 0};
      *taken = false;
      return Status::Ok();
    }
  }
  *taken = true;
  // The previous batch is released only here, after the wait, so a timed-out Accept leaves it
  // readable. A failed fetch or an abort still leaves the packet empty.
  RecycleLocked(std::move(current_));
  switch (state_) {
    case FetchState::kReady: {
      state_ = FetchState::kNone;
      if (!readyStatus_.ok()) {
        RecycleLocked(std::move(ready_));
        *result = ZelAcceptResult{0, 0};
        return readyStatus_;
      }
      current_ = std::move(ready_);
      *result = ZelAcceptResult{current_->status, static_cast<uint32_t>(current_->records.size())};
      return Status::Ok();
    }
    case FetchState::kAborted:
      state_ = FetchState::kNone;
      *result = ZelAcceptResult{kZelAcceptAborted, 0};
      return Status::Ok();
    case FetchState::kNone:
    case FetchState::kRunning:
      break;
  }
  *result = ZelAcceptResult{kZelAcceptEndOfData, 0};
  return Status::Ok();
}

void PacketCore::Abort() {
  MutexLock lock(mutex_);
  // With nothing outstanding this does nothing. The accepted batch stays readable until the next
  // Accept takes an outcome.
  if (state_ != FetchState::kRunning && state_ != FetchState::kReady) return;
  GiveUpLocked();
  state_ = FetchState::kAborted;
  event_.Set();
  changed_.NotifyAll();
}

void PacketCore::Clear() {
  MutexLock lock(mutex_);
  // This leaves the state at kNone, so an Accept woken below returns end of data, not an abort.
  GiveUpLocked();
  RecycleLocked(std::move(current_));
  event_.Reset();
  changed_.NotifyAll();
}

void PacketCore::Abandon(const FetchJob* job) {
  MutexLock lock(mutex_);
  // The null check matters because a null job would equal an empty running_. A job that already
  // completed no longer matches, so its ready batch stays acceptable.
  if (running_.get() != job || job == nullptr) return;
  GiveUpLocked();
  state_ = FetchState::kAborted;
  event_.Set();
  changed_.NotifyAll();
}

// Leaves the state at kNone without signalling; callers set the final state, the event and the
// notification themselves.
void PacketCore::GiveUpLocked() {
  if (running_) {
    running_->Cancel();
    running_.reset();
  }
  RecycleLocked(std::move(ready_));
  readyStatus_ = Status::Ok();
  state_ = FetchState::kNone;
}

void PacketCore::RecycleLocked(std::unique_ptr<Batch> batch) {
  // One spare is enough; a further batch is freed when the parameter goes out of scope.
  if (batch && !spare_) spare_ = std::move(batch);
}

Status PacketCore::RecordLocked(uint32_t recordIndex, uint32_t column, Record** record,
                                Column* tableColumn) {
  const size_t count = current_ ? current_->records.size() : 0;
  // Without an accepted batch the count is 0, so every index fails here before current_ is
  // dereferenced.
  if (recordIndex >= count) {
    return Status::InvalidArgument("record index " + std::to_string(recordIndex) +
                                   " is beyond the " + std::to_string(count) +
                                   " records of the packet");
  }
  if (column >= current_->columns.size()) {
    return Status::InvalidArgument("column " + std::to_string(column) + " is not one of the " +
                                   std::to_string(current_->columns.size()) +
                                   " columns of the packet's records");
  }
  *record = &current_->records[recordIndex];
  *tableColumn = current_->columns[column];
  return Status::Ok();
}

Status PacketCore::ReadInteger(uint32_t recordIndex, uint32_t column, int64_t* value,
                               bool* present) {
  MutexLock lock(mutex_);
  Record* record = nullptr;
  Column tableColumn = Column::kSampleId;
  ZEL_DBI_RETURN_IF_ERROR(RecordLocked(recordIndex, column, &record, &tableColumn));
  if (tableColumn == Column::kSampleData) {
    return Status::InvalidArgument("column " + std::to_string(column) +
                                   " (SampleData) holds data blocks; it is read as a block");
  }
  // Missing values are bits numbered by table column, not by position in the batch: index 3 tests
  // mask 8.
  const auto index = static_cast<size_t>(tableColumn);
  *present = (record->missing & (1u << index)) == 0;
  *value = *present ? record->values[index] : 0;
  return Status::Ok();
}

Status PacketCore::ReadBlob(uint32_t recordIndex, uint32_t column, bool referenced,
                            const SampleReader& reread, ZelBlob* block, bool* present) {
  MutexLock lock(mutex_);
  Record* record = nullptr;
  Column tableColumn = Column::kSampleId;
  ZEL_DBI_RETURN_IF_ERROR(RecordLocked(recordIndex, column, &record, &tableColumn));
  if (tableColumn != Column::kSampleData) {
    return Status::InvalidArgument("column " + std::to_string(column) + " (" +
                                   std::string(InfoOf(tableColumn).name) +
                                   ") holds integers, not data blocks");
  }
  *block = ZelBlob{0, 0, nullptr};
  *present = (record->missing & (1u << static_cast<size_t>(Column::kSampleData))) == 0;
  if (!*present) return Status::Ok();
  // The lock is held during the reread, so the reader must not call back into this packet. If it
  // fails, the record keeps no block and the next read tries again.
  if (!record->blob) {
    // The record's block went to an earlier caller, who may have written into it.
    PooledBytes bytes;
    uint32_t length = 0;
    ZEL_DBI_RETURN_IF_ERROR(
        reread(record->values[static_cast<size_t>(Column::kSampleId)], &bytes, &length));
    record->blob = std::move(bytes);
    record->blobLength = length;
  }
  block->length = record->blobLength;
  // Adopting moves the block out of the record, which makes the next read of it fetch the bytes
  // again.
  block->data = referenced
                    ? BlockRegistry::Instance().Adopt(std::move(record->blob), BlockOwner::kClient)
                    : record->blob.get();
  return Status::Ok();
}

Status PacketCore::Position(uint32_t recordIndex, RowPosition* position) {
  MutexLock lock(mutex_);
  const size_t count = current_ ? current_->records.size() : 0;
  if (count == 0) return Status::WrongState("the packet holds no records to take a bookmark of");
  // The empty case has already returned, so count - 1 cannot wrap; with 5 records the bookmark
  // becomes index 4.
  if (recordIndex == kZelBatchBookmark) recordIndex = static_cast<uint32_t>(count - 1);
  if (recordIndex >= count) {
    return Status::InvalidArgument("record index " + std::to_string(recordIndex) +
                                   " is beyond the " + std::to_string(count) +
                                   " records of the packet");
  }
  *position = current_->PositionOf(recordIndex);
  return Status::Ok();
}

}  // namespace Zel::DBI
