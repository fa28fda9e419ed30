// Internal: a std::mutex with clang thread-safety annotations and its scoped lock, which also
// serves condition variables.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace Zel::Platform::Internal {

class ZEL_CAPABILITY("mutex") Mutex {
 public:
  void Lock() ZEL_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZEL_RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its lifetime; unique() gives the lock to a condition variable's wait.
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

}  // namespace Zel::Platform::Internal
