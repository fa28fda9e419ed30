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

// A mutex its holder may take again: for objects whose callbacks may call back into them.
class ZEL_CAPABILITY("mutex") RecursiveMutex {
 public:
  void Lock() ZEL_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZEL_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

template <typename M>
class ZEL_SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& mutex) ZEL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~BasicMutexLock() ZEL_RELEASE() { mutex_.Unlock(); }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

 private:
  M& mutex_;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

}  // namespace Zel::Media
