// Tests of the sample layout: building, checking and referencing samples.
#include "media/tools/sample.h"

#include <cstring>

#include <gtest/gtest.h>

namespace Zel::Media {
namespace {

// Checks the byte layout of a sample without any codec; the payloads are arbitrary bytes. The
// first test builds a sample and looks for the header at byte 0, the picture description at 24 and
// the payload at 64, then checks that Ref points at the same places. The second takes a
// well-formed sample, changes a few bytes or cuts it short, and checks whether Parse accepts the
// result.
TEST(SampleTest, BuildsTheRecordedLayout) {
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  SampleDescription description;
  description.codecType = 9;
  description.timeStamp = 0xABCD000012345678ULL;  // only the low 48 bits are a time
  description.width = 1920;
  description.height = 1080;
  description.keyFrame = false;
  Sample sample = Sample::Build(description, payload);
  const std::vector<uint8_t>& bytes = sample.bytes();
  ASSERT_EQ(bytes.size(), 64U + payload.size());
  EXPECT_EQ(bytes[8], 0);    // header kind
  EXPECT_EQ(bytes[9], 9);    // codec type
  EXPECT_EQ(bytes[10], 64);  // header length, little-endian
  EXPECT_EQ(bytes[11], 0);
  uint32_t sampleLength = 0;
  // Copying avoids a misaligned read; the comparison expects a little-endian host.
  std::memcpy(&sampleLength, bytes.data() + 12, 4);
  EXPECT_EQ(sampleLength, bytes.size());
  uint64_t time = 0;
  std::memcpy(&time, bytes.data() + 24, 8);
  EXPECT_EQ(time, 0x000012345678ULL);
  // 1920 is 0x0780, so the low byte 0x80 comes first and 0x07 follows.
  EXPECT_EQ(bytes[24 + 16], 1920 & 0xFF);
  EXPECT_EQ(bytes[24 + 17], 1920 >> 8);
  EXPECT_EQ(bytes[24 + 18], 1080 & 0xFF);
  EXPECT_EQ(bytes[24 + 33], 1);  // differential
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 64, bytes.end()), payload);
  EXPECT_FALSE(sample.keyFrame());
  EXPECT_EQ(sample.timeStamp(), 0x000012345678ULL);

  const FrameRef frame = sample.Ref();
  EXPECT_EQ(frame.payloadLength, payload.size());
  // The reference points into the sample's own bytes and copies nothing, so it must not outlive
  // the sample.
  EXPECT_EQ(frame.payload, bytes.data() + 64);
  EXPECT_EQ(static_cast<const void*>(frame.header), bytes.data());
  EXPECT_EQ(static_cast<const void*>(frame.picture), bytes.data() + 24);
  EXPECT_EQ(frame.header->codecType, 9);
  EXPECT_EQ(frame.picture->width, 1920);
}

TEST(SampleTest, ParseChecksTheHeaderRules) {
  SampleDescription description;
  description.codecType = 6;
  description.keyFrame = true;
  const std::vector<uint8_t> payload(10, 7);
  // 64 header bytes and 10 payload bytes make 74, the length that the cases below contradict.
  const std::vector<uint8_t> good = Sample::Build(description, payload).bytes();
  struct Case {
    const char* name;
    size_t offset;  // byte to change, or SIZE_MAX to cut the sample
    uint8_t value;
    size_t cutTo;
    bool accepted;
  };
  const Case cases[] = {
      {"as built", SIZE_MAX, 0, good.size(), true},
      {"shorter than the header", SIZE_MAX, 0, 40, false},
      {"unknown header kind", 8, 2, good.size(), false},
      {"kind 0 with a 56-byte header", 10, 56, good.size(), false},
      {"kind 1 with a 56-byte header", 8, 1, good.size(), true},
      {"header longer than the sample", 10, 200, good.size(), false},
      {"sample length disagrees", 12, 3, good.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (c.offset != SIZE_MAX) bytes[c.offset] = c.value;
    // This case needs two bytes changed, the kind and the header length, while a table row holds
    // one.
    if (std::string(c.name) == "kind 1 with a 56-byte header") bytes[10] = 56;
    // Only the 40-byte case gets shorter; its length field still says 74.
    bytes.resize(c.cutTo);
    Sample parsed;
    const Status status = Sample::Parse(bytes, &parsed);
    EXPECT_EQ(status.ok(), c.accepted) << status.message();
    if (c.accepted) {
      EXPECT_EQ(parsed.bytes(), bytes);
      // The payload starts where the header length says: 10 bytes remain after a 64-byte header,
      // 18 after a 56-byte one.
      EXPECT_EQ(parsed.payload().size(), bytes.size() - parsed.header().headerLength);
    }
  }
}

}  // namespace
}  // namespace Zel::Media
