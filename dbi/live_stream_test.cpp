// Live streams: samples of this process at once, samples of another process through the store
// monitor, nothing before Start or after Stop, the newest key frame on a peek, close with and
// without discarding, the two-second queue, parameters seen by the recorder, and misuse.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "dbi/live_queue.h"
#include "dbi/test_store.h"
#include "outside/zel_dbi.h"
#include "platform/sync.h"

namespace Zel::DBI::Testing {
namespace {

// Drives live streams through the exported ZelLiveStream calls, once for each backend. The fixture
// opens streams, the tests record samples and then drain the queues to compare sample ids and
// flags. A sample written in this process is queued before the write returns, so those tests check
// the data event with a zero timeout. Samples of the writer process arrive through the store
// monitor, and that test waits on the event.
constexpr StreamParameters kContinuous{24, 0, 0, 0, 1, 1, 0, 40};

class LiveTest : public StoreTest {
 protected:
  // The streams are destroyed before the base class tears down, and with them go pictures that a
  // test took but did not give back.
  void TearDown() override {
    for (uint64_t stream : streams_) ZelLiveStream_Destroy(stream);
    StoreTest::TearDown();
  }

  // A stream of `channel`, opened (its data event in *event) and started when asked.
  uint64_t OpenStream(int64_t channel, HANDLE* event, bool start = true,
                      const StreamParameters& parameters = kContinuous) {
    uint64_t stream = 0;
    EXPECT_TRUE(ZelServer_CreateLiveStream(server_, &stream));
    // Noted before Open is tried, so TearDown destroys the handle even when opening fails.
    streams_.push_back(stream);
    const LiveOpenRequest request{24, 1, channel};
    const uint32_t openMode = 3;
    EXPECT_TRUE(ZelLiveStream_Open(stream, &request, nullptr, event, &openMode, &parameters))
        << ReadLastError().description;
    if (start) {
      EXPECT_TRUE(ZelLiveStream_Start(stream));
    }
    return stream;
  }

  // Takes every queued picture (giving each back); their sample ids and stream flags.
  std::vector<int64_t> Drain(uint64_t stream, std::vector<uint32_t>* flags = nullptr) {
    std::vector<int64_t> ids;
    // The bound keeps a queue that never reports empty from hanging the test; a normal run leaves
    // at the break.
    for (int i = 0; i < 10000; ++i) {
      LiveDataRecord record{};
      record.structSize = 64;
      record.requestKind = 8;
      uint8_t got = 0;
      EXPECT_TRUE(ZelLiveStream_GetData(stream, &got, &record));
      if (!got) break;
      ids.push_back(record.sampleId);
      if (flags != nullptr) flags->push_back(record.streamFlags);
      // Giving the picture back at once means Drain leaves no block held by the stream.
      EXPECT_TRUE(ZelLiveStream_DoneData(stream, &record, 1, 0, 0));
    }
    return ids;
  }

