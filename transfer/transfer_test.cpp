// End-to-end tests of the recording transfer on a recorded SQLite store, through the factory
// and the streamer interface: chunks, flags, time-lapse, ranges without samples, bad calls
// and a store that fails.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/deliver_records.h"
#include "outside/zel_dbi.h"
#include "transfer/transfer_test_support.h"

namespace Zel::TransferTesting {
namespace {

// What one call of a plain transfer must deliver and return.
struct ExpectedCall {
  std::vector<RecordedSample> records;
  std::vector<uint32_t> flags;
  uint32_t result = 0;
};

// The calls of a plain transfer of `range` with `chunk` records per call (chunk >= 1). Every
// fetch asks for `chunk` records: the first batch (from the first match) reports the begin of
// the data, a later batch that holds the last record the end; the end marks every record of
// its batch with 0x40 and ends the call with 0, and the record that completes a chunk carries
// 0x80. A short first batch meets the end at the next fetch of the same call; a full one at
// the next call.
std::vector<ExpectedCall> PlainTransferCalls(const std::vector<RecordedSample>& range,
                                             uint32_t chunk) {
  if (range.empty()) return {ExpectedCall{}};
  std::vector<ExpectedCall> calls;
  for (std::size_t first = 0; first < range.size(); first += chunk) {
    const std::size_t end = std::min(range.size(), first + chunk);
    const bool lastBatch = end == range.size();
    const bool endOfData = lastBatch && first > 0;
    ExpectedCall call;
    call.records.assign(range.begin() + static_cast<std::ptrdiff_t>(first),
                        range.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::size_t i = first; i < end; ++i) {
      uint32_t flags = (i - first + 1 == chunk) ? kFlagTransferChunkEnd : 0;
      if (endOfData) flags |= kFlagEndOfData;
      call.flags.push_back(flags);
    }
    call.result = endOfData || call.records.size() < chunk ? 0 : 1;
    calls.push_back(call);
  }
  if (calls.back().result == 1) calls.push_back(ExpectedCall{});
  return calls;
}

std::vector<std::vector<ReceivedFrame>> FramesByCall(const std::vector<ReceivedFrame>& frames,
                                                     std::size_t calls) {
  std::vector<std::vector<ReceivedFrame>> byCall(calls);
  for (const ReceivedFrame& frame : frames) {
    if (frame.call >= 0 && static_cast<std::size_t>(frame.call) < calls) {
      byCall[frame.call].push_back(frame);
    } else {
      ADD_FAILURE() << "picture " << frame.sampleId << " in call " << frame.call;
    }
  }
  return byCall;
}

// The picture is the recorded sample, delivered whole on the transfer's channel.
void ExpectSameSample(const ReceivedFrame& frame, const RecordedSample& sample) {
  EXPECT_EQ(frame.sampleId, sample.sampleId);
  EXPECT_EQ(frame.channelId, kChannel);
  EXPECT_EQ(frame.timeStamp, sample.time);
  EXPECT_EQ(frame.keyFrame, sample.keyFrame);
  EXPECT_EQ(frame.payloadLength, sample.payloadLength);
  EXPECT_EQ(frame.payloadHash, sample.payloadHash);
}

class TransferTest : public StandardRecordingTest {
 protected:
  void TearDown() override {
    if (streamer_ && *streamer_) {
      (*streamer_)->EndTransfer();
      // Nothing of the transfer is left once it has ended.
      const StoreCounts afterEnd = CurrentStoreCounts();
      EXPECT_EQ(afterEnd.blocks, 0U);
    }
    StandardRecordingTest::TearDown();
  }

