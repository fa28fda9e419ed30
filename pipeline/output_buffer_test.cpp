// The output buffer: its layout for a size (in 64 bits), its alignment, its growth, and a
// failed allocation that leaves the streamer on the pass-through way.
#include "pipeline/output_buffer.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline_test_support.h"

namespace Zel::Testing {
namespace {

TEST(OutputBuffer, LayoutRoundsAndComputesIn64Bits) {
  struct Case {
    uint32_t width, height;
    OutputLayout expected;
  };
  const Case cases[] = {
      {352, 288, {352, 288, 352, 152'064}},
      {360, 240, {368, 240, 384, 138'240}},
      {640, 360, {640, 368, 640, 353'280}},
      {1, 1, {16, 16, 32, 768}},
      {1920, 1080, {1920, 1088, 1920, 3'133'440}},
      // Beyond 32 bits: 65536 x 65536 x 3 / 2.
      {65535, 65535, {65536, 65536, 65536, 6'442'450'944}},
      {0, 288, {}},
      {352, 0, {}},
      // Rounded sizes that no longer fit the decoder's 32-bit arguments.
      {0xFFFFFFFF, 16, {}},
      {16, 0xFFFFFFF8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const OutputLayout layout = OutputLayoutFor(c.width, c.height);
    EXPECT_EQ(layout.width, c.expected.width);
    EXPECT_EQ(layout.height, c.expected.height);
    EXPECT_EQ(layout.pitch, c.expected.pitch);
    EXPECT_EQ(layout.bytes, c.expected.bytes);
  }
}

// Reads what ConfigureOutputBuffer left, under the locks that guard it.
struct Configured {
  int64_t width, lines, pitch;
  const uint8_t* buffer;
  std::size_t capacity;
  uint32_t renderWidth, renderHeight;
};
Configured ReadConfiguration(ZelMediaStreamer& streamer) {
  Platform::CriticalSectionLock serial(streamer.pipeline.deliverLock);
  Platform::CriticalSectionLock output(streamer.pipeline.outputLock);
  const RenderBuffer& buffer = *streamer.pipeline.renderBuffer;
  return {buffer.width,
          buffer.lines,
          buffer.pitch,
          buffer.buffer.get(),
          buffer.capacity,
          streamer.pipeline.renderWidth,
          streamer.pipeline.renderHeight};
}

TEST(OutputBuffer, IsAlignedAndOnlyEverGrows) {
  TestStreamer streamer;
  streamer->pipeline.ConfigureOutputBuffer(360, 240);
  Configured first = ReadConfiguration(streamer.get());
  EXPECT_EQ(first.width, 368);
  EXPECT_EQ(first.lines, 240);
  EXPECT_EQ(first.pitch, 384);
  EXPECT_EQ(first.renderWidth, 368u);
  EXPECT_EQ(first.renderHeight, 240u);
  EXPECT_EQ(first.capacity, 138'240u);
  ASSERT_NE(first.buffer, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first.buffer) % 32, 0u);

  // Smaller: the allocation stays.
  streamer->pipeline.ConfigureOutputBuffer(176, 144);
  Configured smaller = ReadConfiguration(streamer.get());
  EXPECT_EQ(smaller.buffer, first.buffer);
  EXPECT_EQ(smaller.capacity, first.capacity);
  EXPECT_EQ(smaller.pitch, 192);
  EXPECT_EQ(smaller.lines, 144);

  // Larger: a new allocation, and the last rendered picture is forgotten.
  {
    Platform::CriticalSectionLock serial(streamer->pipeline.deliverLock);
    streamer->pipeline.renderBuffer->sampleId = 99;
  }
  streamer->pipeline.ConfigureOutputBuffer(704, 576);
  Configured larger = ReadConfiguration(streamer.get());
  EXPECT_EQ(larger.capacity, 608'256u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(larger.buffer) % 32, 0u);
  EXPECT_EQ(streamer->pipeline.LastRenderedSampleId(), 0);
}

uint8_t* RefuseAllocation(std::size_t) { return nullptr; }

TEST(OutputBuffer, AFailedAllocationLeavesThePicturesPassingThrough) {
  // JPEG pictures: each decodes alone, whenever the transcoding way starts.
  std::vector<Media::Sample> clip = MakeClip(kCodecJpeg, 352, 288, 3, 1);
  TestStreamer streamer;
  DebugCapture debug;
  CapturingReceiver receiver;
  Testing::ReplaceBufferAllocator(&RefuseAllocation);
  streamer.client().SetOutputSize(176, 144);
  streamer.Deliver(clip[0], receiver);
  streamer.client().SetEncoderFlags(1);
  streamer.Deliver(clip[1], receiver);
  Testing::ReplaceBufferAllocator(nullptr);

  std::vector<DeliveredPicture> frames = receiver.frames();
  ASSERT_EQ(frames.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].payloadAddress, clip[i].Ref().payload);
  }
  EXPECT_NE(debug.text().find("no output buffer of 41472 bytes for 176 x 144"), std::string::npos)
      << debug.text();
  const Configured unconfigured = ReadConfiguration(streamer.get());
  EXPECT_EQ(unconfigured.pitch, 0);
  EXPECT_EQ(unconfigured.renderWidth, 0u);

  // With memory again the JPEG flag's demand configures the buffer at the next picture.
  streamer.Deliver(clip[2], receiver);
  frames = receiver.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].header.codecType, kCodecJpeg);
  EXPECT_EQ(frames[2].picture.width, 352);
}

}  // namespace
}  // namespace Zel::Testing
