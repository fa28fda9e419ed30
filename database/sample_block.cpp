// Giving back a referenced SampleData block, and filling its frame reference.
#include "database/sample_block.h"

#include "outside/zel_dbi.h"
#include "platform/debug_output.h"

namespace Zel {

// Fills a frame reference with pointers into a block whose lengths the caller has already checked,
// and later gives that block's reference back.
void SampleBlock::Accept(uint16_t headerLength, uint32_t payloadLength) noexcept {
  uint8_t* const block = reinterpret_cast<uint8_t*>(frame_.header);
  frame_.picture = reinterpret_cast<PictureInfo*>(block + kSampleHeaderSize);
  frame_.payload = block + headerLength;
  frame_.payloadLength = payloadLength;
  valid_ = true;
}

void SampleBlock::Release() noexcept {
  if (frame_.header == nullptr) return;
  // Emptied before the library call, so a repeated Release or the destructor finds a null header
  // and returns.
  const void* const block = std::exchange(frame_, FrameRef{}).header;
  valid_ = false;
  if (ZelDBI_ReleaseReference(block) == 0) {
    OutputDebugStringA("ZelMediaStreamer: a sample data block could not be given back\n");
  }
}

}  // namespace Zel
