// Tests of MP4 writing by stream copy: what goes in comes back out, and what cannot go in is
// refused.
#include "media/tools/mp4_writer.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "media/tools/annexb.h"
#include "media/tools/media_file_test_support.h"
#include "media/tools/sample_packer.h"

namespace Zel::Media {
namespace {

using Testing::TempFile;

// Checks the writer by a round trip: clips are written to a temporary MP4, read back through
// SamplePacker and compared picture by picture. This helper does the reading; it collects the
// samples in file order and adds the given start to their times, so a start of 0 yields plain
// offsets. A failed read is recorded as a test failure, yet the samples collected so far are
// returned. Other tests cover refused calls and a file finished by the destructor.
std::vector<Sample> ReadBack(const std::string& path, uint64_t start, PackReport* report) {
  std::vector<Sample> samples;
  SamplePacker packer(PackOptions{start});
  const Status status = packer.PackFile(
      path,
      [&samples](Sample&& sample) {
        samples.push_back(std::move(sample));
        return Status::Ok();
      },
      report);
  EXPECT_TRUE(status.ok()) << status.message();
  return samples;
}

// The NAL units of an Annex B payload, whatever start codes separate them.
std::vector<std::vector<uint8_t>> Units(std::span<const uint8_t> payload) {
  std::vector<std::vector<uint8_t>> units;
  // MP4 stores lengths in place of start codes and the reader puts start codes back, perhaps of
  // another length. Comparing the units alone ignores that difference.
  for (const NalUnit& unit : SplitAnnexB(payload)) {
    units.emplace_back(payload.begin() + unit.offset, payload.begin() + unit.offset + unit.size);
  }
  return units;
}

// The parameter is the codec type, so each codec runs the same round trip as its own test.
class Mp4RoundTripTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(Mp4RoundTripTest, GivesBackTheSamePictures) {
  const uint8_t codecType = GetParam();
  std::vector<Sample> written = Testing::MakeClip(codecType, 160, 96, 9, 4);
  TempFile file(".mp4");
  {
    Mp4Writer writer;
    ASSERT_TRUE(writer.Open(file.path()).ok());
    for (const Sample& sample : written) ASSERT_TRUE(writer.Write(sample).ok());
    EXPECT_EQ(writer.written(), written.size());
    // Closed by hand to see the status, and before reading, since the file is complete only then.
    const Status closed = writer.Close();
    ASSERT_TRUE(closed.ok()) << closed.message();
  }
  PackReport report;
  // The file keeps times relative to its first picture. Passing the first sample's time as the
  // start brings back the absolute times compared below.
  std::vector<Sample> read = ReadBack(file.path(), written[0].timeStamp(), &report);
  // Comparing bytes makes sense only if the packer copied the pictures and did not encode them
  // again.
  EXPECT_FALSE(report.reencoded);
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_EQ(read[i].timeStamp(), written[i].timeStamp());
    EXPECT_EQ(read[i].keyFrame(), written[i].keyFrame());
    if (codecType == kCodecH264 || codecType == kCodecH265) {
      EXPECT_EQ(Units(read[i].payload()), Units(written[i].payload()));
    } else {
      EXPECT_TRUE(std::equal(read[i].payload().begin(), read[i].payload().end(),
                             written[i].payload().begin(), written[i].payload().end()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4RoundTripTest,
                         ::testing::Values(kCodecH264, kCodecH265, kCodecJpeg, kCodecMpeg4Part2),
                         [](const ::testing::TestParamInfo<uint8_t>& param) {
                           // Test names may hold only letters, digits and underscores. to_string
                           // widens the uint8_t to a number, so JPEG becomes Type6.
                           return "Type" + std::to_string(param.param);
                         });

TEST(Mp4WriterTest, KeepsRecordedSpacingAndNudgesRepeatedTimes) {
  std::vector<Sample> clip = Testing::MakeClip(kCodecH264, 64, 48, 4, 4);
  // Times 0, 100, 100 (repeated), 350 from the first.
  const uint64_t offsets[] = {0, 100, 100, 350};
  std::vector<Sample> retimed;
  for (size_t i = 0; i < clip.size(); ++i) {
    // A sample's time is fixed when it is built, so each picture is built anew with its old
    // payload and key flag and a chosen time.
    SampleDescription description;
    description.codecType = kCodecH264;
    description.timeStamp = clip[0].timeStamp() + offsets[i];
    description.width = 64;
    description.height = 48;
    description.keyFrame = clip[i].keyFrame();
    retimed.push_back(Sample::Build(description, clip[i].payload()));
  }
  TempFile file(".mp4");
  Mp4Writer writer;
  ASSERT_TRUE(writer.Open(file.path()).ok());
  for (const Sample& sample : retimed) ASSERT_TRUE(writer.Write(sample).ok());
  ASSERT_TRUE(writer.Close().ok());
  PackReport report;
  std::vector<Sample> read = ReadBack(file.path(), 0, &report);
  ASSERT_EQ(read.size(), 4U);
  EXPECT_EQ(read[0].timeStamp(), 0U);
  EXPECT_EQ(read[1].timeStamp(), 100U);
  // The second 100 is not later than the last written time, so it moves to 101; the picture after
  // it stays at 350.
  EXPECT_EQ(read[2].timeStamp(), 101U);
  EXPECT_EQ(read[3].timeStamp(), 350U);
}

TEST(Mp4WriterTest, RefusesWhatATrackCannotHold) {
  std::vector<Sample> h264 = Testing::MakeClip(kCodecH264, 64, 48, 2, 4);
  std::vector<Sample> jpeg = Testing::MakeClip(kCodecJpeg, 64, 48, 1, 1);
  std::vector<Sample> larger = Testing::MakeClip(kCodecH264, 96, 64, 1, 1);
  TempFile file(".mp4");
  Mp4Writer writer;
  EXPECT_FALSE(writer.Write(h264[0]).ok());  // not open
  ASSERT_TRUE(writer.Open(file.path()).ok());
  EXPECT_FALSE(writer.Open(file.path()).ok());  // already open
  // This refusal happens before any header is written, so the key frame below can still start the
  // file.
  EXPECT_FALSE(writer.Write(h264[1]).ok());     // a file starts with a key frame
  EXPECT_FALSE(writer.Write(Sample()).ok());
  ASSERT_TRUE(writer.Write(h264[0]).ok());
  // The refusals here must not disturb the open file: the matching picture after them is still
  // accepted, and the count ends at 2.
  EXPECT_FALSE(writer.Write(jpeg[0]).ok());    // another codec
  EXPECT_FALSE(writer.Write(larger[0]).ok());  // another size
  ASSERT_TRUE(writer.Write(h264[1]).ok());
  EXPECT_EQ(writer.written(), 2U);
  ASSERT_TRUE(writer.Close().ok());
  // The first Close already marked the writer as not open.
  EXPECT_FALSE(writer.Close().ok());

  Mp4Writer empty;
  TempFile emptyFile(".mp4");
  ASSERT_TRUE(empty.Open(emptyFile.path()).ok());
  // Close reports the missing key frame but still closes, so the destructor has nothing left to
  // do.
  EXPECT_FALSE(empty.Close().ok());  // no key frame was written

  Mp4Writer nowhere;
  // The muxer context can be made for this path; creating the file is what fails, which gives an
  // I/O error.
  EXPECT_EQ(nowhere.Open("/nonexistent/folder/out.mp4").code(), StatusCode::kIoError);
}

TEST(Mp4WriterTest, DestructorFinishesAnOpenFile) {
  std::vector<Sample> clip = Testing::MakeClip(kCodecJpeg, 64, 48, 3, 1);
  TempFile file(".mp4");
  {
    Mp4Writer writer;
    ASSERT_TRUE(writer.Open(file.path()).ok());
    for (const Sample& sample : clip) ASSERT_TRUE(writer.Write(sample).ok());
  }
  // The writer's scope has ended, so its destructor has written the index. Without that index the
  // three pictures could not be read back.
  PackReport report;
  EXPECT_EQ(ReadBack(file.path(), 0, &report).size(), 3U);
}

}  // namespace
}  // namespace Zel::Media
