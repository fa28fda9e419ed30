// The checks a picture passes before the pipeline touches it.
#include "pipeline/sample_check.h"

#include <cstdint>
#include <cstdio>

#include "outside/sample_rule.h"

namespace Zel {

// Decides whether a sample's records agree with the lengths given beside them, and writes the
// cause of a refusal into the caller's buffer. Missing records are refused first, because the
// later checks read the header; then come the length rules of CheckSampleFields, and last a
// payload length without a payload. On success the buffer is left untouched, so it means something
// only after false.
bool SampleIsConsistent(const FrameRef& frame, char* reason, std::size_t reasonSize) noexcept {
  if (frame.header == nullptr || frame.picture == nullptr) {
    std::snprintf(reason, reasonSize, "the sample has no header or no picture description");
    return false;
  }
  const SampleHeader& header = *frame.header;
  // The FrameRef describes the sample as its header's bytes and the payload.
  const uint64_t described = uint64_t{header.headerLength} + frame.payloadLength;
  // The lengths have to match exactly: a 40-byte header and 1000 payload bytes describe 1040,
  // which sampleLength must equal.
  const SampleShape shape =
      CheckSampleFields(header.headerKind, header.headerLength, header.sampleLength, described,
                        SampleExtent::kExactly);
  switch (shape.fault) {
    case SampleFault::kNone:
      break;
    case SampleFault::kShorterThanItsRecords:
      std::snprintf(reason, reasonSize,
                    "the sample's %llu bytes are fewer than its header and picture description",
                    static_cast<unsigned long long>(described));
      return false;
    case SampleFault::kUnknownHeaderKind:
      std::snprintf(reason, reasonSize, "unknown header kind %u", unsigned{header.headerKind});
      return false;
    case SampleFault::kHeaderBelowItsKind:
      std::snprintf(reason, reasonSize, "header of kind %u is %u bytes, at least %u needed",
                    unsigned{header.headerKind}, unsigned{header.headerLength},
                    unsigned{shape.minimumHeaderLength});
      return false;
    // These three share one message, since in each the stated lengths disagree.
    case SampleFault::kHeaderPastTheSample:
    case SampleFault::kSamplePastTheBytes:
    case SampleFault::kBytesPastTheSample:
      std::snprintf(reason, reasonSize,
                    "sample length %u is not the header's %u bytes plus the payload's %u",
                    header.sampleLength, unsigned{header.headerLength}, frame.payloadLength);
      return false;
  }
  // A null payload of length 0 passes this check.
  if (frame.payload == nullptr && frame.payloadLength != 0) {
    std::snprintf(reason, reasonSize, "%u payload bytes without a payload", frame.payloadLength);
    return false;
  }
  return true;
}

}  // namespace Zel
