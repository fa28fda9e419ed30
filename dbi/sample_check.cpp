// Sample validation through typed little-endian accessors at the record offsets.
#include "dbi/sample_check.h"

#include <string>

#include "dbi/civil_time.h"
#include "outside/sample_records.h"

namespace Zel::DBI {
namespace {

uint64_t ReadLittleEndian(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  return value;
}

constexpr size_t kPictureInfoEnd = kSampleHeaderSize + kPictureInfoSize;

}  // namespace

Status CheckSample(std::span<const uint8_t> sample, SampleFacts* facts) {
  const size_t length = sample.size();
  if (length < kPictureInfoEnd) {
    return Status::Refused("sample of " + std::to_string(length) +
                           " bytes is shorter than its header and picture description (64 bytes)");
  }
  const auto kind =
      static_cast<uint8_t>(ReadLittleEndian(sample, offsetof(SampleHeader, headerKind), 1));
  const auto headerLength =
      static_cast<uint16_t>(ReadLittleEndian(sample, offsetof(SampleHeader, headerLength), 2));
  const auto sampleLength =
      static_cast<uint32_t>(ReadLittleEndian(sample, offsetof(SampleHeader, sampleLength), 4));
  uint16_t minimum = 0;
  if (kind == 0) {
    minimum = kSampleHeaderKind0MinLength;
  } else if (kind == 1) {
    minimum = kSampleHeaderKind1MinLength;
  } else {
    return Status::Refused("sample header kind " + std::to_string(kind) + " is neither 0 nor 1");
  }
  if (headerLength < minimum) {
    return Status::Refused("sample header length " + std::to_string(headerLength) +
                           " is below the " + std::to_string(minimum) + " bytes of header kind " +
                           std::to_string(kind));
  }
  if (sampleLength < headerLength) {
    return Status::Refused("sample length " + std::to_string(sampleLength) +
                           " is shorter than its header length " + std::to_string(headerLength));
  }
  if (sampleLength != length) {
    return Status::Refused("sample length field " + std::to_string(sampleLength) +
                           " differs from the " + std::to_string(length) + " bytes given");
  }
  facts->headerLength = headerLength;
  facts->time = ReadLittleEndian(sample, kSampleHeaderSize + offsetof(PictureInfo, timeStamp), 8) &
                kMaxStoreTime;
  facts->differentialType = static_cast<uint8_t>(
      ReadLittleEndian(sample, kSampleHeaderSize + offsetof(PictureInfo, differentialType), 1));
  return Status::Ok();
}

}  // namespace Zel::DBI
