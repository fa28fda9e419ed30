// The streamer's transcoded JPEG pictures against the media library's own two-plane way (the
// picture drawn into NV12 and encoded from it): the same bytes at every output size the
// streamer draws, with and without a zoom.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/output_buffer.h"
#include "pipeline/pipeline_test_support.h"

namespace Zel::Testing {
namespace {

using Media::Sample;

// The JPEG pictures of a clip drawn into an NV12 buffer of the streamer's layout for the size
// and encoded from it, each picture on its own; `zoom` as the streamer's SetZoom takes it.
std::vector<std::vector<uint8_t>> Nv12Way(std::vector<Sample>& clip, uint32_t width,
                                          uint32_t height, const uint16_t* zoom) {
  std::vector<std::vector<uint8_t>> pictures;
  const OutputLayout layout = OutputLayoutFor(width, height);
  std::vector<uint8_t> buffer(layout.bytes);
  uint8_t* luma = buffer.data();
  uint8_t* chroma = luma + size_t{layout.pitch} * layout.height;
  uint8_t* const planes[3] = {luma, chroma, chroma};
  const uint32_t pitches[3] = {layout.pitch, layout.pitch, layout.pitch};
  uint64_t decoder = 0;
  uint64_t encoder = 0;
  EXPECT_EQ(VideoDecoder_Create(&decoder), 0);
  EXPECT_EQ(VideoEncoder_Create(&encoder, kVideoEncoderJpeg), 0);
  EXPECT_EQ(VideoDecoder_AssignBuffer(decoder, planes, pitches, layout.height), 0);
  EXPECT_EQ(VideoDecoder_SetOutputSize(decoder, layout.width, layout.height), 0);
  if (zoom != nullptr) {
    const int32_t rectangle[4] = {-int32_t{zoom[0]}, zoom[1], zoom[2], zoom[3]};
    EXPECT_EQ(VideoDecoder_SetZoom(decoder, rectangle), 0);
  }
  for (Sample& sample : clip) {
    const FrameRef frame = sample.Ref();
    int32_t drawnWidth = 0;
    int32_t drawnHeight = 0;
    const uint8_t* encoded = nullptr;
    int32_t size = 0;
    uint8_t key = 1;
    if (VideoDecoder_DecompressImage(decoder, &frame) != 0 ||
        VideoDecoder_RenderImage(decoder, &frame, &drawnWidth, &drawnHeight) != 0 ||
        VideoEncoder_Encode(encoder, luma, chroma, static_cast<uint32_t>(drawnWidth),
                            static_cast<uint32_t>(drawnHeight), layout.pitch, &encoded, &size,
                            &key) != 0) {
      ADD_FAILURE() << "the two-plane way failed";
      break;
    }
    pictures.emplace_back(encoded, encoded + size);
  }
  VideoEncoder_Destroy(encoder);
  VideoDecoder_Destroy(decoder);
  return pictures;
}

struct OutputCase {
  const char* name;
  uint16_t width;  // the clip's
  uint16_t height;
  uint32_t askedWidth;  // SetOutputSize; 0: the picture's own size
  uint32_t askedHeight;
  bool zoom;
};

class JpegOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(JpegOutput, IsTheTwoPlaneWaysBytes) {
  const OutputCase& c = GetParam();
  std::vector<Sample> clip = MakeClip(kCodecH264, c.width, c.height, 4, 4, true);
  TestStreamer streamer;
  streamer.client().SetEncoderFlags(1);
  if (c.askedWidth != 0) streamer.client().SetOutputSize(c.askedWidth, c.askedHeight);
  const uint16_t zoom[4] = {static_cast<uint16_t>(c.width / 5 + 1),
                            static_cast<uint16_t>(c.height / 7), static_cast<uint16_t>(c.width - 9),
                            static_cast<uint16_t>(c.height * 3 / 4 + 1)};
  if (c.zoom) streamer.client().SetZoom(zoom[0], zoom[1], zoom[2], zoom[3]);
  CapturingReceiver receiver;
  streamer.DeliverAll(clip, receiver);
  const std::vector<DeliveredPicture> frames = receiver.frames();
  ASSERT_EQ(frames.size(), clip.size());

  const uint32_t width = c.askedWidth != 0 ? c.askedWidth : c.width;
  const uint32_t height = c.askedWidth != 0 ? c.askedHeight : c.height;
  const std::vector<std::vector<uint8_t>> expected =
      Nv12Way(clip, width, height, c.zoom ? zoom : nullptr);
  ASSERT_EQ(expected.size(), frames.size());
  const OutputLayout layout = OutputLayoutFor(width, height);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].header.codecType, kCodecJpeg);
    EXPECT_EQ(frames[i].picture.width, layout.width);
    EXPECT_EQ(frames[i].picture.height, layout.height);
    EXPECT_EQ(frames[i].payload, expected[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, JpegOutput,
    ::testing::Values(OutputCase{"ViewerSize", 1280, 720, 640, 352, false},
                      OutputCase{"ViewerSizeZoomed", 1280, 720, 640, 352, true},
                      OutputCase{"AskedSizeRoundedUp", 1280, 720, 633, 341, false},
                      OutputCase{"NearlyWhole", 1280, 720, 1264, 704, false},
                      OutputCase{"LargeShrink", 1280, 720, 96, 64, false},
                      OutputCase{"Smallest", 352, 288, 16, 16, false},
                      OutputCase{"OwnSize", 352, 288, 0, 0, false},
                      OutputCase{"OwnSizeZoomed", 352, 288, 0, 0, true},
                      OutputCase{"NotWholeBlocks", 1278, 718, 638, 350, false}),
    [](const ::testing::TestParamInfo<OutputCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace Zel::Testing
