// Catch-up runs through the decoder handle's C interface, with real codecs on generated clips:
// every queued picture comes back once, in order, with exactly the pixels a one-thread decode
// gives; decoding goes on after a run; damage fails as on one thread; a reset drops the run.
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "outside/zel_media.h"

namespace Zel::Media::Testing {
namespace {

constexpr uint16_t kWidth = 160;
constexpr uint16_t kHeight = 96;
constexpr uint32_t kFrames = 40;
constexpr uint32_t kKeyInterval = 20;

// One decoder with its buffer at the picture's own size.
struct Decoder {
  Decoder() : buffer(kWidth, kHeight) {
    EXPECT_EQ(buffer.AssignTo(handle.get()), 0);
    EXPECT_EQ(VideoDecoder_SetOutputSize(handle.get(), kWidth, kHeight), 0);
  }
  // The last decoded picture drawn, or nothing when there is none.
  std::vector<uint8_t> Drawn() {
    buffer.Fill();
    int32_t width = 0;
    int32_t height = 0;
    if (VideoDecoder_RenderImage(handle.get(), nullptr, &width, &height) != 0) return {};
    return std::vector<uint8_t>(buffer.luma(),
                                buffer.luma() + size_t{buffer.pitch()} * buffer.lines() * 3 / 2);
  }
  DecoderHandle handle;
  Nv12Buffer buffer;
};

// What a one-thread decode of the clip gives, picture by picture (nothing for a failure).
std::vector<std::vector<uint8_t>> OneThreadPictures(const std::vector<FrameRef>& frames) {
  Decoder decoder;
  std::vector<std::vector<uint8_t>> pictures;
  for (const FrameRef& frame : frames) {
    const bool decoded = VideoDecoder_DecompressImage(decoder.handle.get(), &frame) == 0;
    pictures.push_back(decoded ? decoder.Drawn() : std::vector<uint8_t>{});
  }
  return pictures;
}

std::vector<FrameRef> Refs(std::vector<Sample>& clip) {
  std::vector<FrameRef> frames;
  frames.reserve(clip.size());
  for (Sample& sample : clip) frames.push_back(sample.Ref());
  return frames;
}

struct Taken {
  uint64_t timeStamp = 0;
  std::vector<uint8_t> picture;  // empty: it failed
};

// Queues frames[first, end) as one run, taking what is done after each, then drains.
std::vector<Taken> RunOf(Decoder& decoder, const std::vector<FrameRef>& frames, size_t first,
                         size_t end) {
  std::vector<Taken> taken;
  auto takeAll = [&](uint32_t drain) {
    while (true) {
      uint32_t came = 0;
      uint64_t time = 0;
      const int32_t status = VideoDecoder_TakeImage(decoder.handle.get(), drain, &came, &time);
      if (came == 0) {
        EXPECT_EQ(status, 0);
        return;
      }
      taken.push_back(Taken{time, status == 0 ? decoder.Drawn() : std::vector<uint8_t>{}});
    }
  };
  for (size_t i = first; i < end; ++i) {
    EXPECT_EQ(VideoDecoder_QueueImage(decoder.handle.get(), &frames[i]), 0);
    takeAll(0);
  }
  takeAll(1);
  return taken;
}

// Each of frames[first, end) came back once, in order, as the one-thread decode has it.
void ExpectAsOneThread(const std::vector<Taken>& taken, const std::vector<Sample>& clip,
                       const std::vector<std::vector<uint8_t>>& reference, size_t first,
                       size_t end) {
  ASSERT_EQ(taken.size(), end - first);
  for (size_t i = first; i < end; ++i) {
    EXPECT_EQ(taken[i - first].timeStamp, clip[i].picture().timeStamp) << "picture " << i;
    EXPECT_EQ(taken[i - first].picture.empty(), reference[i].empty()) << "picture " << i;
    EXPECT_TRUE(taken[i - first].picture == reference[i]) << "picture " << i << " differs";
  }
}

class CatchUpTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(CatchUpTest, EveryPictureComesBackOnceInOrderAsOneThreadDecodesIt) {
  std::vector<Sample> clip = MakeClip(GetParam(), kWidth, kHeight, kFrames, kKeyInterval, true);
  const std::vector<FrameRef> frames = Refs(clip);
  const std::vector<std::vector<uint8_t>> reference = OneThreadPictures(frames);
  Decoder decoder;
  // Two runs, each from its key frame (backward play's groups), and a short one.
  for (size_t first : {size_t{20}, size_t{0}}) {
    ExpectAsOneThread(RunOf(decoder, frames, first, first + kKeyInterval), clip, reference, first,
                      first + kKeyInterval);
  }
  ExpectAsOneThread(RunOf(decoder, frames, 20, 23), clip, reference, 20, 23);
}

TEST_P(CatchUpTest, DecodingGoesOnFromTheLastPictureOfARun) {
  std::vector<Sample> clip = MakeClip(GetParam(), kWidth, kHeight, kFrames, kKeyInterval, true);
  const std::vector<FrameRef> frames = Refs(clip);
  const std::vector<std::vector<uint8_t>> reference = OneThreadPictures(frames);
  for (size_t target : {size_t{2}, size_t{14}}) {
    SCOPED_TRACE("run to picture " + std::to_string(target));
    Decoder decoder;
    const std::vector<Taken> taken = RunOf(decoder, frames, 0, target + 1);
    ASSERT_EQ(taken.size(), target + 1);
    EXPECT_TRUE(taken.back().picture == reference[target]) << "the run's target";
    // Forward from the target: one picture in, one out, as if the run had decoded here.
    for (size_t i = target + 1; i < kFrames; ++i) {
      ASSERT_EQ(VideoDecoder_DecompressImage(decoder.handle.get(), &frames[i]), 0) << i;
      EXPECT_TRUE(decoder.Drawn() == reference[i]) << "picture " << i << " differs";
    }
    // Queued samples that follow on from the decoder's own pictures decode too.
    Decoder more;
    RunOf(more, frames, 0, 10);
    ExpectAsOneThread(RunOf(more, frames, 10, 16), clip, reference, 10, 16);
  }
}

TEST_P(CatchUpTest, ADamagedSampleFailsAndItsFollowersWaitForTheKeyFrame) {
  std::vector<Sample> clip = MakeClip(GetParam(), kWidth, kHeight, kFrames, kKeyInterval, true);
  std::vector<FrameRef> frames = Refs(clip);
  // Picture 9 cut to a quarter: it fails (H.265 may conceal the loss instead), and every
  // picture up to the key frame at 20 waits for that key frame.
  const std::span<const uint8_t> whole = clip[9].payload();
  const std::span<const uint8_t> quarter = whole.first(whole.size() / 4);
  std::vector<uint8_t> cut(quarter.begin(), quarter.end());
  frames[9].payload = cut.data();
  frames[9].payloadLength = static_cast<uint32_t>(cut.size());
  const std::vector<std::vector<uint8_t>> reference = OneThreadPictures(frames);
  if (GetParam() == kCodecH264) {
    EXPECT_TRUE(reference[9].empty());
  }
  Decoder decoder;
  ExpectAsOneThread(RunOf(decoder, frames, 0, kFrames), clip, reference, 0, kFrames);
}

TEST_P(CatchUpTest, AResetOrTheDecodersEndDropsWhatIsQueued) {
  std::vector<Sample> clip = MakeClip(GetParam(), kWidth, kHeight, kFrames, kKeyInterval, true);
  const std::vector<FrameRef> frames = Refs(clip);
  const std::vector<std::vector<uint8_t>> reference = OneThreadPictures(frames);
  {
    Decoder decoder;
    for (size_t i = 0; i < 15; ++i) {
      ASSERT_EQ(VideoDecoder_QueueImage(decoder.handle.get(), &frames[i]), 0);
    }
    const FrameRef zero{};
    ASSERT_EQ(VideoDecoder_DecompressImage(decoder.handle.get(), &zero), 0);
    uint32_t came = 1;
    uint64_t time = 0;
    EXPECT_EQ(VideoDecoder_TakeImage(decoder.handle.get(), 1, &came, &time), 0);
    EXPECT_EQ(came, 0U) << "nothing left after the reset";
    EXPECT_TRUE(decoder.Drawn().empty());
    // A new run after the reset decodes from its key frame; a reset right after a run (while
    // the decoder decodes it once more for itself) stops that.
    ExpectAsOneThread(RunOf(decoder, frames, 20, 30), clip, reference, 20, 30);
    ASSERT_EQ(VideoDecoder_DecompressImage(decoder.handle.get(), &zero), 0);
    if (!clip[31].keyFrame()) {
      EXPECT_NE(VideoDecoder_DecompressImage(decoder.handle.get(), &frames[31]), 0)
          << "nothing to go on from after the reset";
    }
    ExpectAsOneThread(RunOf(decoder, frames, 20, 30), clip, reference, 20, 30);
    // Pictures still queued when the decoder goes.
    for (size_t i = 0; i < 15; ++i) {
      ASSERT_EQ(VideoDecoder_QueueImage(decoder.handle.get(), &frames[i]), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CatchUpTest,
                         ::testing::Values(kCodecH264, kCodecH265, kCodecJpeg, kCodecMpeg4Part2),
                         [](const ::testing::TestParamInfo<uint8_t>& param) {
                           return "Type" + std::to_string(param.param);
                         });

// Threads of this process, as the system lists them.
size_t ThreadsOfThisProcess() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(CatchUpThreadsTest, DrainedFrameThreadsServeTheNextRunThenCloseOnTheirOwn) {
  std::vector<Sample> clip = MakeClip(kCodecH264, kWidth, kHeight, kFrames, kKeyInterval);
  const std::vector<FrameRef> frames = Refs(clip);
  const std::vector<std::vector<uint8_t>> reference = OneThreadPictures(frames);
  Decoder decoder;
  // A sanitizer starts a thread of its own with the first thread made: counted before.
  std::thread([] {}).join();
  const size_t before = ThreadsOfThisProcess();
  ExpectAsOneThread(RunOf(decoder, frames, 20, 40), clip, reference, 20, 40);
  // The next run comes while the drained threads wait: they decode it.
  ExpectAsOneThread(RunOf(decoder, frames, 0, 20), clip, reference, 0, 20);
  // Forward play after it goes on from its last picture meanwhile.
  for (size_t i = 20; i < 25; ++i) {
    ASSERT_EQ(VideoDecoder_DecompressImage(decoder.handle.get(), &frames[i]), 0) << i;
    EXPECT_TRUE(decoder.Drawn() == reference[i]) << "picture " << i << " differs";
  }
  // No run comes: the frame threads close on their own (a paused viewer keeps none).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ThreadsOfThisProcess() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(ThreadsOfThisProcess(), before);
  // A run after that opens them again.
  ExpectAsOneThread(RunOf(decoder, frames, 20, 40), clip, reference, 20, 40);
}

TEST(CatchUpBoundTest, ARunPastTheBoundOnItsKeptSamplesDecodesAsOneThreadDoes) {
  // Each picture carries a 1 MiB filler after its slices (the decoder skips filler data), so
  // that one group of 80 keeps more samples than the decoder's bound for a run (64 MiB): past
  // it, the decoder's own context decodes what it holds and lets it go while the run goes on.
  constexpr uint32_t kPictures = 80;
  constexpr std::size_t kFiller = std::size_t{1} << 20;
  std::vector<Sample> clip = MakeClip(kCodecH264, kWidth, kHeight, kPictures, kPictures);
  ASSERT_EQ(clip.size(), kPictures);
  std::vector<std::vector<uint8_t>> padded;
  padded.reserve(clip.size());
  std::vector<FrameRef> frames = Refs(clip);
  for (std::size_t i = 0; i < clip.size(); ++i) {
    const std::span<const uint8_t> payload = clip[i].payload();
    ASSERT_TRUE(payload.size() > 4 && payload[0] == 0 && payload[1] == 0) << "Annex B";
    std::vector<uint8_t> bytes(payload.begin(), payload.end());
    // A filler data unit: start code, type 12, 0xFF bytes, the stop bit.
    const uint8_t start[] = {0, 0, 0, 1, 12};
    bytes.insert(bytes.end(), std::begin(start), std::end(start));
    bytes.insert(bytes.end(), kFiller, 0xFF);
    bytes.push_back(0x80);
    padded.push_back(std::move(bytes));
    frames[i].payload = padded.back().data();
    frames[i].payloadLength = static_cast<uint32_t>(padded.back().size());
  }
  const std::vector<std::vector<uint8_t>> reference = OneThreadPictures(frames);
  for (std::size_t i = 0; i < kPictures; ++i) {
    ASSERT_FALSE(reference[i].empty()) << "picture " << i << " decodes with its filler";
  }
  Decoder decoder;
  ExpectAsOneThread(RunOf(decoder, frames, 0, 72), clip, reference, 0, 72);
  // Forward play after the run goes on from its last picture.
  for (std::size_t i = 72; i < kPictures; ++i) {
    ASSERT_EQ(VideoDecoder_DecompressImage(decoder.handle.get(), &frames[i]), 0) << i;
    EXPECT_TRUE(decoder.Drawn() == reference[i]) << "picture " << i << " differs";
  }
}

TEST(CatchUpCallbacksTest, CallbacksHaveEachTakenPictureWithItsTimeStamp) {
  std::vector<Sample> clip = MakeClip(kCodecH264, kWidth, kHeight, kFrames, kKeyInterval);
  const std::vector<FrameRef> frames = Refs(clip);
  CountingCallback callback;
  {
    Decoder decoder;
    ASSERT_EQ(VideoDecoder_RegisterDecompressorCallback(decoder.handle.get(), 7, &callback), 0);
    const std::vector<Taken> taken = RunOf(decoder, frames, 0, kKeyInterval);
    ASSERT_EQ(taken.size(), kKeyInterval);
    EXPECT_EQ(callback.pictures, static_cast<int>(kKeyInterval));
    EXPECT_EQ(callback.last.timeStamp, clip[kKeyInterval - 1].timeStamp());
  }
  EXPECT_EQ(callback.references(), 1U);
}

TEST(CatchUpArgumentsTest, RejectsUnknownHandlesAndNullArguments) {
  std::vector<Sample> clip = MakeClip(kCodecH264, kWidth, kHeight, 1, 1);
  const FrameRef frame = clip[0].Ref();
  EXPECT_NE(VideoDecoder_QueueImage(0, &frame), 0);
  uint32_t came = 1;
  EXPECT_NE(VideoDecoder_TakeImage(0, 1, &came, nullptr), 0);
  EXPECT_EQ(came, 0U);
  DecoderHandle decoder;
  EXPECT_NE(VideoDecoder_QueueImage(decoder.get(), nullptr), 0);
  const FrameRef zero{};
  EXPECT_NE(VideoDecoder_QueueImage(decoder.get(), &zero), 0);
  EXPECT_EQ(VideoDecoder_TakeImage(decoder.get(), 1, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace Zel::Media::Testing
