// One sample in the recorded layout (SampleHeader, PictureInfo, payload), built and checked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/status.h"
#include "outside/sample_records.h"

namespace Zel::Media {

// Offset from 1601-01-01 to 1970-01-01 in milliseconds: sample times count from 1601.
inline constexpr uint64_t kMillisecondsFrom1601To1970 = 11644473600000ULL;
// The low 48 bits of a sample time hold the milliseconds.
inline constexpr uint64_t kTimeStampMask = 0xFFFFFFFFFFFFULL;

// What a packer knows about one compressed picture.
struct SampleDescription {
  uint8_t codecType = 0;   // 6 JPEG, 8 H.265, 9 H.264, 3 MPEG-4 Part 2
  uint64_t timeStamp = 0;  // UTC milliseconds since 1601
  uint16_t width = 0;
  uint16_t height = 0;
  bool keyFrame = false;  // decodes alone
};

// A sample's bytes: a kind-0 header of 64 bytes (SampleHeader, PictureInfo) and the payload.
// The bytes stay at one address while the Sample lives, so FrameRefs made by Ref stay valid.
class Sample {
 public:
  static constexpr uint16_t kHeaderLength = 64;

  Sample() = default;
  static Sample Build(const SampleDescription& description, std::span<const uint8_t> payload);
  // Checks the header rules (kind 0 with >= 64 header bytes or kind 1 with >= 56, lengths that
  // agree with the bytes) and takes a copy.
  static Status Parse(std::span<const uint8_t> bytes, Sample* sample);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::span<const uint8_t> payload() const;
  SampleHeader header() const;
  PictureInfo picture() const;
  uint8_t codecType() const { return header().codecType; }
  uint64_t timeStamp() const { return picture().timeStamp & kTimeStampMask; }
  bool keyFrame() const { return picture().differentialType == 0; }
  bool empty() const { return bytes_.empty(); }

  // A reference into this sample for the decoder; valid while the sample lives unchanged.
  FrameRef Ref();

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace Zel::Media
