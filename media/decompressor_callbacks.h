// The decompressor callbacks registered on a decoder handle, each with its identifier.
#pragma once

#include <cstdint>
#include <vector>

#include "media/annotated_mutex.h"
#include "outside/zel_media.h"

namespace Zel::Media {

// Holds one reference on each registered object. Register and Deregister may come from any
// thread, also from inside a callback; Notify runs on the decoding thread.
class DecompressorCallbacks {
 public:
  DecompressorCallbacks() = default;
  ~DecompressorCallbacks();
  DecompressorCallbacks(const DecompressorCallbacks&) = delete;
  DecompressorCallbacks& operator=(const DecompressorCallbacks&) = delete;

  void Register(uint32_t identifier, IZelDecompressorCallback* callback);
  // Removes one registration of callback; false when it was not registered.
  bool Deregister(IZelDecompressorCallback* callback);
  bool empty();
  // Calls each registered object with picture, its identifier filled in.
  void Notify(const ZelDecodedPicture& picture);

 private:
  struct Entry {
    uint32_t identifier;
    IZelDecompressorCallback* callback;  // one reference held
  };
  Mutex mutex_;
  std::vector<Entry> entries_ ZEL_GUARDED_BY(mutex_);
};

}  // namespace Zel::Media
