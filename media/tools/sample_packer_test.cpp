// Tests of sample packing from media files: copied streams, re-encoded ones, refusals.
#include "media/tools/sample_packer.h"

#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "media/tools/annexb.h"
#include "media/tools/media_file_test_support.h"

namespace Zel::Media {
namespace {

using Testing::MediaFileRecipe;
using Testing::TempFile;

// Runs generated media files through SamplePacker and checks the samples and the report that come
// out. Each file is written from a MediaFileRecipe into a TempFile, and Pack gathers the samples
// in a vector. The copy tests expect an untouched stream with key frames exactly on the interval,
// the re-encoding test accepts additional ones, and both end in ExpectDecodable, which plays the
// samples through real decoders. The last test covers input that is refused and a sink that fails.
// kStart is the time stamp expected of every first picture, and later ones are offsets from it.
constexpr uint64_t kStart = 13'300'000'000'000ULL;

// Appends to samples without clearing them, so a caller that reuses the vector sees earlier
// samples too. The sink here never fails; the test of a failing sink therefore calls PackFile
// itself.
Status Pack(const std::string& path, std::vector<Sample>* samples, PackReport* report) {
  SamplePacker packer(PackOptions{kStart});
  return packer.PackFile(
      path,
      [samples](Sample&& sample) {
        // The named parameter is an lvalue, so without std::move the sample would be copied.
        samples->push_back(std::move(sample));
        return Status::Ok();
      },
      report);
}

// Every picture decodes as it arrives in one decoder, and every key frame alone in a fresh one.
void ExpectDecodable(std::vector<Sample>& samples, uint8_t codecType) {
  // One decoder lives through the whole loop because a differential picture needs the ones decoded
  // before it.
  Testing::DecoderHandle decoder;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const FrameRef frame = samples[i].Ref();
    // An ASSERT in a helper leaves only the helper; the calling test carries on, with the failure
    // recorded.
    ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
    RenderInfo info{};
    ASSERT_EQ(VideoDecoder_GetRenderInfo(decoder.get(), &info), 0);
    EXPECT_EQ(info.timeStamp, samples[i].timeStamp());  // one in, one out
    const PictureKind kind = ClassifyPicture(codecType, samples[i].payload());
    EXPECT_FALSE(kind.bPicture);
    if (samples[i].keyFrame()) {
      // A new decoder has seen no parameter sets and no reference pictures, so the key frame has
      // to bring along all it needs.
      Testing::DecoderHandle fresh;
      EXPECT_EQ(VideoDecoder_DecompressImage(fresh.get(), &frame), 0);
    }
  }
}

// The name becomes the last part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct CopyCase {
  const char* name;
  MediaFileRecipe recipe;
  uint8_t codecType;
};

class CopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTest, CopiesPicturesWithParameterSetsInEveryKeyFrame) {
  const CopyCase& c = GetParam();
  TempFile file("." + c.recipe.format);
  ASSERT_TRUE(WriteMediaFile(file.path(), c.recipe).ok());
  std::vector<Sample> samples;
  PackReport report;
  const Status status = Pack(file.path(), &samples, &report);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_FALSE(report.reencoded) << report.note;
  EXPECT_EQ(report.codecType, c.codecType);
  EXPECT_EQ(report.width, c.recipe.width);
  EXPECT_EQ(report.height, c.recipe.height);
  // Stops here when the count is wrong, as the checks per picture below would only repeat the
  // failure.
  ASSERT_EQ(samples.size(), static_cast<size_t>(c.recipe.frames));
  EXPECT_EQ(report.pictures, samples.size());
  // In JPEG each picture is a key frame. Otherwise the division rounds up, since a last, shorter
  // group has a key frame too: 10 pictures at an interval of 4 give (10 + 3) / 4 = 3, at pictures
  // 0, 4 and 8.
  const size_t keys = c.codecType == kCodecJpeg
                          ? samples.size()
                          : (samples.size() + c.recipe.keyInterval - 1) / c.recipe.keyInterval;
  EXPECT_EQ(report.keyFrames, keys);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].codecType(), c.codecType);
    EXPECT_EQ(samples[i].header().headerLength, 64);
    EXPECT_EQ(samples[i].picture().width, c.recipe.width);
    // Raw streams carry no times: the packer counts pictures at 25 per second.
    EXPECT_EQ(samples[i].timeStamp(), kStart + i * 1000 / c.recipe.frameRate) << i;
    EXPECT_EQ(samples[i].keyFrame(), c.codecType == kCodecJpeg || i % c.recipe.keyInterval == 0);
  }
  ExpectDecodable(samples, c.codecType);
}

// Sets only the container, the encoder and its parameters. Size, rate, picture count and key
// interval keep the recipe's defaults, which the tests read back from the recipe.
MediaFileRecipe Recipe(const char* format, const char* encoder, const char* params = "") {
  MediaFileRecipe recipe;
  recipe.format = format;
  recipe.encoder = encoder;
  recipe.codecParams = params;
  return recipe;
}

