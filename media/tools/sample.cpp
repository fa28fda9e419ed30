// Builds and checks samples in the recorded layout.
#include "media/tools/sample.h"

#include <bit>
#include <cstring>

#include "outside/sample_rule.h"

namespace Zel::Media {

namespace {

// The layout is little-endian; these hosts are, so the records are copied as they are.
static_assert(std::endian::native == std::endian::little);

}  // namespace

// Lays out one zeroed buffer: the header at 0, the picture record right behind it, the payload at
// 64. Record fields that are not set here stay zero. sampleLength counts the records too, so a
// payload of 1000 bytes gives 1064.
Sample Sample::Build(const SampleDescription& description, std::span<const uint8_t> payload) {
  Sample sample;
  sample.bytes_.assign(kHeaderLength + payload.size(), 0);
  SampleHeader header{};
  header.headerKind = 0;
  header.codecType = description.codecType;
  header.headerLength = kHeaderLength;
  header.sampleLength = static_cast<uint32_t>(kHeaderLength + payload.size());
  PictureInfo picture{};
  // Bits above the low 48 are dropped, as timeStamp() does on reading.
  picture.timeStamp = description.timeStamp & kTimeStampMask;
  picture.width = description.width;
  picture.height = description.height;
  // keyFrame() tests this field for zero, so 0 has to mean a key frame.
  picture.differentialType = description.keyFrame ? 0 : 1;
  std::memcpy(sample.bytes_.data(), &header, sizeof(header));
  std::memcpy(sample.bytes_.data() + kSampleHeaderSize, &picture, sizeof(picture));
  // An empty span may have a null data pointer, which memcpy must not get even for zero bytes.
  if (!payload.empty()) {
    std::memcpy(sample.bytes_.data() + kHeaderLength, payload.data(), payload.size());
  }
  return sample;
}

Status Sample::Parse(std::span<const uint8_t> bytes, Sample* sample) {
  // kExactly makes the span one whole sample: bytes missing and bytes left over are both refused.
  // On a failure *sample keeps what it held.
  switch (CheckSampleBytes(bytes.data(), bytes.size(), SampleExtent::kExactly).fault) {
    case SampleFault::kNone:
      break;
    case SampleFault::kShorterThanItsRecords:
      return Status::InvalidArgument("sample shorter than its header");
    case SampleFault::kUnknownHeaderKind:
      return Status::InvalidArgument("unknown header kind");
    case SampleFault::kHeaderBelowItsKind:
      return Status::InvalidArgument("header too short");
    case SampleFault::kHeaderPastTheSample:
      return Status::InvalidArgument("header longer than the sample");
    case SampleFault::kSamplePastTheBytes:
    case SampleFault::kBytesPastTheSample:
      return Status::InvalidArgument("sample length does not match its bytes");
  }
  sample->bytes_.assign(bytes.begin(), bytes.end());
  return Status::Ok();
}

std::span<const uint8_t> Sample::payload() const {
  if (bytes_.empty()) return {};
  // Taken from the sample's own header, not kHeaderLength, because Parse also accepts headers of
  // other lengths. The offset cannot pass the end: Build writes 64 and Parse refuses a header
  // longer than the sample.
  const uint16_t offset = header().headerLength;
  return std::span<const uint8_t>(bytes_).subspan(offset);
}

SampleHeader Sample::header() const {
  SampleHeader header{};
  if (bytes_.size() >= sizeof(header)) std::memcpy(&header, bytes_.data(), sizeof(header));
  return header;
}

// Too few bytes give an all-zero record, which keyFrame() reads as a key frame; test empty() first
// where that matters.
PictureInfo Sample::picture() const {
  PictureInfo picture{};
  if (bytes_.size() >= kSampleHeaderSize + sizeof(picture)) {
    std::memcpy(&picture, bytes_.data() + kSampleHeaderSize, sizeof(picture));
  }
  return picture;
}

// Copies nothing: the pointers lead into bytes_, so a write through header or picture changes this
// sample. A sample too short for both records gives an empty reference.
FrameRef Sample::Ref() {
  FrameRef frame{};
  if (bytes_.size() < kSampleHeaderSize + kPictureInfoSize) return frame;
  const std::span<const uint8_t> data = payload();
  frame.payloadLength = static_cast<uint32_t>(data.size());
  frame.payload = data.data();
  // The vector's storage comes from operator new, aligned for both records.
  frame.header = reinterpret_cast<SampleHeader*>(bytes_.data());
  frame.picture = reinterpret_cast<PictureInfo*>(bytes_.data() + kSampleHeaderSize);
  return frame;
}

}  // namespace Zel::Media
