// The sample rule over every edge: sizes around the 64 bytes of the records, each header kind
// and its minimum, header and sample lengths on both sides of each other and of the bytes at
// hand, for a whole sample and for a stored block; fields read at any alignment.
#include "outside/sample_rule.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr SampleFault kOk = SampleFault::kNone;

// `size` bytes holding a header with these fields (as far as the bytes reach), from byte
// `offset` of the returned buffer on.
std::vector<uint8_t> Bytes(std::size_t size, uint8_t kind, uint16_t headerLength,
                           uint32_t sampleLength, std::size_t offset = 0) {
  std::vector<uint8_t> buffer(offset + size + 1, 0xEE);
  SampleHeader header{};
  header.headerKind = kind;
  header.headerLength = headerLength;
  header.sampleLength = sampleLength;
  std::memcpy(buffer.data() + offset, &header, std::min(size, sizeof(header)));
  return buffer;
}

TEST(SampleRule, TableOfSamples) {
  struct Case {
    const char* name;
    std::size_t size;
    uint8_t kind;
    uint16_t headerLength;
    uint32_t sampleLength;
    SampleFault exactly;  // the bytes are to be the sample
    SampleFault atLeast;  // the bytes are a stored block
  };
  const Case cases[] = {
      {"nothing", 0, 0, 0, 0, SampleFault::kShorterThanItsRecords,
       SampleFault::kShorterThanItsRecords},
      {"the header alone", 24, 0, 64, 24, SampleFault::kShorterThanItsRecords,
       SampleFault::kShorterThanItsRecords},
      {"one byte short of the records", 63, 0, 64, 63, SampleFault::kShorterThanItsRecords,
       SampleFault::kShorterThanItsRecords},
      {"kind 0, empty payload", 64, 0, 64, 64, kOk, kOk},
      {"kind 0, payload", 200, 0, 64, 200, kOk, kOk},
      {"kind 0, header one below 64", 100, 0, 63, 100, SampleFault::kHeaderBelowItsKind,
       SampleFault::kHeaderBelowItsKind},
      {"kind 1, header 56 in 64 bytes", 64, 1, 56, 64, kOk, kOk},
      {"kind 1, header 56 in fewer than 64 bytes", 60, 1, 56, 60,
       SampleFault::kShorterThanItsRecords, SampleFault::kShorterThanItsRecords},
      {"kind 1, header one below 56", 100, 1, 55, 100, SampleFault::kHeaderBelowItsKind,
       SampleFault::kHeaderBelowItsKind},
      {"kind 2", 200, 2, 64, 200, SampleFault::kUnknownHeaderKind, SampleFault::kUnknownHeaderKind},
      {"kind 255", 200, 255, 64, 200, SampleFault::kUnknownHeaderKind,
       SampleFault::kUnknownHeaderKind},
      {"header longer than the sample", 200, 0, 100, 90, SampleFault::kHeaderPastTheSample,
       SampleFault::kHeaderPastTheSample},
      {"header as long as the sample", 100, 0, 100, 100, kOk, kOk},
      {"sample one byte past the bytes", 200, 0, 64, 201, SampleFault::kSamplePastTheBytes,
       SampleFault::kSamplePastTheBytes},
      {"header and sample past the bytes", 200, 0, 300, 300, SampleFault::kSamplePastTheBytes,
       SampleFault::kSamplePastTheBytes},
      {"largest lengths", 200, 0, 0xFFFF, 0xFFFFFFFF, SampleFault::kSamplePastTheBytes,
       SampleFault::kSamplePastTheBytes},
      {"sample one byte short of the bytes", 200, 0, 64, 199, SampleFault::kBytesPastTheSample,
       kOk},
      {"sample of only its header in a longer block", 200, 0, 64, 64,
       SampleFault::kBytesPastTheSample, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t offset : {0, 1, 3}) {
      SCOPED_TRACE(offset);
      const std::vector<uint8_t> buffer =
          Bytes(c.size, c.kind, c.headerLength, c.sampleLength, offset);
      const uint8_t* bytes = buffer.data() + offset;
      const SampleShape exactly = CheckSampleBytes(bytes, c.size, SampleExtent::kExactly);
      const SampleShape atLeast = CheckSampleBytes(bytes, c.size, SampleExtent::kAtLeast);
      EXPECT_EQ(exactly.fault, c.exactly);
      EXPECT_EQ(atLeast.fault, c.atLeast);
      // The fields as read, for the callers' messages and for the payload they take.
      if (c.size >= kSampleHeaderSize + kPictureInfoSize) {
        EXPECT_EQ(exactly.headerKind, c.kind);
        EXPECT_EQ(exactly.headerLength, c.headerLength);
        EXPECT_EQ(exactly.sampleLength, c.sampleLength);
        EXPECT_EQ(exactly.minimumHeaderLength, MinimumSampleHeaderLength(c.kind));
      }
      // The fields alone, as a FrameRef gives them, come to the same verdict.
      EXPECT_EQ(
          CheckSampleFields(c.kind, c.headerLength, c.sampleLength, c.size, SampleExtent::kExactly)
              .fault,
          c.size >= kSampleHeaderSize + kPictureInfoSize ? c.exactly
                                                         : SampleFault::kShorterThanItsRecords);
    }
  }
}

TEST(SampleRule, NoBytesAreShorterThanTheRecords) {
  EXPECT_EQ(CheckSampleBytes(nullptr, 200, SampleExtent::kAtLeast).fault,
            SampleFault::kShorterThanItsRecords);
}

TEST(SampleRule, MinimumHeaderLengthPerKind) {
  static_assert(MinimumSampleHeaderLength(0) == 64);
  static_assert(MinimumSampleHeaderLength(1) == 56);
  static_assert(MinimumSampleHeaderLength(2) == 0);
  static_assert(CheckSampleFields(0, 64, 64, 64, SampleExtent::kExactly).fault == kOk);
}

}  // namespace
