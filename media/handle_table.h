// Maps the uint64_t handles of the C interface to the objects behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "media/annotated_mutex.h"

namespace Zel::Media {

// Handles are never reused, so a stale handle is rejected rather than reaching another object.
// A call holds a shared_ptr for its whole duration, so Remove during a call on another thread
// destroys the object only when that call is done.
template <typename T>
class HandleTable {
 public:
  uint64_t Insert(std::shared_ptr<T> object) {
    MutexLock lock(mutex_);
    const uint64_t handle = nextHandle_++;
    objects_.emplace(handle, std::move(object));
    return handle;
  }

  std::shared_ptr<T> Find(uint64_t handle) {
    MutexLock lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  // Takes the object out of the table; the caller's copy is the last one the table handed out.
  std::shared_ptr<T> Remove(uint64_t handle) {
    MutexLock lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  Mutex mutex_;
  uint64_t nextHandle_ ZEL_GUARDED_BY(mutex_) = 1;
  std::unordered_map<uint64_t, std::shared_ptr<T>> objects_ ZEL_GUARDED_BY(mutex_);
};

}  // namespace Zel::Media
