// A whole sample in the recorded layout with a dummy payload, for the store's tests, the test
// programs that record in processes of their own, the fuzz targets and the benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "outside/sample_records.h"

namespace Zel::DBI::Testing {

// SampleHeader kind 0 (headerLength 64, H.264), PictureInfo of `width` x `height` with the time
// stamp and differential type, and `payloadBytes` payload bytes that repeat `fill`.
inline std::vector<uint8_t> MakeSample(uint64_t timeStamp, uint8_t differentialType,
                                       uint32_t payloadBytes = 32, uint8_t fill = 0xA5,
                                       uint16_t width = 320, uint16_t height = 240) {
  std::vector<uint8_t> sample(64 + payloadBytes, fill);
  SampleHeader header{};
  header.word0 = 0x11111111;
  header.headerKind = 0;
  header.codecType = 9;
  header.headerLength = 64;
  header.sampleLength = static_cast<uint32_t>(sample.size());
  PictureInfo picture{};
  picture.timeStamp = timeStamp;
  picture.width = width;
  picture.height = height;
  picture.differentialType = differentialType;
  std::memcpy(sample.data(), &header, sizeof header);
  std::memcpy(sample.data() + sizeof header, &picture, sizeof picture);
  return sample;
}

}  // namespace Zel::DBI::Testing
