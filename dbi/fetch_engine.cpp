// The fetch workers, the parking of fetches that wait for new rows, and the batch filler.
#include "dbi/fetch_engine.h"

#include <algorithm>

#include "dbi/civil_time.h"
#include "dbi/packet_core.h"

namespace Zel::DBI {

FetchEngine::FetchEngine(StoreBackend& backend, size_t workers) : backend_(backend) {
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

FetchEngine::~FetchEngine() {
  std::vector<std::shared_ptr<FetchJob>> pending;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    pending.assign(queue_.begin(), queue_.end());
    pending.insert(pending.end(), parked_.begin(), parked_.end());
    queue_.clear();
    parked_.clear();
  }
  wake_.NotifyAll();
  for (std::thread& worker : workers_) worker.join();
  for (const std::shared_ptr<FetchJob>& job : pending) {
    job->packet().Complete(*job, Status::WrongState("the store was closed before the fetch ran"));
  }
}

void FetchEngine::Submit(std::shared_ptr<FetchJob> job) {
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.NotifyOne();
}

void FetchEngine::NotifyNewData() {
  {
    MutexLock lock(mutex_);
    ++dataSequence_;
    if (parked_.empty()) return;
    for (std::shared_ptr<FetchJob>& job : parked_) queue_.push_back(std::move(job));
    parked_.clear();
  }
  wake_.NotifyAll();
}

void FetchEngine::MoveExpiredLocked(std::chrono::steady_clock::time_point now) {
  auto expired = std::stable_partition(parked_.begin(), parked_.end(),
                                       [now](const auto& job) { return job->deadline > now; });
  for (auto it = expired; it != parked_.end(); ++it) {
    (*it)->finalAttempt = true;
    queue_.push_back(std::move(*it));
  }
  parked_.erase(expired, parked_.end());
}

void FetchEngine::Work() {
  std::unique_ptr<ReadSession> session;
  while (true) {
    std::shared_ptr<FetchJob> job;
    uint64_t sequence = 0;
    {
      MutexLock lock(mutex_);
      while (true) {
        if (stopping_) return;
        MoveExpiredLocked(std::chrono::steady_clock::now());
        if (!queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
          sequence = dataSequence_;
          break;
        }
        if (parked_.empty()) {
          wake_.Wait(lock);
        } else {
          auto earliest = std::min_element(parked_.begin(), parked_.end(), [](const auto& a,
                                                                              const auto& b) {
            return a->deadline < b->deadline;
          });
          wake_.WaitUntil(lock, (*earliest)->deadline);
        }
      }
    }
    if (job->cancelled()) {
      job->packet().Complete(*job, Status::Ok());  // hands its batch storage back
      continue;
    }
    if (!session) {
      const Status opened = backend_.OpenReadSession(&session);
      if (!opened.ok()) {
        session.reset();
        job->packet().Complete(*job, opened);
        continue;
      }
    }
    // A connection that failed is not trusted again: the next fetch opens a new one.
    if (!Run(job, *session, sequence)) session.reset();
  }
}

bool FetchEngine::Run(const std::shared_ptr<FetchJob>& job, ReadSession& session,
                      uint64_t sequence) {
  const FetchPlan& plan = job->plan();
  Batch& batch = *job->batch;
  bool exhausted = true;
  const Status filled = FillBatch(session, *job, &batch, &exhausted);
  if (!filled.ok()) {
    job->packet().Complete(*job, filled);
    return filled.code() != StatusCode::kStoreFailure;
  }
  if (job->cancelled()) {
    job->packet().Complete(*job, Status::Ok());
    return true;
  }
  if (batch.records.empty() && plan.minTransferTimeoutMs > 0 && !job->finalAttempt) {
    const auto now = std::chrono::steady_clock::now();
    if (!job->waiting) {
      job->waiting = true;
      job->deadline = now + std::chrono::milliseconds(plan.minTransferTimeoutMs);
    }
    int64_t newest = 0;
    if (now < job->deadline && session.NewestSampleId(&newest).ok() &&
        NewRowsCouldMatch(plan, newest, StoreTimeNow())) {
      Park(job, sequence);
      return true;
    }
  }
  batch.status = BatchStatus(plan.kind, batch.records.size(), exhausted);
  job->packet().Complete(*job, Status::Ok());
  return true;
}

void FetchEngine::Park(const std::shared_ptr<FetchJob>& job, uint64_t sequence) {
  {
    MutexLock lock(mutex_);
    // Rows that arrived while the select ran would not wake a parked job: run it again now.
    if (sequence != dataSequence_) {
      queue_.push_back(job);
    } else {
      parked_.push_back(job);
    }
  }
  wake_.NotifyAll();
}

Status FillBatch(ReadSession& session, const FetchJob& job, Batch* batch, bool* exhausted) {
  const FetchPlan& plan = job.plan();
  batch->Reset(plan.columns);
  *exhausted = true;
  return session.Select(plan.query, [&](const RowCursor& row) {
    if (job.cancelled()) return false;
    if (batch->records.size() >= plan.wanted ||
        (!batch->records.empty() && batch->blobs.size() >= kBatchByteBudget)) {
      *exhausted = false;
      return false;
    }
    Record& record = batch->records.emplace_back();
    for (size_t c = 0; c < kIntegerColumnCount; ++c) {
      record.values[c] = row.Integer(c);
      if (row.IsNull(c)) record.missing |= static_cast<uint8_t>(1u << c);
    }
    if (plan.withBlob) {
      if (row.IsNull(static_cast<size_t>(Column::kSampleData))) {
        record.missing |= static_cast<uint8_t>(1u << static_cast<size_t>(Column::kSampleData));
      } else {
        const std::span<const uint8_t> blob = row.Blob();
        record.blobOffset = batch->blobs.Append(blob);
        record.blobLength = static_cast<uint32_t>(blob.size());
      }
    }
    return true;
  });
}

}  // namespace Zel::DBI
