// Test support of the live tests: recorder, clip, logging callbacks, streamer, JPEG check.
#include "live/live_test_support.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "media/tools/sample.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_media.h"

namespace Zel::LiveTesting {
namespace {

// Counted from the start of a sample's bytes: the picture information sits right behind
// kSampleHeaderSize bytes of header, so that size is added to the field's own offset.
constexpr std::size_t kTimeStampOffset = kSampleHeaderSize + offsetof(PictureInfo, timeStamp);
constexpr std::size_t kDifferentialTypeOffset =
    kSampleHeaderSize + offsetof(PictureInfo, differentialType);

// Tests the condition before looking at the clock, so one that already holds succeeds without a
// sleep and even a late one gets a first try. A slow condition can overrun the deadline, which is
// looked at only between tries.
template <class Condition>
bool PollUntil(Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

namespace {

// A generator failure shows only as an empty clip. ClipWriter::Write takes a remainder by the
// clip's size, so a test has to check that size before writing.
std::vector<std::vector<uint8_t>> GeneratedClip(uint16_t width, uint16_t height, bool texture,
                                                uint32_t frames) {
  Media::TestPattern::Options options;
  options.width = width;
  options.height = height;
  // Keeps the generator in step with kPictureSpacing: 1000 / 40 gives 25 pictures a second. The
  // division drops any remainder, so another spacing should divide 1000 evenly.
  options.frameRate = 1000 / kPictureSpacing;
  options.keyInterval = kKeyInterval;
  options.codecType = kCodecH264;
  options.frames = frames;
  options.texture = texture;
  std::vector<Media::Sample> samples;
  std::vector<std::vector<uint8_t>> bytes;
  if (!Media::TestPattern::Generate(options, &samples).ok()) return bytes;
  for (const Media::Sample& sample : samples) bytes.push_back(sample.bytes());
  return bytes;
}

}  // namespace

const std::vector<std::vector<uint8_t>>& TestClip() {
  // Sixty pictures are six whole groups of kKeyInterval, so a writer that wraps from picture 59 to
  // picture 0 lands on a key frame.
  static const std::vector<std::vector<uint8_t>> clip = GeneratedClip(160, 120, false, 60);
  return clip;
}

const std::vector<std::vector<uint8_t>>& LargeClip() {
  static const std::vector<std::vector<uint8_t>> clip = GeneratedClip(640, 360, true, 20);
  return clip;
}

uint64_t TimeStampOf(std::span<const uint8_t> sample) {
  uint64_t value = 0;
  // Copied bytewise because the span promises no alignment. The length is not checked: the sample
  // must reach past the time stamp.
  std::memcpy(&value, sample.data() + kTimeStampOffset, sizeof value);
  return value;
}

uint8_t DifferentialTypeOf(std::span<const uint8_t> sample) {
  return sample[kDifferentialTypeOffset];
}

// The result is a view into `sample` and lasts only as long as its bytes. Its start comes from the
// length stored in the header, not from kSampleHeaderSize.
std::span<const uint8_t> PayloadOf(std::span<const uint8_t> sample) {
  uint16_t headerLength = 0;
  std::memcpy(&headerLength, sample.data() + offsetof(SampleHeader, headerLength),
              sizeof headerLength);
  return sample.subspan(headerLength);
}

std::vector<uint8_t> Restamped(std::span<const uint8_t> sample, uint64_t timeStamp) {
  std::vector<uint8_t> copy(sample.begin(), sample.end());
  std::memcpy(copy.data() + kTimeStampOffset, &timeStamp, sizeof timeStamp);
  return copy;
}

// --- Recorder ------------------------------------------------------------------------------------

Recorder::Recorder(uint64_t server, int64_t channelId) {
  // A failed creation is not reported here; the zero handle just keeps Close from destroying
  // anything.
  if (ZelRecorder_Create(server, channelId, &recorder_) == 0) recorder_ = 0;
}

Recorder::~Recorder() { Close(); }

void Recorder::Close() {
  // The handle is zeroed as it is handed over, so an explicit Close followed by the destructor
  // destroys it once.
  if (recorder_ != 0) ZelRecorder_Destroy(std::exchange(recorder_, 0));
}

int64_t Recorder::Write(std::span<const uint8_t> sample) {
  int64_t sampleId = 0;
  if (ZelRecorder_Write(recorder_, sample.data(), static_cast<uint32_t>(sample.size()),
                        &sampleId) == 0) {
    return 0;
  }
  return sampleId;
}

std::vector<StreamParameters> Recorder::Streams() const {
  std::vector<StreamParameters> streams(16);
  uint32_t count = 0;
  if (ZelRecorder_GetStreamParameters(recorder_, streams.data(),
                                      static_cast<uint32_t>(streams.size()), &count) == 0) {
    return {};
  }
  // Cuts the list to the entries filled in, and never beyond the 16 there was room for.
  streams.resize(std::min<std::size_t>(count, streams.size()));
  return streams;
}

bool Recorder::WaitForStreams(
    const std::function<bool(const std::vector<StreamParameters>&)>& condition) const {
  return PollUntil([&] { return condition(Streams()); });
}

bool Recorder::WaitForStreamCount(std::size_t count) const {
  return WaitForStreams([count](const auto& streams) { return streams.size() == count; });
}

bool ClipWriter::Write(std::size_t count) {
  const std::vector<std::vector<uint8_t>>& clip = TestClip();
  for (std::size_t i = 0; i < count; ++i) {
    // Numbering goes on across calls: with 60 pictures in the clip, n = 60 takes clip[0] again,
    // stamped kFirstTime + 2400, so time keeps rising over the wrap.
    const std::size_t n = written_.size();
    std::vector<uint8_t> sample =
        Restamped(clip[n % clip.size()], kFirstTime + n * kPictureSpacing);
    // A refused sample is not kept, so written() matches what the store accepted and the next call
    // tries the same picture again.
    if (recorder_.Write(sample) == 0) return false;
    written_.push_back(std::move(sample));
  }
  return true;
}

SamplesFile::SamplesFile(const std::vector<std::vector<uint8_t>>& samples)
    : path_(TemporaryPath(".samples")) {
  std::ofstream file(path_, std::ios::binary);
  for (const std::vector<uint8_t>& sample : samples) {
    file.write(reinterpret_cast<const char*>(sample.data()),
               static_cast<std::streamsize>(sample.size()));
  }
}

SamplesFile::~SamplesFile() {
  // The overload taking an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// --- Receipt log ---------------------------------------------------------------------------------

void ReceiptLog::AddPicture(int64_t, const SampleHeader* header, const PictureInfo* picture,
                            const uint8_t* payload, uint32_t payloadLength,
                            const DeliveryInfo* info) {
  // The entry is filled, payload copy included, before the lock is taken, so readers of the log
  // are not held up by the copying.
  ReceivedPicture received;
  received.timeStamp = picture->timeStamp;
  received.differentialType = picture->differentialType;
  received.codecType = header->codecType;
  received.width = picture->width;
  received.height = picture->height;
  received.payload.assign(payload, payload + payloadLength);
  if (info != nullptr) received.info = *info;
  {
    std::lock_guard lock(mutex_);
    pictures_.push_back(std::move(received));
  }
  // Notified after the lock is released, so a woken waiter need not block on the mutex.
  changed_.notify_all();
}

std::vector<ReceivedPicture> ReceiptLog::pictures() const {
  std::lock_guard lock(mutex_);
  return pictures_;
}

std::size_t ReceiptLog::pictureCount() const {
  std::lock_guard lock(mutex_);
  return pictures_.size();
}

bool ReceiptLog::WaitForPictures(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The predicate covers pictures that arrived before the call as well as spurious wake-ups.
  return changed_.wait_for(lock, kPatience, [&] { return pictures_.size() >= count; });
}

// --- JPEG check ----------------------------------------------------------------------------------

bool DecodesAsJpeg(std::span<const uint8_t> payload, uint32_t* width, uint32_t* height) {
  Media::SampleDescription description;
  description.codecType = kCodecJpeg;
  description.keyFrame = true;
  Media::Sample sample = Media::Sample::Build(description, payload);
  uint64_t decoder = 0;
  // Zero means success for the decoder calls, the reverse of the recorder calls above. On this
  // early return the caller's width and height stay untouched.
  if (VideoDecoder_Create(&decoder) != 0) return false;
  const FrameRef frame = sample.Ref();
  RenderInfo info{};
  // The render information is asked for only once decompression succeeded; otherwise `info` stays
  // zeroed and the reported size is 0 x 0.
  const bool decoded = VideoDecoder_DecompressImage(decoder, &frame) == 0 &&
                       VideoDecoder_GetRenderInfo(decoder, &info) == 0;
  VideoDecoder_Destroy(decoder);
  *width = info.width;
  *height = info.height;
  return decoded && info.codecType == kCodecJpeg;
}

}  // namespace Zel::LiveTesting
