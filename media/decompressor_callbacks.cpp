// Registration and notification of decompressor callbacks.
#include "media/decompressor_callbacks.h"

#include <algorithm>

namespace Zel::Media {

DecompressorCallbacks::~DecompressorCallbacks() {
  std::vector<Entry> entries;
  {
    MutexLock lock(mutex_);
    entries.swap(entries_);
  }
  for (const Entry& entry : entries) entry.callback->Release();
}

void DecompressorCallbacks::Register(uint32_t identifier, IZelDecompressorCallback* callback) {
  callback->AddRef();
  MutexLock lock(mutex_);
  entries_.push_back({identifier, callback});
}

bool DecompressorCallbacks::Deregister(IZelDecompressorCallback* callback) {
  IZelDecompressorCallback* removed = nullptr;
  {
    MutexLock lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [callback](const Entry& entry) { return entry.callback == callback; });
    if (it == entries_.end()) return false;
    removed = it->callback;
    entries_.erase(it);
  }
  // Released outside the lock: the object's destructor may call back into us.
  removed->Release();
  return true;
}

bool DecompressorCallbacks::empty() {
  MutexLock lock(mutex_);
  return entries_.empty();
}

void DecompressorCallbacks::Notify(const ZelDecodedPicture& picture) {
  // Call a copy of the list, each entry held by its own reference, so that a callback may
  // deregister itself or others while it runs.
  std::vector<Entry> entries;
  {
    MutexLock lock(mutex_);
    entries = entries_;
    for (const Entry& entry : entries) entry.callback->AddRef();
  }
  for (const Entry& entry : entries) {
    ZelDecodedPicture copy = picture;
    copy.identifier = entry.identifier;
    // A client's failure must not skip the others or leak their references.
    try {
      entry.callback->OnDecodedPicture(&copy);
    } catch (...) {
    }
    entry.callback->Release();
  }
}

}  // namespace Zel::Media