  ZelMediaStreamer& object() { return streamer_->object(); }
};

// --- Plain transfers ------------------------------------------------------------------------

struct RangeCase {
  const char* name;
  int64_t start;               // milliseconds after kRecordingStart
  std::optional<int64_t> end;  // likewise; none: no upper bound
  uint32_t chunk;
};

TEST_F(TransferTest, DeliversEveryPictureOfTheRangeOnceInChunksFromItsKeyFrame) {
  const RangeCase cases[] = {
      {"starts mid-picture-group, ends exactly on a sample", 1500, 3200, 7},
      {"starts before the recording, range a multiple of the chunk", -10000, 2000, 10},
      {"ends after the recording", 25000, 60000, 16},
      {"across the gap", 9000, 22000, 25},
      {"no end", 28000, std::nullopt, 20},
      {"chunk larger than the range", 3000, 3400, 100},
      {"range exactly one chunk", 3000, 3400, 10},
      {"starts in the gap", 12000, 21000, 5},
      {"one differential sample", 3960, 3961, 4},
      {"chunk of one", 7990, 8100, 1},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    client_.log.Clear();
    const std::optional<uint64_t> end = c.end ? std::optional<uint64_t>(At(*c.end)) : std::nullopt;
    const std::vector<RecordedSample> range = store().TransferRange(kChannel, At(c.start), end);
    ASSERT_FALSE(range.empty());
    ASSERT_TRUE(range.front().keyFrame);
    const std::vector<ExpectedCall> expected = PlainTransferCalls(range, c.chunk);

    const std::vector<uint32_t> results =
        RunTransfer(streamer(), client_.log, At(c.start), end, 0, c.chunk);
    ASSERT_EQ(results.size(), expected.size());
    const auto byCall = FramesByCall(client_.log.frames(), results.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      SCOPED_TRACE("call " + std::to_string(k));
      EXPECT_EQ(results[k], expected[k].result);
      ASSERT_EQ(byCall[k].size(), expected[k].records.size());
      for (std::size_t i = 0; i < byCall[k].size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        ExpectSameSample(byCall[k][i], expected[k].records[i]);
        EXPECT_EQ(byCall[k][i].flags, expected[k].flags[i]);
      }
    }
    streamer().EndTransfer();
    EXPECT_EQ(CurrentStoreCounts().blocks, 0U);
  }
}

// On the transcoding way the streamer's encoder goes on from whatever it encoded before; a
// transfer is a stream of its own that its client must be able to decode from its first
// picture: that picture is due at once and encoded as a key frame, every time.
TEST_F(TransferTest, OnTheTranscodingWayEachTransferStartsWithAKeyFrame) {
  streamer().SetOutputSize(48, 32);
  const struct {
    const char* name;
    int64_t start;  // milliseconds after kRecordingStart
    int64_t end;
  } cases[] = {
      {"the first transfer", 0, 1500},
      {"one later in the recording", 2000, 3500},
      {"one earlier again", 500, 1200},
      {"one starting mid-picture-group", 5500, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.log.Clear();
    RunTransfer(streamer(), client_.log, At(c.start), At(c.end), 0, 10);
    const std::vector<ReceivedFrame> frames = client_.log.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().keyFrame);
    EXPECT_FALSE(frames.back().keyFrame) << "the encoder goes on within a transfer";
    streamer().EndTransfer();
  }
}

TEST_F(TransferTest, ChunkZeroLetsTheLibraryChooseAndMarksTheFirstPictureOfEachCall) {
  const std::vector<RecordedSample> range =
      store().TransferRange(kChannel, At(-1000), std::nullopt);
  ASSERT_EQ(range.size(), 2 * kSegmentFrames);
  const std::vector<uint32_t> results =
      RunTransfer(streamer(), client_.log, At(-1000), std::nullopt, 0, 0);
  const std::vector<ReceivedFrame> frames = client_.log.frames();
  ASSERT_EQ(frames.size(), range.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    ExpectSameSample(frames[i], range[i]);
    // One record completes a chunk of one: the first of each call, whatever the batch size.
    const bool firstOfCall = i == 0 || frames[i - 1].call != frames[i].call;
    EXPECT_EQ((frames[i].flags & kFlagTransferChunkEnd) != 0, firstOfCall);
    // Only the batch that reached the end, the last call's, carries the end flag.
    EXPECT_EQ((frames[i].flags & kFlagEndOfData) != 0, frames[i].call == frames.back().call);
  }
  ASSERT_GE(results.size(), 2U);
  EXPECT_EQ(results.back(), 0U);
  for (std::size_t k = 0; k + 1 < results.size(); ++k) EXPECT_EQ(results[k], 1U);
  // Every call but the last delivered a whole batch, more than the chunk of one.
  EXPECT_LT(results.size(), range.size());
}

// --- Time-lapse -----------------------------------------------------------------------------

struct TimeLapseCase {
  const char* name;
  int64_t start;
  std::optional<int64_t> end;
  uint32_t intervalSeconds;
  uint32_t chunk;
  std::vector<int64_t> keyFrames;  // times of the key frames delivered, after kRecordingStart
  std::vector<uint32_t> results;   // of BeginTransfer, then of each TransferNext
  bool lastAtEnd;                  // the last key frame came in the batch that met the end
};

TEST_F(TransferTest, TimeLapseDeliversOneKeyFramePerIntervalAndRestartsAfterAGap) {
  const TimeLapseCase cases[] = {
      // 0, 3, 6, 9 s in segment A; 12 s finds 20.5 s, more than 5 s late: the count starts
      // again there.
      {"whole recording",
       0,
       std::nullopt,
       3,
       2,
       {0, 3000, 6000, 9000, 20500, 23500, 26500, 29500},
       {1, 1, 1, 0},
       true},
      // The start needs the key frame at 1 s; 6 s is within 5 s of the expected 5.5 s and does
      // not restart the count; 25.5 s is still in the range, so 24.5 s is not its end.
      {"mid-group start, bounded", 1500, 26000, 4, 3, {1000, 6000, 20500, 24500}, {1, 0}, false},
      // 12 s finds 20.5 s: the count restarts there, and 32.5 s is beyond the recording.
      {"restart after the gap", 0, std::nullopt, 12, 1, {0, 20500}, {1, 1, 0}, false},
  };
  for (const TimeLapseCase& c : cases) {
    SCOPED_TRACE(c.name);
    client_.log.Clear();
    const std::optional<uint64_t> end = c.end ? std::optional<uint64_t>(At(*c.end)) : std::nullopt;
    const std::vector<uint32_t> results =
        RunTransfer(streamer(), client_.log, At(c.start), end, c.intervalSeconds, c.chunk);
    EXPECT_EQ(results, c.results);
    const std::vector<ReceivedFrame> frames = client_.log.frames();
    ASSERT_EQ(frames.size(), c.keyFrames.size());
    const std::vector<RecordedSample> all = store().Samples(kChannel);
    std::vector<int> perCall(results.size(), 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("key frame " + std::to_string(i));
      const auto sample = std::find_if(all.begin(), all.end(), [&](const RecordedSample& s) {
        return s.time == At(c.keyFrames[i]);
      });
      ASSERT_NE(sample, all.end());
      ASSERT_TRUE(sample->keyFrame);
      ExpectSameSample(frames[i], *sample);
      const int positionInCall = ++perCall[frames[i].call];
      EXPECT_EQ((frames[i].flags & kFlagTransferChunkEnd) != 0,
                positionInCall == static_cast<int>(c.chunk));
      const bool last = i + 1 == frames.size();
      EXPECT_EQ((frames[i].flags & kFlagEndOfData) != 0, last && c.lastAtEnd);
    }
    // Each call but the last delivers a whole chunk of key frames.
    for (std::size_t k = 0; k + 1 < results.size(); ++k) {
      EXPECT_EQ(perCall[k], static_cast<int>(c.chunk));
    }
    streamer().EndTransfer();
  }
}

// --- Ranges without pictures ----------------------------------------------------------------

TEST_F(TransferTest, RangesWithoutPicturesFindNothing) {
  const RangeCase cases[] = {
      {"before the recording", -60000, -1000, 10},
      {"after the recording", 40000, 50000, 10},
      {"after the recording, no end", 40000, std::nullopt, 10},
      {"inside the gap", 11000, 20000, 10},
      {"empty range", 5000, 5000, 10},
      {"inverted range", 6000, 2000, 10},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    client_.log.Clear();
    const uint64_t start = At(c.start);
    const uint64_t end = c.end ? At(*c.end) : 0;
    EXPECT_EQ(streamer().BeginTransfer(&start, c.end ? &end : nullptr, 0, c.chunk, 0), 0U);
    EXPECT_EQ(streamer().TransferNext(0), 0);
    EXPECT_TRUE(client_.log.frames().empty());
    streamer().EndTransfer();
    EXPECT_EQ(CurrentStoreCounts().blocks, 0U);
  }
}

// --- Calls out of order and refused calls ---------------------------------------------------

TEST_F(TransferTest, CallsWithoutAnOpenTransferDoNothing) {
  const StoreCounts before = CurrentStoreCounts();
  EXPECT_EQ(streamer().TransferNext(0), 0);
  streamer().EndTransfer();
  streamer().EndTransfer();
  EXPECT_EQ(streamer().TransferNext(3), 0);
  EXPECT_TRUE(client_.log.frames().empty());
  EXPECT_EQ(CurrentStoreCounts().handles, before.handles);

  // After a transfer has ended, further calls find nothing either.
  const std::vector<uint32_t> results =
      RunTransfer(streamer(), client_.log, At(3000), At(3400), 0, 4);
  EXPECT_EQ(results, (std::vector<uint32_t>{1, 1, 0}));
  EXPECT_EQ(client_.log.frames().size(), 10U);
  EXPECT_EQ(streamer().TransferNext(0), 0);
  streamer().EndTransfer();
  EXPECT_EQ(streamer().TransferNext(0), 0);
  streamer().EndTransfer();
  EXPECT_EQ(client_.log.frames().size(), 10U);
  EXPECT_EQ(CurrentStoreCounts().handles, before.handles);
}

TEST_F(TransferTest, NullStartIsRefused) {
  const StoreCounts before = CurrentStoreCounts();
  const uint64_t end = At(5000);
  EXPECT_EQ(streamer().BeginTransfer(nullptr, &end, 0, 10, 0), 0U);
  EXPECT_EQ(streamer().BeginTransfer(nullptr, nullptr, 2, 10, 0), 0U);
  EXPECT_EQ(streamer().TransferNext(0), 0);
  EXPECT_TRUE(client_.log.frames().empty());
  EXPECT_EQ(CurrentStoreCounts().handles, before.handles);
}

TEST_F(TransferTest, WithoutAClientCallbackNothingIsTransferred) {
  streamer().SetCallback(nullptr);
  const StoreCounts before = CurrentStoreCounts();
  const uint64_t start = At(0);
  EXPECT_EQ(streamer().BeginTransfer(&start, nullptr, 0, 10, 0), 0U);
  EXPECT_EQ(CurrentStoreCounts().handles, before.handles);

  // A callback removed during a transfer stops it without losing the position.
  streamer().SetCallback(&client_);
  EXPECT_EQ(streamer().BeginTransfer(&start, nullptr, 0, 10, 0), 1U);
  streamer().SetCallback(nullptr);
  EXPECT_EQ(streamer().TransferNext(0), 0);
  streamer().SetCallback(&client_);
  EXPECT_EQ(streamer().TransferNext(0), 1);
  const std::vector<RecordedSample> range = store().TransferRange(kChannel, start, std::nullopt);
  const std::vector<ReceivedFrame> frames = client_.log.frames();
  ASSERT_EQ(frames.size(), 20U);
  for (std::size_t i = 0; i < frames.size(); ++i) ExpectSameSample(frames[i], range[i]);
}

TEST_F(TransferTest, ASecondBeginReplacesTheFirstTransfer) {
  const uint64_t firstStart = At(0);
  EXPECT_EQ(streamer().BeginTransfer(&firstStart, nullptr, 0, 5, 0), 1U);
  const StoreCounts duringFirst = CurrentStoreCounts();
  client_.log.Clear();

  const std::vector<uint32_t> results =
      RunTransfer(streamer(), client_.log, At(21000), At(22000), 0, 8);
  // The first transfer's handles went with the second begin.
  const std::vector<RecordedSample> range = store().TransferRange(kChannel, At(21000), At(22000));
  const std::vector<ReceivedFrame> frames = client_.log.frames();
  ASSERT_EQ(frames.size(), range.size());
  for (std::size_t i = 0; i < frames.size(); ++i) ExpectSameSample(frames[i], range[i]);
  EXPECT_EQ(results.back(), 0U);
  EXPECT_EQ(CurrentStoreCounts().handles, duringFirst.handles);
}

TEST_F(TransferTest, ABeginThatCannotMakeItsHandlesLeavesTheOpenTransferAsItWas) {
  const uint64_t firstStart = At(0);
  ASSERT_EQ(streamer().BeginTransfer(&firstStart, nullptr, 0, 5, 0), 1U);
  const StoreCounts duringFirst = CurrentStoreCounts();
  const uint64_t secondStart = At(21000);
  ZelDBITest_FailCall("ZelServer_CreateDataPacket", 2);
  EXPECT_EQ(streamer().BeginTransfer(&secondStart, nullptr, 0, 8, 0), 0U);
  ZelDBITest_FailCall("ZelServer_CreateDataPacket", 0);
  EXPECT_EQ(CurrentStoreCounts().handles, duringFirst.handles);
  EXPECT_EQ(streamer().TransferNext(0), 1);
  const std::vector<RecordedSample> range =
      store().TransferRange(kChannel, firstStart, std::nullopt);
  const std::vector<ReceivedFrame> frames = client_.log.frames();
  ASSERT_EQ(frames.size(), 10U);
  for (std::size_t i = 0; i < frames.size(); ++i) ExpectSameSample(frames[i], range[i]);
}

// --- Empty batches that are not the end -----------------------------------------------------

TEST_F(TransferTest, AnAbortedFetchEndsTheCallAndTheNextCallGoesOnFromTheSamePlace) {
  struct Case {
    const char* name;
    uint32_t intervalSeconds;
    uint32_t chunk;
  };
  for (const Case& c : {Case{"plain", 0, 10}, Case{"time-lapse", 2, 2}}) {
    SCOPED_TRACE(c.name);
    // The run without a fault is what the run with one must deliver.
    client_.log.Clear();
    RunTransfer(streamer(), client_.log, At(500), At(25000), c.intervalSeconds, c.chunk);
    std::vector<int64_t> expected;
    for (const ReceivedFrame& frame : client_.log.frames()) expected.push_back(frame.sampleId);
    streamer().EndTransfer();
    ASSERT_GT(expected.size(), 3 * c.chunk);

    client_.log.Clear();
    const uint64_t start = At(500);
    const uint64_t end = At(25000);
    ASSERT_EQ(streamer().BeginTransfer(&start, &end, c.intervalSeconds, c.chunk, 0), 1U);
    ASSERT_EQ(client_.log.frames().size(), c.chunk);
    // The next batch's fetch is given up: its accept finds an empty batch that is not the end.
    ASSERT_NE(object().transfer.transferCurrentPacket, 0U);
    ASSERT_NE(ZelDataPacket_AbortEx(object().transfer.transferCurrentPacket, 3), 0);
    EXPECT_EQ(streamer().TransferNext(c.intervalSeconds), 1);
    EXPECT_EQ(client_.log.frames().size(), c.chunk);
    // The next call asks again from the same place.
    EXPECT_EQ(streamer().TransferNext(c.intervalSeconds), 1);
    const std::size_t afterRetry = client_.log.frames().size();
    EXPECT_EQ(afterRetry, 2 * c.chunk);
    ASSERT_NE(ZelDataPacket_AbortEx(object().transfer.transferCurrentPacket, 3), 0);
    EXPECT_EQ(streamer().TransferNext(c.intervalSeconds), 1);
    int calls = 0;
    while (streamer().TransferNext(c.intervalSeconds) == 1 && ++calls < 1000) {
    }
    std::vector<int64_t> delivered;
    for (const ReceivedFrame& frame : client_.log.frames()) delivered.push_back(frame.sampleId);
    EXPECT_EQ(delivered, expected);
    streamer().EndTransfer();
    EXPECT_EQ(CurrentStoreCounts().blocks, 0U);
  }
}

// --- A failing store ------------------------------------------------------------------------

struct FaultCase {
  const char* function;
  uint32_t nth;
  bool reported;  // the failure happens before the first fetch: BeginTransfer traces it
};

// After a failure the streamer is still good for a full transfer.
void ExpectCleanTransfer(IZelMediaStreamer& streamer, ClientCallback& client,
                         const RecordedStore& store) {
  client.log.Clear();
  const std::vector<uint32_t> results =
      RunTransfer(streamer, client.log, At(8000), At(9000), 0, 10);
  EXPECT_EQ(results.back(), 0U);
  const std::vector<RecordedSample> range = store.TransferRange(kChannel, At(8000), At(9000));
  const std::vector<ReceivedFrame> frames = client.log.frames();
  ASSERT_EQ(frames.size(), range.size());
  for (std::size_t i = 0; i < frames.size(); ++i) ExpectSameSample(frames[i], range[i]);
  streamer.EndTransfer();
}

TEST_F(TransferTest, AFailingStoreEndsBeginTransferWithZero) {
  const FaultCase cases[] = {
      {"ZelServer_CreateDataSet", 1, true},    {"ZelServer_CreateDataPacket", 1, true},
      {"ZelServer_CreateDataPacket", 2, true}, {"ZelDataPacket_ExecuteSqlW", 1, true},
      {"ZelDataPacket_AcceptEx", 1, true},     {"ZelDataPacket_AsInt64", 1, true},
      {"ZelDataSet_OpenSqlW", 1, true},        {"ZelDataSet_FindField", 3, true},
      {"ZelDataPacket_FetchA", 1, true},       {"ZelDataPacket_AcceptEx", 2, false},
      {"ZelDataPacket_Bookmark", 1, false},    {"ZelDataPacket_FetchA", 2, false},
      {"ZelDataPacket_AsBlob", 3, false},
  };
  const StoreCounts before = CurrentStoreCounts();
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    client_.log.Clear();
    const uint64_t start = At(1000);
    const uint64_t end = At(5000);
    ::testing::internal::CaptureStdout();
    ZelDBITest_FailCall(c.function, c.nth);
    const uint32_t result = streamer().BeginTransfer(&start, &end, 0, 10, 0);
    ZelDBITest_FailCall(c.function, 0);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0U);
    EXPECT_EQ(output.find("Exception ") != std::string::npos, c.reported) << output;
    if (c.reported) {
      EXPECT_NE(output.find("\r\n"), std::string::npos);
    }
    // What was delivered before the failure is a beginning of the range, nothing more.
    const std::vector<ReceivedFrame> frames = client_.log.frames();
    const std::vector<RecordedSample> range = store().TransferRange(kChannel, start, end);
    ASSERT_LE(frames.size(), 10U);
    for (std::size_t i = 0; i < frames.size(); ++i) ExpectSameSample(frames[i], range[i]);
    // Before the first fetch nothing is outstanding: a further call finds the end at once.
    // (A failure injected later leaves the fetch it hit untouched, so the transfer may go on.)
    if (c.reported) {
      EXPECT_EQ(streamer().TransferNext(0), 0);
      EXPECT_TRUE(client_.log.frames().empty());
    }
    streamer().EndTransfer();
    EXPECT_EQ(CurrentStoreCounts().blocks, 0U);
    EXPECT_EQ(CurrentStoreCounts().handles, before.handles);
    ExpectCleanTransfer(streamer(), client_, store());
  }
}