  std::vector<uint64_t> streams_;
};

// Follows one picture from the write to DoneData, checking the event, the record's pointers and
// the count of held blocks on the way.
TEST_P(LiveTest, SamplesOfThisProcessReachAStartedStreamAtOnce) {
  HANDLE event = nullptr;
  const uint64_t stream = OpenStream(3, &event);
  // The stream is started, but its queue is empty, so the event must still be reset.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  const int64_t key = Record(3, kBaseTime, 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "queued before Write returned";
  const int64_t differential = Record(3, kBaseTime + 40, 1);
  // The hub compares channel ids before it offers a sample, so this one must not show up in the
  // Drain below.
  Record(4, kBaseTime, 0);  // another channel

  LiveDataRecord record{};
  record.structSize = 64;
  record.requestKind = 8;
  uint8_t got = 0;
  ASSERT_TRUE(ZelLiveStream_GetData(stream, &got, &record));
  ASSERT_EQ(got, 1);
  EXPECT_EQ(record.sampleId, key);
  EXPECT_EQ(record.timeStamp, kBaseTime);
  EXPECT_TRUE(record.streamFlags & kLiveFlagKeyFrame);
  ASSERT_NE(record.frame.header, nullptr);
  EXPECT_EQ(record.frame.header->headerLength, 64);
  // The sample is 64 header bytes followed by 32 payload bytes, and the payload pointer lies in
  // the same block as the header.
  EXPECT_EQ(record.frame.payloadLength, 32u);
  EXPECT_EQ(record.frame.payload, reinterpret_cast<uint8_t*>(record.frame.header) + 64);
  EXPECT_EQ(record.frame.picture->timeStamp, kBaseTime);
  EXPECT_EQ(record.frame.payload[0], 0xA5);
  uint64_t blocks = 0;
  ZelDBITest_Counts(nullptr, &blocks);
  EXPECT_EQ(blocks, 1u) << "the picture is held until DoneData";
  ASSERT_TRUE(ZelLiveStream_DoneData(stream, &record, 1, 0, 0));
  EXPECT_EQ(record.frame.header, nullptr);
  ZelDBITest_Counts(nullptr, &blocks);
  EXPECT_EQ(blocks, 0u);

  // One of the two pictures has been taken; the differential one still waits and keeps the event
  // set.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "set while pictures are queued";
  EXPECT_EQ(Drain(stream), std::vector<int64_t>{differential});
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "reset when the queue is empty";
}

TEST_P(LiveTest, NothingFlowsBeforeStartOrAfterStop) {
  HANDLE event = nullptr;
  const uint64_t stream = OpenStream(3, &event, false);
  // Offer refuses this sample, and Start does not bring it back later: the Drain after Start sees
  // only the next one.
  Record(3, kBaseTime, 0);
  // Several monitor periods: the monitor does not deliver to a stream that is not started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(Drain(stream).empty());
  ASSERT_TRUE(ZelLiveStream_Start(stream));
  // A differential picture is accepted as the first one, because the queue waits for a key frame
  // only after an overflow has emptied it.
  const int64_t flowing = Record(3, kBaseTime + 40, 1);
  EXPECT_EQ(Drain(stream), std::vector<int64_t>{flowing});
  ASSERT_TRUE(ZelLiveStream_Stop(stream));
  Record(3, kBaseTime + 80, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Drain(stream).empty());
}

TEST_P(LiveTest, PeekQueuesTheNewestStoredKeyFrameOnce) {
  HANDLE event = nullptr;
  const uint64_t stream = OpenStream(5, &event, false, {24, 0, 0, 0, 1, 0, 0, 40});
  // A peek that finds nothing still succeeds. It marks the stream as peeking but does not start
  // it, so the samples recorded below enter the queue only through the second peek.
  ASSERT_TRUE(ZelLiveStream_PeekPicture(stream));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "no key frame: nothing queued";
  Record(5, kBaseTime, 0);
  // The expected picture: the key frame at +0 is older, the picture at +80 is differential, and
  // the one at +120 belongs to channel 6.
  const int64_t newestKey = Record(5, kBaseTime + 40, 0);
  Record(5, kBaseTime + 80, 1);
  Record(6, kBaseTime + 120, 0);  // another channel's key frame is newer
  ASSERT_TRUE(ZelLiveStream_PeekPicture(stream));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  std::vector<uint32_t> flags;
  EXPECT_EQ(Drain(stream, &flags), std::vector<int64_t>{newestKey});
  ASSERT_EQ(flags.size(), 1u);
  // Peek sets flag 4 and Push adds flag 1 for a key frame, so both bits are present.
  EXPECT_TRUE(flags[0] & kLiveFlagPeek);
  EXPECT_TRUE(flags[0] & kLiveFlagKeyFrame);
}

// Two streams on one channel receive the same two samples and differ only in the discard argument
// of Close.
TEST_P(LiveTest, CloseKeepsOrDiscardsWhatIsQueued) {
  HANDLE keepEvent = nullptr;
  HANDLE dropEvent = nullptr;
  const uint64_t keep = OpenStream(3, &keepEvent);
  const uint64_t drop = OpenStream(3, &dropEvent);
  const int64_t first = Record(3, kBaseTime, 0);
  const int64_t second = Record(3, kBaseTime + 40, 1);
  ASSERT_TRUE(ZelLiveStream_Close(keep, 0));
  ASSERT_TRUE(ZelLiveStream_Close(drop, 1));
  // Discarding empties the queue and resets the event, so a waiting client is not woken for
  // nothing.
  EXPECT_EQ(WaitForSingleObject(dropEvent, 0), WAIT_TIMEOUT);
  Record(3, kBaseTime + 80, 1);  // after Close nothing more arrives
  // GetData and DoneData do not need an attached stream, so the kept pictures can be read after
  // Close.
  EXPECT_EQ(Drain(keep), (std::vector<int64_t>{first, second}));
  EXPECT_TRUE(Drain(drop).empty());
  // Start does need an attached stream, and a closed one cannot be attached again.
  EXPECT_FALSE(ZelLiveStream_Start(keep));
  EXPECT_NE(ReadLastError().description.find("was closed"), std::string::npos);
}

TEST_P(LiveTest, AReaderThatFallsBehindKeepsTwoSecondsFromAKeyFrame) {
  HANDLE event = nullptr;
  const uint64_t stream = OpenStream(3, &event);
  std::vector<int64_t> ids;
  // Key frames fall on i = 0, 25, 50 and 75. At i = 51 the span is 2040 ms and pictures 0 to 24
  // go; at i = 76 it is 3040 - 1000 = 2040 ms and 25 to 49 go. The last picture, at 3960 ms, is
  // 1960 ms after picture 50, so nothing more is dropped.
  for (int i = 0; i < 100; ++i) ids.push_back(Record(3, kBaseTime + i * 40, i % 25 == 0 ? 0 : 1));
  std::vector<uint32_t> flags;
  const std::vector<int64_t> got = Drain(stream, &flags);
  ASSERT_FALSE(got.empty());
  // Key frames every second; the oldest second is dropped whenever the queue spans more than two.
  EXPECT_EQ(got.front(), ids[50]) << "the oldest key frame within two seconds of the newest";
  EXPECT_TRUE(flags.front() & kLiveFlagKeyFrame);
  // The overflow sets this flag on whichever picture is then at the front, here picture 50.
  EXPECT_TRUE(flags.front() & kLiveFlagAfterDrop);
  EXPECT_EQ(got, std::vector<int64_t>(ids.begin() + 50, ids.end()));
}

TEST_P(LiveTest, ParametersOfOpenStreamsAreSeenByTheRecorder) {
  HANDLE event = nullptr;
  // The first value of each stream after the size (1, 2 and 3) tells the streams apart in the
  // checks below.
  const uint64_t one = OpenStream(3, &event, true, {24, 1, 10, 0, 1, 1, 0, 40});
  OpenStream(3, &event, true, {24, 2, 20, 0, 1, 1, 0, 100});
  OpenStream(4, &event, true, {24, 3, 30, 0, 1, 1, 0, 40});
  uint64_t recorder = 0;
  ASSERT_TRUE(ZelRecorder_Create(server_, 3, &recorder));
  recorders_.emplace_back(3, recorder);
  StreamParameters seen[4]{};
  uint32_t count = 0;
  ASSERT_TRUE(ZelRecorder_GetStreamParameters(recorder, seen, 4, &count));
  ASSERT_EQ(count, 2u);
  // The sum 1 + 2 = 3 holds in either order and shows that the stream of channel 4, whose value is
  // 3, is not among them.
  EXPECT_EQ(seen[0].value1 + seen[1].value1, 3u);

  // The last value, 0, is the frame interval; Modify takes over the other fields and leaves the
  // interval at 40.
  const StreamParameters change{24, 7, 70, 0, 1, 1, 0, 0};
  ASSERT_TRUE(ZelLiveStream_ModifyStreamParameter(one, &change));
  ASSERT_TRUE(ZelRecorder_GetStreamParameters(recorder, seen, 1, &count));
  EXPECT_EQ(count, 2u) << "the count of open streams, whatever the capacity";
  ASSERT_TRUE(ZelRecorder_GetStreamParameters(recorder, seen, 4, &count));
  // The modified stream is found by its new value 7, so the test does not depend on the order of
  // the list.
  const StreamParameters& changed = seen[0].value1 == 7 ? seen[0] : seen[1];
  EXPECT_EQ(changed.value1, 7u);
  EXPECT_EQ(changed.value2, 70u);
  EXPECT_EQ(changed.frameInterval, 40u) << "frame interval 0 keeps the interval";

  ASSERT_TRUE(ZelLiveStream_Close(one, 1));
  // A null array with capacity 0 asks for the count alone. The closed stream has left the hub, so
  // one of channel 3 remains.
  ASSERT_TRUE(ZelRecorder_GetStreamParameters(recorder, nullptr, 0, &count));
  EXPECT_EQ(count, 1u);
  // A null array with a capacity above 0 is refused.
  EXPECT_FALSE(ZelRecorder_GetStreamParameters(recorder, nullptr, 2, &count));
}

TEST_P(LiveTest, MisuseIsRefused) {
  uint64_t stream = 0;
  ASSERT_TRUE(ZelServer_CreateLiveStream(server_, &stream));
  streams_.push_back(stream);
  LiveDataRecord record{};
  record.structSize = 64;
  uint8_t got = 0;
  // The record's size is right, so the call gets past the size check and fails because the stream
  // was never opened.
  EXPECT_FALSE(ZelLiveStream_GetData(stream, &got, &record));
  EXPECT_NE(ReadLastError().description.find("not open"), std::string::npos);
  EXPECT_FALSE(ZelLiveStream_Start(stream));
  HANDLE event = nullptr;
  const uint32_t openMode = 3;
  const LiveOpenRequest badSize{16, 1, 3};
  const LiveOpenRequest badKind{24, 2, 3};
  // Open checks size and kind before it creates the core, so both refusals leave the handle
  // unopened and the valid request below can still succeed.
  EXPECT_FALSE(ZelLiveStream_Open(stream, &badSize, nullptr, &event, &openMode, &kContinuous));
  EXPECT_FALSE(ZelLiveStream_Open(stream, &badKind, nullptr, &event, &openMode, &kContinuous));
  const LiveOpenRequest request{24, 1, 3};
  ASSERT_TRUE(ZelLiveStream_Open(stream, &request, nullptr, &event, &openMode, &kContinuous));
  EXPECT_FALSE(ZelLiveStream_Open(stream, &request, nullptr, &event, &openMode, &kContinuous));
  EXPECT_NE(ReadLastError().description.find("already open"), std::string::npos);
  ASSERT_TRUE(ZelLiveStream_Start(stream));
  Record(3, kBaseTime, 0);
  // The size is checked before a picture is popped. The refused call therefore leaves the recorded
  // sample in the queue, where the last GetData of this test finds it.
  record.structSize = 63;
  EXPECT_FALSE(ZelLiveStream_GetData(stream, &got, &record));
  EXPECT_NE(ReadLastError().description.find("not 64"), std::string::npos);
  LiveDataRecord foreign{};
  uint8_t bytes[64] = {};
  // The address of a local array cannot be in the stream's list of handed-out blocks, which Give
  // searches before it releases anything.
  foreign.frame.header = reinterpret_cast<SampleHeader*>(bytes);
  EXPECT_FALSE(ZelLiveStream_DoneData(stream, &foreign, 1, 0, 0));
  const StreamParameters badParameters{20, 0, 0, 0, 1, 1, 0, 40};
  EXPECT_FALSE(ZelLiveStream_ModifyStreamParameter(stream, &badParameters));
  // A picture taken and never given back is released with its stream.
  record.structSize = 64;
  ASSERT_TRUE(ZelLiveStream_GetData(stream, &got, &record));
  EXPECT_EQ(got, 1);
}

// Opens a second server handle with the same connection text and writes through it to a channel
// that a stream of the first server watches.
TEST_P(LiveTest, ARecorderOnAnotherServerOfTheSameStoreFeedsTheSameHub) {
  uint64_t other = 0;
  ASSERT_TRUE(ZelServer_Open(connectionText().c_str(), &other));
  uint64_t recorder = 0;
  ASSERT_TRUE(ZelRecorder_Create(other, 8, &recorder));
  HANDLE event = nullptr;
  const uint64_t stream = OpenStream(8, &event);
  const std::vector<uint8_t> sample = MakeSample(kBaseTime, 0);
  int64_t id = 0;
  ASSERT_TRUE(
      ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id));
  // The zero timeout leaves no time for a monitor period: the write itself must have reached the
  // stream's hub.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Drain(stream), std::vector<int64_t>{id});
  EXPECT_TRUE(ZelRecorder_Destroy(recorder));
  EXPECT_TRUE(ZelServer_Destroy(other));
}

// Runs the writer process; its exit status into *status.
std::thread RunWriter(const std::string& store, int64_t channel, int count, int intervalMs,
                      uint64_t firstTime, int* status) {
  // The single quotes keep the shell from splitting a program path or store text that contains
  // spaces.
  const std::string command = std::string("'") + ZEL_DBI_TEST_WRITER + "' '" + store + "' " +
                              std::to_string(channel) + " " + std::to_string(count) + " " +
                              std::to_string(intervalMs) + " " + std::to_string(firstTime);
  // std::system blocks until the writer ends, hence the thread. The command is captured by value
  // because the thread outlives this function; *status must stay alive and be read only after the
  // join.
  return std::thread([command, status] { *status = std::system(command.c_str()); });
}

TEST_P(LiveTest, SamplesOfAnotherProcessReachAStartedStream) {
  HANDLE event = nullptr;
  const uint64_t stream = OpenStream(21, &event);
  // A fetch in this process waits for the other process's first key frame.
  const uint64_t dataSet =
      OpenDataSet(u"select * from Samples with Samples.ChannelID=21 and Samples.Mediaclass=0");
  const uint64_t packet = NewPacket();
  const FetchRequest request = Request(1, 60000);
  HANDLE fetched = nullptr;
  ASSERT_TRUE(ZelDataPacket_FetchA(packet, dataSet, &fetched, " with Samples.DifferentialType=0 ",
                                   2, &request, 0, nullptr));

  // The stamps are 40 ms apart, so 25 pictures span 24 * 40 = 960 ms. That is below the queue's
  // 2000 ms, so even a slow reader loses none.
  constexpr int kCount = 25;
  int status = -1;
  std::thread writer = RunWriter(connectionText(), 21, kCount, 10, kBaseTime, &status);
  std::vector<int64_t> ids;
  std::vector<uint64_t> times;
  for (int turn = 0; turn < 2000 && ids.size() < kCount; ++turn) {
    // The event stays set while pictures are queued, so taking one picture per wait is enough. Ten
    // seconds without a picture end the loop, and the size check below then fails.
    if (WaitForSingleObject(event, 10000) != WAIT_OBJECT_0) break;
    LiveDataRecord record{};
    record.structSize = 64;
    record.requestKind = 8;
    uint8_t got = 0;
    ASSERT_TRUE(ZelLiveStream_GetData(stream, &got, &record));
    if (!got) continue;
    ids.push_back(record.sampleId);
    ASSERT_NE(record.frame.picture, nullptr);
    times.push_back(record.frame.picture->timeStamp);
    ASSERT_TRUE(ZelLiveStream_DoneData(stream, &record, 1, 0, 0));
  }
  // The join comes before status is read, since the writer thread stores it.
  writer.join();
  EXPECT_EQ(status, 0) << "the writer process failed";
  ASSERT_EQ(ids.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(times[i], kBaseTime + i * 40);
    if (i > 0) {
      // Rising ids show that the pictures came in the order of their ids and that none came twice.
      EXPECT_GT(ids[i], ids[i - 1]);
    }
  }

  ASSERT_EQ(WaitForSingleObject(fetched, 10000), WAIT_OBJECT_0);
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  ASSERT_TRUE(ZelDataPacket_Accept(packet, &result, &accepted, 0));
  ASSERT_EQ(result.count, 1u);
  // The fetch, asked for before the writer ran, must have been completed by the same first key
  // frame that the stream received.
  EXPECT_EQ(IdsOf(packet, 1, 0), std::vector<int64_t>{ids[0]});
}

// The TEST_P bodies above run through this line, once for each value that AllBackends() returns.
INSTANTIATE_TEST_SUITE_P(Backends, LiveTest, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing
