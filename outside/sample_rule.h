// The one rule that says whether bytes hold a sample (SampleHeader, PictureInfo, payload), used
// by the store when a sample is written, by the component when a stored block is read or a
// picture is handed to the pipeline, and by the media tools when a packed sample is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "outside/sample_records.h"

// What is wrong with a sample, checked in this order; kNone when nothing is.
enum class SampleFault : uint8_t {
  kNone = 0,
  kShorterThanItsRecords,  // fewer bytes than the SampleHeader and PictureInfo (64)
  kUnknownHeaderKind,      // headerKind neither 0 nor 1
  kHeaderBelowItsKind,     // headerLength below the kind's minimum (64 for kind 0, 56 for 1)
  kHeaderPastTheSample,    // headerLength greater than sampleLength
  kSamplePastTheBytes,     // sampleLength greater than the bytes at hand
  kBytesPastTheSample,     // bytes after the sample where the bytes were to be the sample
};

// How the bytes at hand relate to the sample they hold.
enum class SampleExtent : uint8_t {
  kExactly,  // the bytes are the sample: one given to be stored, packed, or handed to a decoder
  kAtLeast,  // a stored block: the sample may end before the block does
};

// The header fields that the rule reads, and its verdict.
struct SampleShape {
  SampleFault fault = SampleFault::kNone;
  uint8_t headerKind = 0;
  uint16_t headerLength = 0;         // offset of the payload
  uint32_t sampleLength = 0;         // header plus payload
  uint16_t minimumHeaderLength = 0;  // of the header kind; 0 for an unknown kind
};

// The minimum header length of a header kind, 0 for a kind that does not exist.
constexpr uint16_t MinimumSampleHeaderLength(uint8_t headerKind) noexcept {
  return headerKind == 0   ? kSampleHeaderKind0MinLength
         : headerKind == 1 ? kSampleHeaderKind1MinLength
                           : 0;
}

// Applies the rule to header fields already read, for `available` bytes at hand (a FrameRef's
// header length plus payload length, say).
constexpr SampleShape CheckSampleFields(uint8_t headerKind, uint16_t headerLength,
                                        uint32_t sampleLength, uint64_t available,
                                        SampleExtent extent) noexcept {
  SampleShape shape;
  shape.headerKind = headerKind;
  shape.headerLength = headerLength;
  shape.sampleLength = sampleLength;
  shape.minimumHeaderLength = MinimumSampleHeaderLength(headerKind);
  if (available < kSampleHeaderSize + kPictureInfoSize) {
    shape.fault = SampleFault::kShorterThanItsRecords;
  } else if (shape.minimumHeaderLength == 0) {
    shape.fault = SampleFault::kUnknownHeaderKind;
  } else if (headerLength < shape.minimumHeaderLength) {
    shape.fault = SampleFault::kHeaderBelowItsKind;
  } else if (headerLength > sampleLength) {
    shape.fault = SampleFault::kHeaderPastTheSample;
  } else if (sampleLength > available) {
    shape.fault = SampleFault::kSamplePastTheBytes;
  } else if (extent == SampleExtent::kExactly && sampleLength < available) {
    shape.fault = SampleFault::kBytesPastTheSample;
  }
  return shape;
}

// Reads the header fields from `size` bytes at `bytes` (little-endian, read byte by byte, so
// any alignment does) and applies the rule. Reads nothing past `size`.
constexpr SampleShape CheckSampleBytes(const uint8_t* bytes, std::size_t size,
                                       SampleExtent extent) noexcept {
  if (bytes == nullptr || size < kSampleHeaderSize + kPictureInfoSize) {
    return CheckSampleFields(0, 0, 0, bytes == nullptr ? 0 : size, extent);
  }
  const uint8_t kind = bytes[offsetof(SampleHeader, headerKind)];
  const auto headerLength =
      static_cast<uint16_t>(bytes[offsetof(SampleHeader, headerLength)] |
                            (bytes[offsetof(SampleHeader, headerLength) + 1] << 8));
  uint32_t sampleLength = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    sampleLength |= uint32_t{bytes[offsetof(SampleHeader, sampleLength) + i]} << (8 * i);
  }
  return CheckSampleFields(kind, headerLength, sampleLength, size, extent);
}
