// Holds a platform mutex handle for the lifetime of the object.
#pragma once

#include "platform/sync.h"

namespace Zel {

// Takes the mutex on construction (waiting without time-out) and gives it back on
// destruction; owned() is false when the wait failed, and then nothing is given back.
class MutexLock {
 public:
  explicit MutexLock(HANDLE mutex) noexcept
      : mutex_(mutex), owned_(WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() {
    if (owned_) ReleaseMutex(mutex_);
  }
  bool owned() const noexcept { return owned_; }

 private:
  HANDLE mutex_;
  bool owned_;
};

}  // namespace Zel
