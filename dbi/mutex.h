// A std::mutex with clang thread-safety annotations, its scoped lock, and a condition variable
// that waits on that lock, for the library's own shared state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace Zel::DBI {

class ZEL_CAPABILITY("mutex") Mutex {
 public:
  void Lock() ZEL_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZEL_RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its lifetime.
class ZEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZEL_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() ZEL_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  std::unique_lock<std::mutex>& unique() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable used with a MutexLock. The waits release the lock while they sleep and
// hold it again when they return, which the analysis cannot see; callers keep the MutexLock.
class CondVar {
 public:
  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }
  void Wait(MutexLock& lock) { cv_.wait(lock.unique()); }
  // False when the deadline passed.
  bool WaitUntil(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
    return cv_.wait_until(lock.unique(), deadline) == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace Zel::DBI
