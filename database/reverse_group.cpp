// Giving back the data block of a reverse group entry.
#include "database/reverse_group.h"

#include "outside/zel_dbi.h"
#include "platform/debug_output.h"

namespace Zel {

void ReverseGroupEntry::Release() noexcept {
  if (frame.header == nullptr) return;
  const void* block = frame.header;
  frame = FrameRef{};
  // A failed release is not expected from the library and cannot be passed on from here.
  if (ZelDBI_ReleaseReference(block) == 0) {
    OutputDebugStringA("ZelMediaStreamer: a reverse group block could not be given back\n");
  }
}

}  // namespace Zel
