// The recorder: columns derived from the sample, the refusals that write nothing, channels kept
// apart, the store kept across reopening, and a recorder writing while a reader fetches.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "dbi/test_store.h"
#include "outside/sample_records.h"
#include "outside/zel_dbi.h"
#include "platform/sync.h"

namespace Zel::DBI::Testing {
namespace {

// Drives recorders through the library's C functions and checks what they stored by fetching the
// rows back. SetUp opens one data set over all samples and one packet; column reads by row index
// refer to the packet's latest fetch, so a test must fetch before it reads. Samples are written
// with Record or through handles from RecorderOf, at times counted from kBaseTime. The last test
// sets a writer thread against a reading loop, and the whole suite is repeated for each backend.
class RecorderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would run without a usable store.
    if (IsSkipped() || HasFatalFailure()) return;
    everything_ = OpenDataSet(u"select * from Samples");
    packet_ = NewPacket();
  }

  // Counts by fetching, so the result is right only while the store holds no more than 100000
  // samples.
  size_t RowCount() { return Fetch(packet_, everything_, nullptr, 2, 100000).ids.size(); }

  // Makes a new recorder at every call, even for a channel that already has one; the test with two
  // recorders of one channel depends on that.
  uint64_t RecorderOf(int64_t channel) {
    uint64_t recorder = 0;
    EXPECT_TRUE(ZelRecorder_Create(server_, channel, &recorder));
    recorders_.emplace_back(channel, recorder);
    return recorder;
  }

  // Selects every column, so the tests read by position: 0 is the id, 1 the channel, 2 the media
  // class, 3 the time, 4 the differential type, 5 the back link and 6 the sample bytes.
  uint64_t everything_ = 0;
  uint64_t packet_ = 0;
};

TEST_P(RecorderTest, ColumnsComeFromTheSample) {
  // The top 16 bits of the time stamp are not part of the time.
  const uint64_t flags = 0xABCDull << 48;
  const uint8_t kinds[] = {0, 1, 2, 0, 1};
  std::vector<int64_t> ids;
  ids.reserve(5);
  for (int i = 0; i < 5; ++i)
    ids.push_back(Record(7, flags | (kBaseTime + static_cast<int64_t>(i) * 40), kinds[i]));
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_GT(ids[i], ids[i - 1]);
  }
  const Fetched fetched = Fetch(packet_, everything_, nullptr, 2, 10);
  ASSERT_EQ(fetched.ids, ids);
  // A key frame links to itself and the others link to the last key frame before them. Kinds 0, 1,
  // 2, 0, 1 therefore link to indexes 0, 0, 0, 3, 3; kind 2 behaves like kind 1.
  const int64_t backLinks[] = {ids[0], ids[0], ids[0], ids[3], ids[3]};
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    int64_t channel = 0;
    // Starts at 9, which no row holds, so a read that leaves it untouched cannot pass for the
    // expected 0.
    int64_t mediaclass = 9;
    uint64_t time = 0;
    uint32_t differential = 9;
    int64_t backLink = 0;
    uint8_t present = 0;
    ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, i, 1, &channel, &present));
    ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, i, 2, &mediaclass, &present));
    ASSERT_TRUE(ZelDataPacket_AsDateTime(packet_, i, 3, &time, &present));
    ASSERT_TRUE(ZelDataPacket_AsDWord(packet_, i, 4, &differential, &present));
    ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, i, 5, &backLink, &present));
    EXPECT_EQ(channel, 7);
    EXPECT_EQ(mediaclass, 0);
    // The column holds the time without the flag bits, while the blob compared below must still
    // carry them.
    EXPECT_EQ(time, kBaseTime + static_cast<int64_t>(i) * 40);
    EXPECT_EQ(differential, kinds[i]);
    EXPECT_EQ(backLink, backLinks[i]);
    ZelBlob block{};
    ASSERT_TRUE(ZelDataPacket_AsBlob(packet_, i, 6, 1, &block, &present));
    const std::vector<uint8_t> sample =
        MakeSample(flags | (kBaseTime + static_cast<int64_t>(i) * 40), kinds[i]);
    ASSERT_EQ(block.length, sample.size());
    EXPECT_EQ(std::memcmp(block.data, sample.data(), sample.size()), 0) << "stored unchanged";
    EXPECT_TRUE(ZelDBI_ReleaseReference(block.data));
  }
}

