// The Samples table's vocabulary: every SQL text and fragment exactly, the sample checks, and
// every built text parsed and answered by a real store.
#include "database/sample_query.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/fetch_steps.h"
#include "database/playback_test_support.h"
#include "foundation/orlib_date_time.h"
#include "foundation/orlib_exception.h"
#include "foundation/text_conversion.h"
#include "outside/zel_dbi.h"

namespace Zel::Testing {
namespace {

// 2021-03-04 05:06:07.089 UTC.
constexpr Orlib::TOrlibDateTime kMarch4{13259307967089ull};

// Keeps the low byte of each UTF-16 unit, so it is exact for ASCII alone. That is enough for the
// SQL texts here, and gtest prints a narrow string readably when a comparison fails.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// One row of the table below: the text under test, already built, and the literal it must equal.
// The name identifies the row in a failure message.
struct TextCase {
  const char* name;
  std::u16string text;
  std::u16string expected;
};

// The literals are written out in full rather than assembled from the constants, so a changed
// blank, letter case or comparison sign in a fragment shows up as a failure. Blanks differ between
// similar fragments: the playback texts have `)>= ` where the transfer's time limits have `) >= `.
TEST(SampleSqlTexts, FragmentsAndBuiltTextsAreExact) {
  // The value counts milliseconds, so 5 h 6 min 7 s is 18367 s, and 18367000 + 89 is taken off to
  // land on 00:00:00,000. That row proves that zero parts are padded to their full width.
  const Orlib::TOrlibDateTime midnight{kMarch4.value - (5 * 3600 + 6 * 60 + 7) * 1000ull - 89};
  // One second later, so the texts with an end differ from the start just in the seconds: 07,089
  // becomes 08,089.
  const Orlib::TOrlibDateTime until{kMarch4.value + 1000};
  const std::u16string quote = u"\"";
  // The fragments come first and the texts built from them after, so a wrong fragment also shows
  // in the rows that use it. The edge values are channel 0, a negative channel, ids above 32 bits
  // and the smallest 64-bit number, which has no positive counterpart and would break a conversion
  // that negates first.
  const std::vector<TextCase> cases = {
      {"channel query head", std::u16string(SampleSql::kChannelQueryHead),
       u"select * from Samples with Samples.ChannelID="},
      {"media class tail", std::u16string(SampleSql::kMediaClassTail),
       u" and Samples.Mediaclass=0"},
      {"key-frame filter", std::u16string(SampleSql::kKeyFrameFilter),
       u" with Samples.DifferentialType=0 "},
      {"later-or-equal time", std::u16string(SampleSql::kLaterOrEqualTime),
       u" and UTC(Samples.Time)>= "},
      {"earlier-or-equal time", std::u16string(SampleSql::kEarlierOrEqualTime),
       u" and UTC(Samples.Time)<= "},
      {"sample id equality", std::u16string(SampleSql::kSampleIdEquals), u"Samples.SampleId="},
      {"back-link range head", std::u16string(SampleSql::kBackLinkRangeHead),
       u"samples.sampleId between ["},
      {"transfer id query head", std::u16string(SampleSql::kTransferIdQueryHead),
       u"select SampleId, BackLink from Samples with Samples.ChannelID="},
      {"transfer lower time", std::u16string(SampleSql::kTransferLowerTime),
       u" and UTC(Samples.Time) >= "},
      {"transfer upper time", std::u16string(SampleSql::kTransferUpperTime),
       u" and UTC(Samples.Time) < "},
      {"transfer lower id", std::u16string(SampleSql::kTransferLowerId),
       u" and Samples.SampleId >= "},
      {"transfer key-frame head", std::u16string(SampleSql::kTransferKeyFrameHead),
       u"UTC(Samples.Time)>= "},
      {"transfer key-frame tail", std::u16string(SampleSql::kTransferKeyFrameTail),
       u" and Samples.DifferentialType=0"},
      {"channel query", ChannelSampleQuery(12),
       u"select * from Samples with Samples.ChannelID=12 and Samples.Mediaclass=0"},
      {"channel 0", ChannelSampleQuery(0),
       u"select * from Samples with Samples.ChannelID=0 and Samples.Mediaclass=0"},
      {"negative channel", ChannelSampleQuery(-7),
       u"select * from Samples with Samples.ChannelID=-7 and Samples.Mediaclass=0"},
      {"time text", Orlib::SqlTimeText(kMarch4), quote + u"2021/03/04 05:06:07,089" + quote},
      {"time at midnight", Orlib::SqlTimeText(midnight),
       quote + u"2021/03/04 00:00:00,000" + quote},
      {"fast-forward condition", TimeStepText(SampleSql::kKeyFrameFilter, true, kMarch4),
       u" with Samples.DifferentialType=0  and UTC(Samples.Time)>= \"2021/03/04 05:06:07,089\""},
      {"fast-backward condition", TimeStepText(SampleSql::kKeyFrameFilter, false, kMarch4),
       u" with Samples.DifferentialType=0  and UTC(Samples.Time)<= \"2021/03/04 05:06:07,089\""},
      {"locate condition", LocateCondition(812), u"Samples.SampleId=812"},
      {"back-link range", BackLinkRangeCondition(805, 812), u"samples.sampleId between [805,812]"},
      {"large ids", BackLinkRangeCondition(4294967301, 9223372036854775807),
       u"samples.sampleId between [4294967301,9223372036854775807]"},
      {"transfer id query", TransferIdQuery(3, kMarch4, nullptr),
       u"select SampleId, BackLink from Samples with Samples.ChannelID=3 and "
       u"Samples.Mediaclass=0 and UTC(Samples.Time) >= \"2021/03/04 05:06:07,089\""},
      {"transfer id query with end", TransferIdQuery(3, kMarch4, &until),
       u"select SampleId, BackLink from Samples with Samples.ChannelID=3 and "
       u"Samples.Mediaclass=0 and UTC(Samples.Time) >= \"2021/03/04 05:06:07,089\" and "
       u"UTC(Samples.Time) < \"2021/03/04 05:06:08,089\""},
      {"transfer sample query", TransferSampleQuery(3, 77, nullptr),
       u"select * from Samples with Samples.ChannelID=3 and Samples.Mediaclass=0 and "
       u"Samples.SampleId >= 77"},
      {"transfer sample query with end", TransferSampleQuery(3, 77, &until),
       u"select * from Samples with Samples.ChannelID=3 and Samples.Mediaclass=0 and "
       u"Samples.SampleId >= 77 and UTC(Samples.Time) < \"2021/03/04 05:06:08,089\""},
      {"transfer key-frame condition", TransferKeyFrameCondition(kMarch4),
       u"UTC(Samples.Time)>= \"2021/03/04 05:06:07,089\" and Samples.DifferentialType=0"},
      {"numbers", DecimalText(-9223372036854775807 - 1), u"-9223372036854775808"},
  };
  for (const TextCase& c : cases) {
    // Adds the row's name to a failure, since all rows share the same expectation line. A failing
    // row does not stop the ones after it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Narrow(c.text), Narrow(c.expected));
  }
}

// The filter ends with a blank and the time fragment begins with one, so joining them gives two in
// a row. This test holds both in place, so that trimming either fragment is noticed.
TEST(SampleSqlTexts, FastForwardConditionHasItsDoubleBlank) {
  const std::u16string condition = TimeStepText(SampleSql::kKeyFrameFilter, true, kMarch4);
  // 83 is the sum of the three parts checked below: 33 for the filter, 25 for the comparison and
  // 25 for the quoted time. The check is fatal because the indexing further down needs the length.
  ASSERT_EQ(condition.size(), 83u);
  EXPECT_EQ(SampleSql::kKeyFrameFilter.size(), 33u);
  EXPECT_EQ(SampleSql::kLaterOrEqualTime.size(), 25u);
  EXPECT_EQ(Orlib::SqlTimeText(kMarch4).size(), 25u);
  // The 33rd and 34th characters: the blank that ends the filter, the one that starts the time.
  EXPECT_EQ(condition[32], u' ');
  EXPECT_EQ(condition[33], u' ');
  // Checks the same two blanks through their neighbours, the end of the filter and the start of
  // the comparison.
  EXPECT_NE(Narrow(condition).find("=0  and"), std::string::npos);
}

TEST(SampleSqlTexts, FetchRequestsAndBookmarkCallback) {
  // The third argument is left out here, and the expected request shows that this means option 0.
  const FetchRequest request = MakeFetchRequest(400, 0);
  // The leading 32 is the structure's own size, which the store compares with sizeof(FetchRequest)
  // before it starts a fetch.
  const FetchRequest expected{32, 400, 0, {0, 0, 0}, 0, 1};
  // Comparing the raw bytes covers the reserved numbers too, which would be easy to forget in a
  // list of field checks.
  EXPECT_EQ(std::memcmp(&request, &expected, sizeof request), 0);
  const FetchRequest transfer = MakeFetchRequest(32, 1000, 5);
  EXPECT_EQ(transfer.option, 5u);
  EXPECT_EQ(transfer.minTransferTimeout, 1000u);
  EXPECT_EQ(transfer.version, 1u);

  // The old content is longer than the new one on purpose. Appending would give 8 bytes and
  // overwriting in place would leave 5, so just a true replacement gives 3.
  std::vector<uint8_t> bookmark{9, 9, 9, 9, 9};
  const uint8_t bytes[] = {1, 2, 3};
  StoreBookmark(&bookmark, bytes, 3);
  EXPECT_EQ(bookmark, (std::vector<uint8_t>{1, 2, 3})) << "replaced, not appended";
  // A null pointer with length 0 is accepted and leaves an empty bookmark instead of the previous
  // bytes.
  StoreBookmark(&bookmark, nullptr, 0);
  EXPECT_TRUE(bookmark.empty());
}

// A block of `length` bytes (at least 16) with the given header fields.
std::vector<uint8_t> Block(uint32_t length, uint8_t kind, uint16_t headerLength,
                           uint32_t sampleLength) {
  // The header fields written below reach up to byte 15, so at least 16 bytes are allocated first,
  // even for a block of length 0. The filler is not zero, so bytes that were never set do not pass
  // for zero fields.
  std::vector<uint8_t> block(std::max<uint32_t>(length, 16), 0x5A);
  // Layout of the fields: the kind is the byte at offset 8, the header length takes bytes 10 and
  // 11, and the sample length takes bytes 12 to 15. Copying with memcpy avoids unaligned access
  // through a cast pointer.
  block[8] = kind;
  std::memcpy(block.data() + 10, &headerLength, 2);
  std::memcpy(block.data() + 12, &sampleLength, 4);
  // Cuts a block shorter than 16 bytes back to the requested size, losing header fields that lie
  // beyond it. For longer blocks this changes nothing.
  block.resize(length);
  return block;
}

// The rows describe these rules: the kind is 0 or 1, the block has at least 64 bytes, the header
// has at least 64 bytes for kind 0 and 56 for kind 1, and header length <= sample length <= block
// length.
TEST(SampleChecks, TableOfBlocks) {
  struct Case {
    const char* name;
    uint32_t length;
    uint8_t kind;
    uint16_t headerLength;
    uint32_t sampleLength;
    bool accepted;
  };
  // Many rows sit right at a limit. A kind 0 header of 64 passes and one of 63 fails; a kind 1
  // header of 56 passes and one of 55 fails; in a block of 200 a sample of 200 passes and one of
  // 201 fails.
  const Case cases[] = {
      {"plain kind 0", 200, 0, 64, 200, true},
      {"sample shorter than the block", 200, 0, 64, 150, true},
      {"empty payload", 64, 0, 64, 64, true},
      {"24 bytes, kind 0, header 64", 24, 0, 64, 24, false},
      {"shorter than the picture description", 63, 0, 64, 63, false},
      {"kind 1 with 56 bytes in a 64-byte block", 64, 1, 56, 64, true},
      {"kind 1 shorter than 64 bytes", 56, 1, 56, 56, false},
      {"kind 1 header below 56", 100, 1, 55, 100, false},
      {"kind 0 header below 64", 100, 0, 63, 100, false},
      {"kind 2", 200, 2, 64, 200, false},
      {"kind 255", 200, 255, 64, 200, false},
      {"header longer than the sample", 200, 0, 100, 90, false},
      {"sample longer than the block", 200, 0, 64, 201, false},
      {"header beyond the block", 200, 0, 300, 300, false},
      {"nothing", 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> block = Block(c.length, c.kind, c.headerLength, c.sampleLength);
    uint16_t headerLength = 0;
    uint32_t sampleLength = 0;
    // The real length is passed separately from the lengths the header claims, so the check can
    // compare the two. The outputs are compared for accepted blocks alone; for a rejected block
    // this test promises nothing about them.
    EXPECT_EQ(CheckSampleBlock(block.data(), c.length, &headerLength, &sampleLength), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(headerLength, c.headerLength);
      EXPECT_EQ(sampleLength, c.sampleLength);
    }
  }
}

// The texts the playback and the transfer send, on a store with two channels.
class SampleSqlOnStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Channel 3: key frames every 5 pictures; channel 4 in between, key frames only.
    const std::vector<Media::Sample> three = EncodeClip(12, 5, kRecordingStart);
    // The start is shifted by 20 so that the pictures of channel 4 do not share their times with
    // those of channel 3.
    const std::vector<Media::Sample> four = EncodeClip(12, 1, kRecordingStart + 20);
    // Recording alternates between the channels, which mixes their samples in the store. A text
    // that lost its channel condition would then pick up samples of channel 4 as well.
    for (std::size_t i = 0; i < three.size(); ++i) {
      store_.Record(3, {three[i]});
      store_.Record(4, {four[i]});
    }
    // The ids and times are read back from the store, so the expectations do not rest on how it
    // numbers samples. The tests index this list up to 11 at most, hence the fatal size check;
    // when it fails, gtest skips the test body.
    pictures_ = store_.Channel(3);
    ASSERT_EQ(pictures_.size(), 12u);
  }

  // Opens a data set on `query` and runs one fetch; the sample ids it delivered.
  std::vector<int64_t> Fetch(const std::u16string& query, const std::u16string& condition,
                             int32_t kind, uint32_t maxRecords) {
    std::vector<int64_t> ids;
    uint64_t dataSet = 0;
    uint64_t packet = 0;
    // The checks in this helper are EXPECT and not ASSERT, because ASSERT returns without a value
    // and this function has to return ids. After a failure it runs on to the cleanup.
    EXPECT_NE(ZelServer_CreateDataSet(store_.server(), &dataSet), 0);
    EXPECT_NE(ZelServer_CreateDataPacket(store_.server(), &packet), 0);
    EXPECT_NE(ZelDataSet_OpenSqlW(dataSet, query.c_str(), 0), 0) << Narrow(query);
    // The column number depends on the data set, so it is looked up by name after the query is
    // opened and before the values are read.
    FieldDescriptor id{};
    EXPECT_NE(ZelDataSet_FindField(dataSet, &id, u"Samples", u"SampleId", 0), 0);
    const FetchRequest request = MakeFetchRequest(maxRecords, 0);
    HANDLE wait = nullptr;
    // This call just starts the fetch. The wait handle is not used afterwards, because the Accept
    // below does the waiting itself.
    const bool fetched = ZelDataPacket_FetchW(packet, dataSet, &wait, condition.c_str(), kind,
                                              &request, 0, nullptr) != 0;
    EXPECT_TRUE(fetched) << "condition: " << Narrow(condition);
    ZelAcceptResult result{};
    uint8_t accepted = 0;
    // One batch is taken, so a caller sees at most `maxRecords` ids and has to ask for more than
    // it expects when it wants to prove there are no others. A fetch that did not start leaves the
    // list empty.
    if (fetched && ZelDataPacket_Accept(packet, &result, &accepted, 10000) != 0) {
      for (uint32_t i = 0; i < result.count; ++i) {
        int64_t value = 0;
        uint8_t present = 0;
        ZelDataPacket_AsInt64(packet, i, id.columnNumber, &value, &present);
        ids.push_back(value);
      }
    }
    ZelDataPacket_Destroy(packet);
    ZelDataSet_Destroy(dataSet);
    return ids;
  }

  // gtest creates a new fixture object for each test, so every test records into a store of its
  // own.
  RecordedStore store_;
  // Channel 3 in recorded order: the index is the picture number that the expectations speak of.
  std::vector<RecordedPicture> pictures_;
};

TEST_F(SampleSqlOnStore, EveryPlaybackTextParsesAndSelectsWhatItSays) {
  const std::u16string query = ChannelSampleQuery(3);
  // Key frames of channel 3 are pictures 0, 5 and 10.
  EXPECT_EQ(Fetch(query, std::u16string(SampleSql::kKeyFrameFilter), kZelFetchFirst, 1),
            std::vector<int64_t>{pictures_[0].sampleId});
  // The same filter read from the other end: with one record allowed, the last key frame is
  // picture 10.
  EXPECT_EQ(Fetch(query, std::u16string(SampleSql::kKeyFrameFilter), kZelFetchLast, 1),
            std::vector<int64_t>{pictures_[10].sampleId});
  // Picture 3 lies between the key frames 0 and 5, so the forward and the backward step must give
  // different answers.
  const Orlib::TOrlibDateTime third{pictures_[3].time};
  // Forward from picture 3 the key frames left are 5 and 10. Five records are allowed, so the
  // result shows that there is no third one.
  EXPECT_EQ(Fetch(query, TimeStepText(SampleSql::kKeyFrameFilter, true, third), kZelFetchFirst, 5),
            (std::vector<int64_t>{pictures_[5].sampleId, pictures_[10].sampleId}));
  EXPECT_EQ(Fetch(query, TimeStepText(SampleSql::kKeyFrameFilter, false, third), kZelFetchLast, 5),
            std::vector<int64_t>{pictures_[0].sampleId});
  // Room for 32 records but one result: the id alone decides. Unlike the key-frame filter, this
  // condition has no leading `with`, and the store accepts both forms.
  EXPECT_EQ(Fetch(query, LocateCondition(pictures_[7].sampleId), kZelFetchFirst, 32),
            std::vector<int64_t>{pictures_[7].sampleId});
  std::vector<int64_t> range;
  // Both ends of the range belong to it, so the ids of pictures 5, 6, 7 and 8 are expected.
  for (int i = 5; i <= 8; ++i) range.push_back(pictures_[i].sampleId);
  EXPECT_EQ(Fetch(query, BackLinkRangeCondition(pictures_[5].sampleId, pictures_[8].sampleId),
                  kZelFetchFirst, 400),
            range)
      << "the range selects the key frame and every sample of the channel up to the picture";
}

// The transfer's window includes its start and excludes its end. With pictures 4 and 7 as limits,
// it holds 4, 5 and 6.
TEST_F(SampleSqlOnStore, EveryTransferTextParsesAndSelectsWhatItSays) {
  const Orlib::TOrlibDateTime from{pictures_[4].time};
  const Orlib::TOrlibDateTime until{pictures_[7].time};
  std::vector<int64_t> fourToSix;
  for (int i = 4; i < 7; ++i) fourToSix.push_back(pictures_[i].sampleId);
  EXPECT_EQ(Fetch(TransferIdQuery(3, from, &until), u"", kZelFetchFirst, 32), fourToSix);
  // Without an end the window runs to the last picture: 4 to 11, which makes 8.
  EXPECT_EQ(Fetch(TransferIdQuery(3, from, nullptr), u"", kZelFetchFirst, 32).size(), 8u);
  // The same three pictures, this time with the start given as a sample id and the end still as a
  // time.
  EXPECT_EQ(Fetch(TransferSampleQuery(3, pictures_[4].sampleId, &until), u"", kZelFetchFirst, 32),
            fourToSix);
  // Picture 4 is not a key frame, so the first one at or after its time is picture 5.
  EXPECT_EQ(Fetch(ChannelSampleQuery(3), TransferKeyFrameCondition(from), kZelFetchFirst, 1),
            std::vector<int64_t>{pictures_[5].sampleId});
}

TEST_F(SampleSqlOnStore, ReadSampleGivesCheckedFramesAndReleasesEveryBlock) {
  uint64_t dataSet = 0;
  uint64_t packet = 0;
  ASSERT_NE(ZelServer_CreateDataSet(store_.server(), &dataSet), 0);
  ASSERT_NE(ZelServer_CreateDataPacket(store_.server(), &packet), 0);
  const std::u16string query = ChannelSampleQuery(3);
  ASSERT_NE(ZelDataSet_OpenSqlW(dataSet, query.c_str(), 0), 0);
  FieldDescriptor data{};
  ASSERT_NE(ZelDataSet_FindField(dataSet, &data, u"Samples", u"SampleData", 0), 0);
  // Four records make index 1, read below, a valid one and index 9 one past the batch.
  const FetchRequest request = MakeFetchRequest(4, 0);
  HANDLE wait = nullptr;
  // This is the narrow-text variant of the call, with a null condition: the data set's query alone
  // selects the records.
  ASSERT_NE(
      ZelDataPacket_FetchA(packet, dataSet, &wait, nullptr, kZelFetchFirst, &request, 0, nullptr),
      0);
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  ASSERT_NE(ZelDataPacket_Accept(packet, &result, &accepted, 10000), 0);
  ASSERT_EQ(result.count, 4u);
  // The baseline is taken after the batch has arrived, so blocks counted up to then do not disturb
  // the differences checked below.
  const uint64_t before = OutstandingBlocks();
  {
    // The inner scope ends the block's lifetime before the count is compared again.
    SampleBlock sample = ReadSample(packet, 1, data.columnNumber);
    ASSERT_TRUE(sample.valid());
    EXPECT_EQ(OutstandingBlocks(), before + 1);
    const FrameRef& frame = sample.frame();
    // The picture description starts 24 bytes into the block and the payload at 64. The views
    // point into the one block rather than into copies, so they must not be used after it is
    // released.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(frame.picture),
              reinterpret_cast<const uint8_t*>(frame.header) + 24);
    EXPECT_EQ(frame.payload, reinterpret_cast<const uint8_t*>(frame.header) + 64);
    // The header counts towards the sample length, so the payload is what is left after its 64
    // bytes.
    EXPECT_EQ(frame.payloadLength, frame.header->sampleLength - 64u);
    EXPECT_EQ(frame.picture->timeStamp, pictures_[1].time);
    EXPECT_EQ(frame.picture->width, 176);
    // Moving hands the block over: the source holds nothing and the count stays at one. If both
    // objects kept it, the block would be released twice at the end of the scope.
    SampleBlock moved = std::move(sample);
    EXPECT_FALSE(sample.holdsBlock());
    EXPECT_EQ(OutstandingBlocks(), before + 1);
  }
  EXPECT_EQ(OutstandingBlocks(), before) << "the block was given back once";
  // Record 9 does not exist in a batch of 4, so the read throws. The count afterwards shows that
  // the failed read leaves no block behind.
  EXPECT_THROW(ReadSample(packet, 9, data.columnNumber), Orlib::DBIException);
  EXPECT_EQ(OutstandingBlocks(), before);
  ZelDataPacket_Destroy(packet);
  ZelDataSet_Destroy(dataSet);
}

}  // namespace
}  // namespace Zel::Testing
