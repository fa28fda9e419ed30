// A std::mutex with clang thread-safety annotations, and its scoped lock, for the media library.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace Zel::Media {

class ZEL_CAPABILITY("mutex") Mutex {
 public:
  void Lock() ZEL_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZEL_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class ZEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZEL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() ZEL_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace Zel::Media
