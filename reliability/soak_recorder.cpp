// The soak's recorders.
#include "reliability/soak_recorder.h"

#include <chrono>

#include "media/tools/test_pattern.h"
#include "outside/zel_dbi.h"

namespace Zel::Reliability {
namespace {

constexpr uint32_t kFramesPerSecond = 25;
// 1000 / 25 gives exactly 40 ms with no remainder, so picture times and pacing stay in step. A
// rate that does not divide 1000 would be rounded down here.
constexpr uint64_t kSpacingMs = 1000 / kFramesPerSecond;
constexpr std::size_t kRecentIds = 512;
// The first picture of every channel: 2024-01-01 00:00:00 UTC in store time.
constexpr uint64_t kStartTime = Media::kMillisecondsFrom1601To1970 + 1'704'067'200'000ULL;

}  // namespace

SoakRecorder::SoakRecorder(uint64_t server, int64_t channel, uint8_t codecType)
    : server_(server), channel_(channel), codecType_(codecType) {}

SoakRecorder::~SoakRecorder() { Stop(); }

// Must return before Start is called: it calls WriteNext on the caller's thread, and WriteNext
// expects one writer at a time.
bool SoakRecorder::Prepare(uint32_t historySeconds, std::string* problem) {
  Media::TestPattern::Options options;
  options.width = 160;
  options.height = 120;
  options.frameRate = kFramesPerSecond;
  options.keyInterval = 10;
  options.codecType = codecType_;
  // 50 pictures are five key intervals of 10, so the clip can repeat from its start without
  // cutting an interval short.
  options.frames = 50;
  const Media::Status made = Media::TestPattern::Generate(options, &clip_);
  if (!made.ok() || clip_.empty()) {
    *problem = "codec " + std::to_string(codecType_) + ": " + made.message();
    return false;
  }
  if (ZelRecorder_Create(server_, channel_, &recorder_) == 0) {
    *problem = "ZelRecorder_Create failed for channel " + std::to_string(channel_);
    return false;
  }
  // The channel number shifts the start by as many milliseconds, so channel 3 begins 3 ms after
  // the base time.
  firstTime_ = kStartTime + static_cast<uint64_t>(channel_);
  for (uint32_t i = 0; i < historySeconds * kFramesPerSecond; ++i) {
    if (!WriteNext()) {
      *problem = refusal();
      return false;
    }
  }
  return true;
}

bool SoakRecorder::WriteNext() {
  const uint64_t n = written_.load();
  const Media::Sample& source = clip_[n % clip_.size()];
  Media::SampleDescription description;
  description.codecType = source.codecType();
  // The time follows from the picture number, not from a clock: picture 100 lies 4000 ms after the
  // first, however fast the history was written.
  description.timeStamp = firstTime_ + n * kSpacingMs;
  description.width = source.picture().width;
  description.height = source.picture().height;
  description.keyFrame = source.keyFrame();
  const Media::Sample sample = Media::Sample::Build(description, source.payload());
  int64_t sampleId = 0;
  if (ZelRecorder_Write(recorder_, sample.bytes().data(),
                        static_cast<uint32_t>(sample.bytes().size()), &sampleId) == 0) {
    std::lock_guard lock(mutex_);
    // Only the first refusal is kept; later ones would hide where the trouble began.
    if (refusal_.empty()) {
      refusal_ =
          "channel " + std::to_string(channel_) + ": sample " + std::to_string(n) + " was refused";
    }
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (recentIds_.size() < kRecentIds) {
      recentIds_.push_back(sampleId);
    } else {
      // n equals the number of ids stored so far, so this slot holds the oldest one: picture 512
      // replaces slot 0, picture 513 slot 1.
      recentIds_[n % kRecentIds] = sampleId;
    }
  }
  lastTime_.store(description.timeStamp);
  written_.store(n + 1);
  return true;
}

void SoakRecorder::Start() {
  thread_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      if (!WriteNext()) return;
      // The deadline advances by a fixed step rather than from the current time, so a slow write
      // is caught up by the following ones and the pace does not drift.
      next += std::chrono::milliseconds(kSpacingMs);
      std::this_thread::sleep_until(next);
    }
  });
}

void SoakRecorder::Stop() {
  // The writing thread uses the handle until it is joined, so the handle goes last. A second call,
  // as from the destructor, finds nothing left to do.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (recorder_ != 0) {
    ZelRecorder_Destroy(recorder_);
    recorder_ = 0;
  }
}

std::string SoakRecorder::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

uint64_t SoakRecorder::RandomTime(std::mt19937& random) const {
  const uint64_t last = lastTime_.load();
  // Holds until a second picture is written, when there is no span to pick from yet.
  if (last <= firstTime_) return firstTime_;
  // Now and then a time just outside the recording, at either end.
  std::uniform_int_distribution<uint64_t> pick(firstTime_ - 2000, last + 2000);
  return pick(random);
}

int64_t SoakRecorder::RandomSampleId(std::mt19937& random) const {
  std::lock_guard lock(mutex_);
  // Gives 0 while nothing is written; without this test the upper bound below would wrap around.
  if (recentIds_.empty()) return 0;
  std::uniform_int_distribution<std::size_t> pick(0, recentIds_.size() - 1);
  return recentIds_[pick(random)];
}

}  // namespace Zel::Reliability
