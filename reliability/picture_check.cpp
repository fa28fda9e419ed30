// The delivered-picture check.
#include "reliability/picture_check.h"

namespace Zel::Reliability {

// Runs its tests from codec to header, payload and picture size and returns at the first that
// fails, so a picture with several faults reports just one.
std::string PictureProblem(const SampleHeader& header, const PictureInfo& picture,
                           uint32_t payloadLength) {
  switch (header.codecType) {
    case 3:  // MPEG-4 Part 2
    case 6:  // JPEG
    case 8:  // H.265
    case 9:  // H.264
      break;
    default:
      return "codec type " + std::to_string(header.codecType);
  }
  // A kind above 1 also gets the kind 1 minimum here, but the next test returns before it is used.
  const uint16_t least =
      header.headerKind == 0 ? kSampleHeaderKind0MinLength : kSampleHeaderKind1MinLength;
  if (header.headerKind > 1) return "header kind " + std::to_string(header.headerKind);
  if (header.headerLength < least) {
    return "header length " + std::to_string(header.headerLength) + " below " +
           std::to_string(least);
  }
  // Added in 64 bits, since a 32-bit sum could wrap for a payload near 4294967295 and match a
  // small sample length.
  if (header.sampleLength != uint64_t{header.headerLength} + payloadLength) {
    return "sample length " + std::to_string(header.sampleLength) + " is not header " +
           std::to_string(header.headerLength) + " plus payload " + std::to_string(payloadLength);
  }
  // A sample length equal to the header length passes the sum above when the payload is 0.
  if (payloadLength == 0) return "empty payload";
  if (picture.width == 0 || picture.height == 0) {
    return "picture size " + std::to_string(picture.width) + "x" + std::to_string(picture.height);
  }
  return std::string();
}

}  // namespace Zel::Reliability