// Scene cut detection is off because it could put key frames between the intervals and break the
// check on i % keyInterval. x265 uses B-frames and open GOPs unless told otherwise, so both are
// turned off for the copy path.
INSTANTIATE_TEST_SUITE_P(
    Files, CopyTest,
    ::testing::Values(
        CopyCase{"H264InMp4", Recipe("mp4", "libx264", "bframes=0:scenecut=0"), kCodecH264},
        CopyCase{"H264InMkv", Recipe("matroska", "libx264", "bframes=0:scenecut=0"), kCodecH264},
        CopyCase{"RawH264", Recipe("h264", "libx264", "bframes=0:scenecut=0"), kCodecH264},
        CopyCase{"H265InMp4",
                 Recipe("mp4", "libx265", "bframes=0:scenecut=0:open-gop=0:log-level=error"),
                 kCodecH265},
        CopyCase{"RawH265",
                 Recipe("hevc", "libx265", "bframes=0:scenecut=0:open-gop=0:log-level=error"),
                 kCodecH265},
        CopyCase{"Mpeg4InMp4", Recipe("mp4", "mpeg4"), kCodecMpeg4Part2},
        CopyCase{"Mpeg4InMkv", Recipe("matroska", "mpeg4"), kCodecMpeg4Part2},
        CopyCase{"MjpegInMkv", Recipe("matroska", "mjpeg"), kCodecJpeg}),
    [](const ::testing::TestParamInfo<CopyCase>& param) { return param.param.name; });

TEST(SamplePackerTest, ReencodesFilesWithBFramesOrOpenGops) {
  struct Case {
    const char* name;
    MediaFileRecipe recipe;
    uint8_t codecType;
    const char* note;
  };
  // In MKV: an MP4 edit list would hide the last picture.
  MediaFileRecipe h264 = Recipe("matroska", "libx264", "bframes=2:b-adapt=0:scenecut=0");
  // With b-adapt=0 the encoder places B-frames in a fixed pattern, whatever the pictures show, so
  // the file is sure to have some.
  h264.maxBFrames = 2;
  // This recipe passes no codec parameters, so maxBFrames alone asks for the B-frames.
  MediaFileRecipe mpeg4 = Recipe("matroska", "mpeg4");
  mpeg4.maxBFrames = 2;
  // Open GOPs let pictures shown before a key frame refer to the group before it. The file has
  // both obstacles, and the note expected below names just the B-frames.
  MediaFileRecipe h265 =
      Recipe("matroska", "libx265", "bframes=3:open-gop=1:keyint=6:log-level=error");
  h265.maxBFrames = 3;
  const Case cases[] = {
      {"H.264 with B-frames", h264, kCodecH264, "the file has B-frames; re-encoded without them"},
      {"H.265 with B-frames and open GOPs", h265, kCodecH265,
       "the file has B-frames; re-encoded without them"},
      {"MPEG-4 with B-frames", mpeg4, kCodecMpeg4Part2,
       "the file has B-frames; re-encoded without them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The suffix names no container, so it gives the packer no hint of the format.
    TempFile file(".media");
    ASSERT_TRUE(WriteMediaFile(file.path(), c.recipe).ok());
    std::vector<Sample> samples;
    PackReport report;
    const Status status = Pack(file.path(), &samples, &report);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(report.reencoded);
    EXPECT_EQ(report.note, c.note);
    std::string kinds;  // K for a key frame, . for a differential one, shown on failure
    for (const Sample& sample : samples) kinds += sample.keyFrame() ? 'K' : '.';
    SCOPED_TRACE("pictures " + kinds);
    // A picture left behind in the decoder or the encoder at the end of the file would make this
    // count too small.
    ASSERT_EQ(samples.size(), static_cast<size_t>(c.recipe.frames));
    EXPECT_TRUE(samples[0].keyFrame());
    for (size_t i = 0; i < samples.size(); ++i) {
      // Presentation order, at the file's rate.
      EXPECT_EQ(samples[i].timeStamp(), kStart + i * 40) << i;
      // Key frames where the file had them (an encoder with B-frames may add one at the end).
      if (i % c.recipe.keyInterval == 0) {
        EXPECT_TRUE(samples[i].keyFrame()) << i;
      }
    }
    ExpectDecodable(samples, c.codecType);
  }
}

TEST(SamplePackerTest, RefusesWhatCannotBeRecorded) {
  // The container can be read, but its MPEG-2 video is not a codec that samples can carry. The
  // refusal has to come before the first sample reaches the sink.
  TempFile mpeg2(".mkv");
  ASSERT_TRUE(WriteMediaFile(mpeg2.path(), Recipe("matroska", "mpeg2video")).ok());
  std::vector<Sample> samples;
  PackReport report;
  Status status = Pack(mpeg2.path(), &samples, &report);
  EXPECT_EQ(status.code(), StatusCode::kUnsupported) << status.message();
  EXPECT_TRUE(samples.empty());

  // A missing file must be told apart from an unsupported one, hence the different code.
  status = Pack("/nonexistent/folder/clip.mp4", &samples, &report);
  EXPECT_EQ(status.code(), StatusCode::kIoError);

  // A sink that fails stops packing with its own status.
  TempFile good(".mp4");
  ASSERT_TRUE(WriteMediaFile(good.path(), Recipe("mp4", "libx264", "bframes=0")).ok());
  SamplePacker packer(PackOptions{kStart});
  int delivered = 0;
  status = packer.PackFile(
      good.path(),
      [&delivered](Sample&&) {
        // The count goes up before the comparison, so the third call fails. If packing went on
        // after that, delivered would end above 3.
        return ++delivered == 3 ? Status(StatusCode::kIoError, "store full") : Status::Ok();
      },
      nullptr);
  EXPECT_EQ(status.message(), "store full");
  EXPECT_EQ(delivered, 3);
}

}  // namespace
}  // namespace Zel::Media
