// The lock types of the tree's own shared state, with clang's thread-safety annotations: a
// mutex and a recursive mutex, their scoped locks, and a condition variable that waits on a
// MutexLock. Header-only: nothing of it crosses a library boundary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace Zel::Platform {

class ZEL_CAPABILITY("mutex") Mutex {
 public:
  void Lock() ZEL_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZEL_RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// A mutex its holder may take again: for objects whose callbacks may call back into them.
class ZEL_CAPABILITY("mutex") RecursiveMutex {
 public:
  void Lock() ZEL_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZEL_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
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

// Holds a RecursiveMutex for its lifetime.
class ZEL_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ZEL_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~RecursiveMutexLock() ZEL_RELEASE() { mutex_.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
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

}  // namespace Zel::Platform
