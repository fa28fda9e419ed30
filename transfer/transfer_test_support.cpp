// Test support of the transfer tests: recording, expected samples, callbacks, streamer.
#include "transfer/transfer_test_support.h"

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

#include "media/tools/test_pattern.h"
#include "outside/zel_dbi.h"

namespace Zel::TransferTesting {

// Produces the test recording, works out from it which samples a transfer should deliver, and
// captures what a streamer really delivers so that the two can be compared. RecordSegment writes
// generated pictures to the store and keeps a parallel list per channel, from which TransferRange
// and KeyFrameFor derive expectations. Callbacks fill a ReceivedLog while RunTransfer drives the
// streamer and tags each picture with its call number. Both sides hash payloads with HashBytes, so
// content is compared without keeping the bytes. The fixture shares one store per suite and checks
// after each test that the streamer gave back its handles, blocks and callback references.
uint64_t HashBytes(const uint8_t* bytes, uint32_t length) {
  // FNV-1a: stable and cheap enough for test payloads.
  uint64_t hash = 14695981039346656037ULL;
  for (uint32_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ULL;
  }
  return hash;
}

// --- RecordedStore ------------------------------------------------------------------------

bool RecordedStore::RecordSegment(int64_t channelId, uint64_t startTime, uint32_t frames,
                                  uint32_t keyInterval) {
  Media::TestPattern::Options options;
  options.width = 96;
  options.height = 64;
  options.frameRate = 1000 / kFrameSpacing;
  options.keyInterval = keyInterval;
  options.frames = frames;
  options.startTime = startTime;
  std::vector<Media::Sample> encoded;
  const Media::Status status = Media::TestPattern::Generate(options, &encoded);
  EXPECT_TRUE(status.ok()) << status.message();
  if (!status.ok() || encoded.size() != frames) return false;

  auto channel = std::find_if(channels_.begin(), channels_.end(),
                              [&](const ChannelSamples& c) { return c.channelId == channelId; });
  if (channel == channels_.end()) {
    channels_.push_back(ChannelSamples{channelId, {}});
    // push_back may reallocate and invalidate iterators, so the position is taken anew. A later
    // segment of the same channel finds this entry and appends to it.
    channel = channels_.end() - 1;
  }
  uint64_t recorder = 0;
  EXPECT_NE(ZelRecorder_Create(server(), channelId, &recorder), 0);
  if (recorder == 0) return false;
  bool written = true;
  for (Media::Sample& sample : encoded) {
    RecordedSample recorded;
    const std::vector<uint8_t>& bytes = sample.bytes();
    if (ZelRecorder_Write(recorder, bytes.data(), static_cast<uint32_t>(bytes.size()),
                          &recorded.sampleId) == 0) {
      ADD_FAILURE() << "ZelRecorder_Write failed";
      written = false;
      // Leaves the loop rather than the method, so that the recorder is still destroyed below.
      break;
    }
    recorded.time = sample.timeStamp();
    recorded.keyFrame = sample.keyFrame();
    // A differential picture is decoded from the channel's last key frame.
    recorded.backLink = recorded.keyFrame || channel->samples.empty()
                            ? recorded.sampleId
                            : channel->samples.back().backLink;
    const std::span<const uint8_t> payload = sample.payload();
    recorded.payloadHash = HashBytes(payload.data(), static_cast<uint32_t>(payload.size()));
    recorded.payloadLength = static_cast<uint32_t>(payload.size());
    // Appended only after backLink is set, because the next picture copies it from back(). With a
    // key interval of 25, pictures 0 to 24 carry the id of picture 0, and picture 25 starts again
    // with its own.
    channel->samples.push_back(recorded);
  }
  ZelRecorder_Destroy(recorder);
  return written;
}

const std::vector<RecordedSample>* RecordedStore::Find(int64_t channelId) const {
  for (const ChannelSamples& channel : channels_) {
    if (channel.channelId == channelId) return &channel.samples;
  }
  return nullptr;
}

std::vector<RecordedSample> RecordedStore::Samples(int64_t channelId) const {
  const std::vector<RecordedSample>* samples = Find(channelId);
  return samples != nullptr ? *samples : std::vector<RecordedSample>{};
}

std::vector<RecordedSample> RecordedStore::TransferRange(int64_t channelId, uint64_t start,
                                                         std::optional<uint64_t> end) const {
  const std::vector<RecordedSample> samples = Samples(channelId);
  // Testing the end here too keeps a range that lies in a gap empty. For kChannel, At(12000) to
  // At(15000) falls between the last picture of segment A at 9960 and segment B at 20500, so
  // nothing matches.
  const auto first = std::find_if(samples.begin(), samples.end(), [&](const RecordedSample& s) {
    return s.time >= start && (!end || s.time < *end);
  });
  if (first == samples.end()) return {};
  std::vector<RecordedSample> range;
  for (const RecordedSample& sample : samples) {
    // Starts at the key frame, which may lie before start: for At(1500) the first match is the
    // picture at 1520, whose backLink leads to the one at 1000. This relies on sample ids rising
    // in recording order.
    if (sample.sampleId < first->backLink) continue;
    // Stopping at the first late sample is right only while a channel's segments are recorded in
    // ascending time.
    if (end && sample.time >= *end) break;
    range.push_back(sample);
  }
  return range;
}

// The front of an open-ended range is the key frame behind the first sample at or after `time`. A
// time inside a gap therefore gives the next segment's first key frame, and a time after the last
// sample gives nothing.
std::optional<RecordedSample> RecordedStore::KeyFrameFor(int64_t channelId, uint64_t time) const {
  const std::vector<RecordedSample> range = TransferRange(channelId, time, std::nullopt);
  if (range.empty()) return std::nullopt;
  return range.front();
}

std::unique_ptr<RecordedStore> RecordStandardChannels() {
  auto store = std::make_unique<RecordedStore>();
  if (store->server() == 0) {
    ADD_FAILURE() << "no store";
    return nullptr;
  }
  // Order matters: kChannel's segments go in by ascending time, and the other channel is written
  // between them, so its rows separate the two.
  if (!store->RecordSegment(kChannel, At(0), kSegmentFrames, kKeyInterval) ||
      !store->RecordSegment(kOtherChannel, At(2000), 75, kKeyInterval) ||
      !store->RecordSegment(kChannel, At(kSegmentBOffset), kSegmentFrames, kKeyInterval)) {
    return nullptr;
  }
  return store;
}

std::vector<std::string> TransferTestSettings() {
  // The dword is hexadecimal: 00000032 is 50.
  return {"\"tSQlMinTransferTimeout\"=dword:00000032"};
}

// --- Log ----------------------------------------------------------------------------------

void ReceivedLog::AddPicture(int64_t channelId, const SampleHeader*, const PictureInfo* picture,
                             const uint8_t* payload, uint32_t payloadLength,
                             const DeliveryInfo* info) {
  ReceivedFrame frame;
  frame.channelId = channelId;
  if (info != nullptr) {
    frame.sampleId = info->sampleId;
    frame.flags = info->flags;
  }
  if (picture != nullptr) {
    // Keeps the low 48 bits, which hold store times in full (kRecordingStart is about 1.3e13, the
    // limit about 2.8e14), so the value compares directly with RecordedSample::time.
    frame.timeStamp = picture->timeStamp & 0xFFFFFFFFFFFFULL;
    frame.keyFrame = picture->differentialType == 0;
  }
  frame.payloadHash = payload != nullptr ? HashBytes(payload, payloadLength) : 0;
  frame.payloadLength = payloadLength;
  // Taken after the hashing to keep the lock short; call_ is read under it because SetCall may run
  // on another thread.
  std::lock_guard lock(mutex_);
  frame.call = call_;
  frames_.push_back(frame);
}

void ReceivedLog::AddStatus(uint32_t status) {
  std::lock_guard lock(mutex_);
  statuses_.push_back(status);
}

void ReceivedLog::SetCall(int call) {
  std::lock_guard lock(mutex_);
  call_ = call;
}

std::vector<ReceivedFrame> ReceivedLog::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<uint32_t> ReceivedLog::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

void ReceivedLog::Clear() {
  std::lock_guard lock(mutex_);
  call_ = 0;
  frames_.clear();
  statuses_.clear();
}

// --- Transfer runs ------------------------------------------------------------------------

std::vector<uint32_t> RunTransfer(IZelMediaStreamer& streamer, ReceivedLog& log, uint64_t start,
                                  std::optional<uint64_t> end, uint32_t intervalSeconds,
                                  uint32_t chunk, int maxCalls) {
  std::vector<uint32_t> results;
  log.SetCall(0);
  const uint64_t until = end.value_or(0);
  results.push_back(
      streamer.BeginTransfer(&start, end ? &until : nullptr, intervalSeconds, chunk, 0));
  // The number of results so far is also the next call's number: after BeginTransfer it is 1. If
  // maxCalls ends the loop, the last result is still 1, which tells a cut-off run from a finished
  // one.
  while (results.back() == 1 && static_cast<int>(results.size()) < maxCalls) {
    log.SetCall(static_cast<int>(results.size()));
    results.push_back(streamer.TransferNext(intervalSeconds));
  }
  return results;
}

StoreCounts CurrentStoreCounts() {
  StoreCounts counts;
  ZelDBITest_Counts(&counts.handles, &counts.blocks);
  return counts;
}

// --- Fixture ------------------------------------------------------------------------------

std::unique_ptr<Testing::SettingsFile> StandardRecordingTest::settings_;
std::unique_ptr<RecordedStore> StandardRecordingTest::store_;

void StandardRecordingTest::SetUpTestSuite() {
  // The settings are put in place before the store is opened, and TearDownTestSuite removes them
  // after it.
  settings_ = std::make_unique<Testing::SettingsFile>(TransferTestSettings());
  store_ = RecordStandardChannels();
}

void StandardRecordingTest::TearDownTestSuite() {
  store_.reset();
  settings_.reset();
}

void StandardRecordingTest::SetUp() {
  ASSERT_NE(store_, nullptr);
  // Counted before the streamer exists, so handles the shared store already holds are not blamed
  // on the test.
  baseline_ = CurrentStoreCounts();
  streamer_ = std::make_unique<StreamerRef>(store_->server(), kChannel);
  ASSERT_TRUE(*streamer_);
  (*streamer_)->SetCallback(&client_);
}

void StandardRecordingTest::TearDown() {
  // The streamer must go first, since whatever it still holds would show up in the counts and in
  // the client's references.
  streamer_.reset();
  const StoreCounts afterRelease = CurrentStoreCounts();
  EXPECT_EQ(afterRelease.handles, baseline_.handles);
  EXPECT_EQ(afterRelease.blocks, 0U);
  EXPECT_EQ(client_.references(), 0U);
}

}  // namespace Zel::TransferTesting
