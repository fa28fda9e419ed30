// Creation and destruction of an owned live stream handle.
#include "live/live_stream_owner.h"

#include "foundation/orlib_exception.h"

namespace Zel {

LiveStreamOwner LiveStreamOwner::Create(uint64_t server) {
  uint64_t handle = 0;
  Orlib::CheckDBIResult(ZelServer_CreateLiveStream(server, &handle));
  return LiveStreamOwner(handle);
}

void LiveStreamOwner::Destroy() noexcept {
  if (handle_ != 0) ZelLiveStream_Destroy(std::exchange(handle_, 0));
}

}  // namespace Zel
