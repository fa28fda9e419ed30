// Sample validation through typed little-endian accessors at the record offsets.
#include "dbi/sample_check.h"

#include <string>

#include "dbi/civil_time.h"
#include "outside/sample_records.h"
#include "outside/sample_rule.h"

namespace Zel::DBI {
namespace {

uint64_t ReadLittleEndian(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  return value;
}

}  // namespace

Status CheckSample(std::span<const uint8_t> sample, SampleFacts* facts) {
  const size_t length = sample.size();
  // A sample to be stored is exactly the bytes given.
  const SampleShape shape = CheckSampleBytes(sample.data(), length, SampleExtent::kExactly);
  switch (shape.fault) {
    case SampleFault::kNone:
      break;
    case SampleFault::kShorterThanItsRecords:
      return Status::Refused(
          "sample of " + std::to_string(length) +
          " bytes is shorter than its header and picture description (64 bytes)");
    case SampleFault::kUnknownHeaderKind:
      return Status::Refused("sample header kind " + std::to_string(shape.headerKind) +
                             " is neither 0 nor 1");
    case SampleFault::kHeaderBelowItsKind:
      return Status::Refused("sample header length " + std::to_string(shape.headerLength) +
                             " is below the " + std::to_string(shape.minimumHeaderLength) +
                             " bytes of header kind " + std::to_string(shape.headerKind));
    case SampleFault::kHeaderPastTheSample:
      return Status::Refused("sample length " + std::to_string(shape.sampleLength) +
                             " is shorter than its header length " +
                             std::to_string(shape.headerLength));
    case SampleFault::kSamplePastTheBytes:
    case SampleFault::kBytesPastTheSample:
      return Status::Refused("sample length field " + std::to_string(shape.sampleLength) +
                             " differs from the " + std::to_string(length) + " bytes given");
  }
  facts->headerLength = shape.headerLength;
  facts->time = ReadLittleEndian(sample, kSampleHeaderSize + offsetof(PictureInfo, timeStamp), 8) &
                kMaxStoreTime;
  facts->differentialType = static_cast<uint8_t>(
      ReadLittleEndian(sample, kSampleHeaderSize + offsetof(PictureInfo, differentialType), 1));
  return Status::Ok();
}

}  // namespace Zel::DBI
