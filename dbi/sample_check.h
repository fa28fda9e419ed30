// Checks a whole sample (SampleHeader, PictureInfo, payload) as the component's sample reader
// does, and reads the fields the store keeps in its own columns.
#pragma once

#include <cstdint>
#include <span>

#include "dbi/status.h"

namespace Zel::DBI {

struct SampleFacts {
  uint64_t time = 0;             // the picture time stamp's low 48 bits
  uint8_t differentialType = 0;  // 0: key frame
  uint16_t headerLength = 0;     // offset of the payload
};

// Fails with kRefused, saying which check failed: fewer than 64 bytes (the PictureInfo must lie
// inside), a header kind other than 0 (header of at least 64 bytes) or 1 (at least 56), a
// header longer than the sample, or a sample length field that differs from the bytes given.
Status CheckSample(std::span<const uint8_t> sample, SampleFacts* facts);

}  // namespace Zel::DBI
