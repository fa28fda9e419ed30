// The recorder's sample checks, at the edges of every length rule.
#include "dbi/sample_check.h"

#include <cstring>

#include <gtest/gtest.h>

#include "dbi/test_store.h"
#include "outside/sample_records.h"

namespace Zel::DBI {
namespace {

std::vector<uint8_t> WithHeader(std::vector<uint8_t> sample, uint8_t kind, uint16_t headerLength,
                                uint32_t sampleLength) {
  sample[offsetof(SampleHeader, headerKind)] = kind;
  std::memcpy(&sample[offsetof(SampleHeader, headerLength)], &headerLength, 2);
  std::memcpy(&sample[offsetof(SampleHeader, sampleLength)], &sampleLength, 4);
  return sample;
}

TEST(SampleCheck, AcceptsWellFormedSamplesAndReadsTheirFacts) {
  const std::vector<uint8_t> sample = Testing::MakeSample(0xABCD000012345678ull, 3, 100);
  SampleFacts facts;
  ASSERT_TRUE(CheckSample(sample, &facts).ok());
  EXPECT_EQ(facts.time, 0x000012345678ull);  // the low 48 bits
  EXPECT_EQ(facts.differentialType, 3);
  EXPECT_EQ(facts.headerLength, 64);

  // Header equal to the whole sample: payload of 0 bytes.
  EXPECT_TRUE(CheckSample(WithHeader(Testing::MakeSample(1, 0, 0), 0, 64, 64), &facts).ok());
  // Kind 1 needs only 56 header bytes.
  EXPECT_TRUE(CheckSample(WithHeader(Testing::MakeSample(1, 0, 8), 1, 56, 72), &facts).ok());
}

TEST(SampleCheck, RefusesMalformedSamples) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sample;
    const char* message;
  };
  const std::vector<uint8_t> base = Testing::MakeSample(1, 0, 16);  // 80 bytes
  const Case cases[] = {
      {"shorter than header and picture", std::vector<uint8_t>(base.begin(), base.begin() + 63),
       "63 bytes is shorter"},
      {"header kind 2", WithHeader(base, 2, 64, 80), "header kind 2 is neither 0 nor 1"},
      {"kind 0 header of 63", WithHeader(base, 0, 63, 80), "below the 64 bytes of header kind 0"},
      {"kind 1 header of 55", WithHeader(base, 1, 55, 80), "below the 56 bytes of header kind 1"},
      {"sample shorter than header", WithHeader(base, 0, 72, 70), "shorter than its header"},
      {"length field beyond the bytes", WithHeader(base, 0, 64, 81), "differs from the 80 bytes"},
      {"length field short of the bytes", WithHeader(base, 0, 64, 79), "differs from the 80 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleFacts facts;
    const Status status = CheckSample(c.sample, &facts);
    EXPECT_EQ(status.code(), StatusCode::kRefused);
    EXPECT_NE(status.message().find(c.message), std::string::npos) << status.message();
  }
}

}  // namespace
}  // namespace Zel::DBI