TEST_P(RecorderTest, RefusalsWriteNothing) {
  const uint64_t recorder = RecorderOf(7);
  // Channel 8 never gets a sample, so its refusals cannot come from the time order.
  const uint64_t fresh = RecorderOf(8);
  Record(7, kBaseTime + 1000, 0);
  const size_t rows = RowCount();

  std::vector<uint8_t> kind2 = MakeSample(kBaseTime + 2000, 0);
  kind2[offsetof(SampleHeader, headerKind)] = 2;
  std::vector<uint8_t> lengthMismatch = MakeSample(kBaseTime + 2000, 0);
  // One byte more than the header's length field announces.
  lengthMismatch.push_back(0);
  const std::vector<uint8_t> shortSample(40, 0);
  // One millisecond before the newest sample of channel 7, the smallest step back that must be
  // refused.
  const std::vector<uint8_t> earlier = MakeSample(kBaseTime + 999, 0);
  const std::vector<uint8_t> differentialFirst = MakeSample(kBaseTime, 1);
  // 10000-01-01 and the largest 48-bit value: beyond the four-digit years of the time texts.
  const std::vector<uint8_t> year10000 = MakeSample(265046774400000ull, 0);
  const std::vector<uint8_t> largest = MakeSample(0xFFFFFFFFFFFFull, 0);
  struct Case {
    const char* name;
    uint64_t recorder;
    const std::vector<uint8_t>* sample;
    const char* className;
    const char* message;
  };
  const Case cases[] = {
      {"too short", recorder, &shortSample, "ZelDBI::Refused", "40 bytes is shorter"},
      {"header kind 2", recorder, &kind2, "ZelDBI::Refused", "header kind 2"},
      {"length field", recorder, &lengthMismatch, "ZelDBI::Refused", "differs from the"},
      {"earlier than the newest", recorder, &earlier, "ZelDBI::Refused",
       "sample time 2021-03-04T05:06:08.088Z is earlier than the newest sample of channel 7 "
       "(2021-03-04T05:06:08.089Z)"},
      {"year 10000", recorder, &year10000, "ZelDBI::Refused",
       "sample time 10000-01-01T00:00:00.000Z lies after 9999-12-31T23:59:59.999Z, the last time "
       "the store can name"},
      {"the largest 48-bit time", fresh, &largest, "ZelDBI::Refused", "the last time"},
      {"differential before any key frame", fresh, &differentialFirst, "ZelDBI::Refused",
       "before the first key frame of channel 8"},
      {"unknown recorder", 0x0500000000FFFFFFull, &earlier, "ZelDBI::InvalidHandle", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no write would return, to show that a refused write leaves the caller's id alone.
    int64_t id = -5;
    EXPECT_FALSE(ZelRecorder_Write(c.recorder, c.sample->data(),
                                   static_cast<uint32_t>(c.sample->size()), &id));
    EXPECT_EQ(id, -5);
    const LastError error = ReadLastError();
    EXPECT_EQ(error.className, c.className);
    EXPECT_NE(error.description.find(c.message), std::string::npos) << error.description;
    EXPECT_EQ(error.detail, "ZelRecorder_Write");
    EXPECT_EQ(RowCount(), rows) << "nothing written";
  }
  EXPECT_FALSE(ZelRecorder_Write(recorder, nullptr, 100, nullptr));
  // A time equal to the newest is in order.
  const std::vector<uint8_t> same = MakeSample(kBaseTime + 1000, 1);
  // Passing no place for the id is allowed. The differential kind is accepted because channel 7
  // already has its key frame.
  EXPECT_TRUE(
      ZelRecorder_Write(recorder, same.data(), static_cast<uint32_t>(same.size()), nullptr));
}

// The writes of two channels are interleaved, so a tail shared by the whole store would show: it
// would refuse b, which is 5000 ms earlier than a, and link a1 to b.
TEST_P(RecorderTest, ChannelsKeepTheirOwnOrderAndKeyFrames) {
  const int64_t a = Record(1, kBaseTime + 5000, 0);
  const int64_t b = Record(2, kBaseTime, 0);  // earlier than channel 1: another channel
  const int64_t a1 = Record(1, kBaseTime + 5040, 1);
  const int64_t b1 = Record(2, kBaseTime + 40, 1);
  const Fetched fetched = Fetch(packet_, everything_, nullptr, 2, 10);
  // Rows come back in id order, not time order: b follows a although its time is earlier.
  EXPECT_EQ(fetched.ids, (std::vector<int64_t>{a, b, a1, b1}));
  int64_t backLink = 0;
  uint8_t present = 0;
  ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, 2, 5, &backLink, &present));
  EXPECT_EQ(backLink, a);
  ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, 3, 5, &backLink, &present));
  EXPECT_EQ(backLink, b);
}

TEST_P(RecorderTest, TwoRecordersOfOneChannelShareItsOrder) {
  const uint64_t first = RecorderOf(4);
  const uint64_t second = RecorderOf(4);
  // Returns 0 for a refused write, so 0 stands for a refusal in the checks below.
  auto write = [](uint64_t recorder, uint64_t time, uint8_t kind) {
    const std::vector<uint8_t> sample = MakeSample(time, kind);
    int64_t id = 0;
    const bool ok =
        ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id);
    return ok ? id : 0;
  };
  const int64_t key = write(first, kBaseTime, 0);
  const int64_t differential = write(second, kBaseTime + 40, 1);
  EXPECT_NE(key, 0);
  EXPECT_NE(differential, 0) << "the key frame of the other recorder counts";
  // The first recorder's own last sample is at offset 0, so 20 would be in order for it alone;
  // only the 40 written by the second makes it too early.
  EXPECT_EQ(write(first, kBaseTime + 20, 1), 0) << "the other recorder's newer time counts";
  // This fetch yields one row, the newest, which is the differential sample of the second
  // recorder.
  const Fetched fetched = Fetch(packet_, everything_, nullptr, 3, 1);
  int64_t backLink = 0;
  uint8_t present = 0;
  ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, 0, 5, &backLink, &present));
  EXPECT_EQ(backLink, key);
}

TEST_P(RecorderTest, SamplesStayAcrossReopeningTheStore) {
  const int64_t key = Record(3, kBaseTime, 0);
  const int64_t last = Record(3, kBaseTime + 40, 1);
  // The server, data set and packet are all made anew after this, so what the later checks find
  // must have come from the store itself.
  DestroyAll();
  const std::string text = connectionText();
  ASSERT_TRUE(ZelServer_Open(text.c_str(), &server_)) << ReadLastError().description;
  // A differential sample with no new key frame: it is accepted only if the channel's key frame is
  // found again in the reopened store.
  const int64_t next = Record(3, kBaseTime + 80, 1);
  EXPECT_EQ(next, last + 1);
  everything_ = OpenDataSet(u"select SampleId, BackLink from Samples with Samples.ChannelID=3");
  packet_ = NewPacket();
  const Fetched fetched = Fetch(packet_, everything_, nullptr, 3, 1);
  ASSERT_EQ(fetched.ids, std::vector<int64_t>{next});
  int64_t backLink = 0;
  uint8_t present = 0;
  // The back link is column 1 here because this query names just two columns.
  ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, 0, 1, &backLink, &present));
  EXPECT_EQ(backLink, key);
}

TEST_P(RecorderTest, ARecorderWritesWhileAReaderFetches) {
  constexpr int kSamples = 400;
  const uint64_t recorder = RecorderOf(11);
  const uint64_t channel =
      OpenDataSet(u"select * from Samples with Samples.ChannelID=11 and Samples.Mediaclass=0");
  std::atomic<bool> writerFailed{false};
  // Only the writer touches this until the join, so it needs no lock.
  std::vector<int64_t> written;
  std::thread writer([&] {
    for (int i = 0; i < kSamples; ++i) {
      // Every tenth sample is a key frame, beginning with the first, without which the
      // differential samples after it would be refused.
      const std::vector<uint8_t> sample =
          MakeSample(kBaseTime + static_cast<int64_t>(i) * 40, i % 10 == 0 ? 0 : 1, 2000);
      int64_t id = 0;
      if (!ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id)) {
        writerFailed = true;
        return;
      }
      written.push_back(id);
      if (i % 50 == 0) std::this_thread::yield();
    }
  });
  // Forward play from the start, waiting up to a second for each new batch.
  std::vector<int64_t> seen;
  std::vector<uint8_t> bookmark;
  const FetchRequest request = Request(16, 1000);
  // The turn limit ends the loop even if samples never arrive; the comparison after the join then
  // reports the difference.
  for (int turn = 0; turn < 5000 && seen.size() < kSamples; ++turn) {
    HANDLE wait = nullptr;
    // The first turn has no bookmark and starts at the beginning; later turns go on from the last
    // batch that held rows.
    ASSERT_TRUE(ZelDataPacket_FetchA(packet_, channel, &wait, nullptr, 0, &request,
                                     static_cast<uint32_t>(bookmark.size()),
                                     bookmark.empty() ? nullptr : bookmark.data()));
    ZelAcceptResult result{};
    uint8_t accepted = 0;
    ASSERT_TRUE(ZelDataPacket_Accept(packet_, &result, &accepted, 10000));
    ASSERT_EQ(accepted, 1);
    for (uint32_t i = 0; i < result.count; ++i) {
      int64_t id = 0;
      int64_t backLink = 0;
      uint32_t differential = 0;
      uint8_t present = 0;
      ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, i, 0, &id, &present));
      ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, i, 5, &backLink, &present));
      ASSERT_TRUE(ZelDataPacket_AsDWord(packet_, i, 4, &differential, &present));
      // Row by row only the key frames can be checked exactly; for the others the link must merely
      // not point past the sample itself.
      if (differential == 0) {
        EXPECT_EQ(backLink, id);
      }
      EXPECT_LE(backLink, id);
      if (!seen.empty()) {
        EXPECT_GT(id, seen.back()) << "ascending, nothing twice";
      }
      seen.push_back(id);
    }
    // An empty batch leaves the old bookmark in place, so the next turn asks again from the same
    // spot and misses nothing.
    if (result.count > 0) {
      ASSERT_TRUE(ZelDataPacket_Bookmark(packet_, kZelBatchBookmark, StoreBookmark, &bookmark));
    }
  }
  // Must come before written is read, as the writer may still be adding its last id when the
  // reader has seen that row.
  writer.join();
  EXPECT_FALSE(writerFailed.load());
  EXPECT_EQ(seen, written) << "every written sample was read once, in order";
}

INSTANTIATE_TEST_SUITE_P(Backends, RecorderTest, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing
