// The process-wide exception history: its lock, its bounded list and its marker word.
#include "foundation/exception_history.h"

#include <atomic>
#include <deque>
#include <utility>

#include "foundation/orlib_exception.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace Orlib {
namespace {

constexpr DWORD kHistoryLockSpinCount = 1000;

// Zero from the start of the process (constant initialization), so constructors that run
// before the history is set up see it as absent whatever the order of static initialization.
constinit std::atomic<uint32_t> historyMarker{0};

// Owns the lock and the list; one instance lives from static initialization to unload.
class HistoryStore {
 public:
  HistoryStore() {
    InitializeCriticalSectionAndSpinCount(&lock_, kHistoryLockSpinCount);
    historyMarker.exchange(kHistoryMarkerActive);
  }
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;
  ~HistoryStore() ZEL_NO_THREAD_SAFETY_ANALYSIS {
    // Constructors that still run see the marker at 0 and no longer touch the list.
    historyMarker.exchange(0);
    entries_.clear();
    DeleteCriticalSection(&lock_);
  }

  void Append(ExceptionHistoryEntry entry) {
    Zel::Platform::CriticalSectionLock guard(&lock_);
    entries_.push_back(std::move(entry));
    while (entries_.size() > kExceptionHistoryCapacity) entries_.pop_front();
  }

  std::vector<ExceptionHistoryEntry> Copy() {
    Zel::Platform::CriticalSectionLock guard(&lock_);
    return {entries_.begin(), entries_.end()};
  }

 private:
  CRITICAL_SECTION lock_;
  std::deque<ExceptionHistoryEntry> entries_ ZEL_GUARDED_BY(lock_);  // oldest first
};

HistoryStore historyStore;

bool HistoryActive() {
  return historyMarker.load(std::memory_order_acquire) == kHistoryMarkerActive;
}

}  // namespace

void ExceptionHistory::RecordIfActive(const OrlibException& exception) {
  if (!HistoryActive()) return;
  // The entry is built before the lock is taken so that the lock covers only the list.
  ExceptionHistoryEntry entry{exception.ClassName(), exception.ErrorClass,  exception.ErrorCode,
                              exception.Message,     exception.Description, exception.Detail};
  historyStore.Append(std::move(entry));
}

std::vector<ExceptionHistoryEntry> ExceptionHistory::Entries() {
  if (!HistoryActive()) return {};
  return historyStore.Copy();
}

uint32_t ExceptionHistory::Marker() { return historyMarker.load(std::memory_order_acquire); }

}  // namespace Orlib