TEST_F(TransferTest, AStoreFailingMidTransferEndsTheCallWithZero) {
  struct MidFault {
    const char* function;
    uint32_t nth;
    bool plain;      // called by a plain transfer's steps
    bool timeLapse;  // called by a time-lapse transfer's steps
  };
  const MidFault cases[] = {
      {"ZelDataPacket_AcceptEx", 1, true, true},    {"ZelDataPacket_FetchA", 1, true, false},
      {"ZelDataPacket_FetchW", 1, false, true},     {"ZelDataPacket_Bookmark", 1, true, true},
      {"ZelDataPacket_AsBlob", 4, true, true},      {"ZelDataPacket_AsInt64", 2, true, true},
      {"ZelDataPacket_AsDateTime", 1, false, true},
  };
  const StoreCounts before = CurrentStoreCounts();
  for (const MidFault& c : cases) {
    for (const uint32_t interval : {0U, 1U}) {
      SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth) + " interval " +
                   std::to_string(interval));
      client_.log.Clear();
      const uint64_t start = At(1000);
      ASSERT_EQ(streamer().BeginTransfer(&start, nullptr, interval, 5, 0), 1U);
      ZelDBITest_FailCall(c.function, c.nth);
      const uint8_t result = streamer().TransferNext(interval);
      ZelDBITest_FailCall(c.function, 0);
      EXPECT_EQ(result, (interval == 0 ? c.plain : c.timeLapse) ? 0 : 1);
      streamer().EndTransfer();
      EXPECT_EQ(CurrentStoreCounts().blocks, 0U);
      EXPECT_EQ(CurrentStoreCounts().handles, before.handles);
    }
  }
  ExpectCleanTransfer(streamer(), client_, store());
}

}  // namespace
}  // namespace Zel::TransferTesting
