// The checks a picture passes before the pipeline touches it.
#include "pipeline/sample_check.h"

#include <cstdint>
#include <cstdio>

namespace Zel {

// The order matters: the pointers are checked before they are followed, and the kind before the
// length that depends on it. The first failure ends the check, and reason is left untouched on
// success.
bool SampleIsConsistent(const FrameRef& frame, char* reason, std::size_t reasonSize) noexcept {
  if (frame.header == nullptr || frame.picture == nullptr) {
    std::snprintf(reason, reasonSize, "the sample has no header or no picture description");
    return false;
  }
  const SampleHeader& header = *frame.header;
  // Zero stands for an unknown kind.
  const uint16_t minimum = header.headerKind == 0   ? kSampleHeaderKind0MinLength
                           : header.headerKind == 1 ? kSampleHeaderKind1MinLength
                                                    : 0;
  if (minimum == 0) {
    std::snprintf(reason, reasonSize, "unknown header kind %u", unsigned{header.headerKind});
    return false;
  }
  if (header.headerLength < minimum) {
    std::snprintf(reason, reasonSize, "header of kind %u is %u bytes, at least %u needed",
                  unsigned{header.headerKind}, unsigned{header.headerLength}, unsigned{minimum});
    return false;
  }
  // Added in 64 bits so that the sum cannot wrap: a header of 32 bytes and a payload of 4294967280
  // would give 16 in 32 bits and match a sample length of 16.
  if (uint64_t{header.headerLength} + frame.payloadLength != header.sampleLength) {
    std::snprintf(reason, reasonSize,
                  "sample length %u is not the header's %u bytes plus the payload's %u",
                  header.sampleLength, unsigned{header.headerLength}, frame.payloadLength);
    return false;
  }
  // A null payload is accepted when its length is 0.
  if (frame.payload == nullptr && frame.payloadLength != 0) {
    std::snprintf(reason, reasonSize, "%u payload bytes without a payload", frame.payloadLength);
    return false;
  }
  return true;
}

}  // namespace Zel
