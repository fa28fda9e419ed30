// Every query text the component sends, built from its fragments exactly (doubled blanks and
// both spellings of the column names included), parsed and answered by a real store.
#include <cstdio>

#include <gtest/gtest.h>

#include "dbi/civil_time.h"
#include "dbi/test_store.h"
#include "outside/zel_dbi.h"
#include "platform/code_page.h"
#include "platform/sync.h"

namespace Zel::DBI::Testing {
namespace {

// The quoted UTC text of a store time, as the component writes it into SQL.
std::u16string SqlTimeText(uint64_t time) {
  // Splits the store time into calendar fields; the lexer later joins them again, so these tests
  // cover both directions.
  const CivilTime t = FromStoreTime(time);
  char text[32];
  // The padding is required, since the lexer refuses "2021/3/4". With a four-digit year the text
  // has 23 characters plus two quotes and the terminator, 26 in all, which fits the buffer.
  std::snprintf(text, sizeof text, "\"%04d/%02d/%02d %02d:%02d:%02d,%03d\"", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return Platform::FromUtf8(text);
}

std::u16string Number(int64_t value) { return Platform::FromUtf8(std::to_string(value)); }

const std::u16string kChannelQueryHead = u"select * from Samples with Samples.ChannelID=";
const std::u16string kMediaClassTail = u" and Samples.Mediaclass=0";
// Ends in a blank while the fragments added to it begin with one, which makes the doubled blank.
const std::u16string kKeyFrameFilter = u" with Samples.DifferentialType=0 ";
// No blank stands before the operator here, but one does in kTransferLowerTime; the parser must
// take both.
const std::u16string kLaterOrEqual = u" and UTC(Samples.Time)>= ";
const std::u16string kEarlierOrEqual = u" and UTC(Samples.Time)<= ";
// Carries no 'with', so it also tests that a fetch condition may start directly with a term.
const std::u16string kSampleIdEquality = u"Samples.SampleId=";
// Puts BackLink second, so results of this query have it at column index 1.
const std::u16string kTransferIdQueryHead =
    u"select SampleId, BackLink from Samples with Samples.ChannelID=";
const std::u16string kTransferLowerTime = u" and UTC(Samples.Time) >= ";
const std::u16string kTransferUpperTime = u" and UTC(Samples.Time) < ";
const std::u16string kTransferLowerId = u" and Samples.SampleId >= ";

class QueryTextsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before records are written.
    if (IsSkipped() || HasFatalFailure()) return;
    // Channel 12 gets twelve samples, with DifferentialType 0 (a key frame) at 0, 4 and 8.
    // Channels 0 and -1 get two each in between, the first of each a key frame, so a query that
    // ignored the channel would return extra ids.
    for (int i = 0; i < 12; ++i) {
      c12_.push_back(Record(12, Time(i), i % 4 == 0 ? 0 : 1));
      if (i == 2 || i == 5) zero_.push_back(Record(0, Time(i), zero_.empty() ? 0 : 1));
      if (i == 3 || i == 7) minus_.push_back(Record(-1, Time(i) + 1, minus_.empty() ? 0 : 1));
    }
    packet_ = NewPacket();
  }

  // Samples lie 40 ms apart, so Time(i) is exactly the time of c12_[i].
  static uint64_t Time(int i) { return kBaseTime + static_cast<uint64_t>(i) * 40; }
  static std::u16string ChannelSampleQuery(int64_t channel) {
    return kChannelQueryHead + Number(channel) + kMediaClassTail;
  }

  // Fetches the single row with this id and returns the bookmark of that batch. It works on
  // packet_ itself, so call it before the fetch under test, not between that fetch and its accept.
  std::vector<uint8_t> BookmarkOf(uint64_t dataSet, int64_t id) {
    const std::string locate = "Samples.SampleId=" + std::to_string(id);
    return Fetch(packet_, dataSet, locate.c_str(), 2, 1).batchBookmark;
  }

  // The ids of a batch accepted on the packet.
  std::vector<int64_t> AcceptIds(uint32_t* status) {
    ZelAcceptResult result{};
    // Starts at 1 so that the check for 0 proves the call wrote it.
    uint32_t nothing = 1;
    EXPECT_TRUE(ZelDataPacket_AcceptEx(packet_, &result, &nothing, 0xFFFFFFFF, 10000));
    EXPECT_EQ(nothing, 0u);
    *status = result.status;
    return IdsOf(packet_, result.count, 0);
  }

  // Ids in the order recorded: c12_[i] belongs to Time(i).
  std::vector<int64_t> c12_;
  std::vector<int64_t> zero_;
  std::vector<int64_t> minus_;
  uint64_t packet_ = 0;
};

// The filter has 33 characters, the time fragment 25 and the quoted time 25, together 83. The
// filter's last blank is at index 32 and the next fragment's first at 33.
TEST_P(QueryTextsTest, TheFastForwardConditionHasItsTwoBlanks) {
  const std::u16string text = kKeyFrameFilter + kLaterOrEqual + SqlTimeText(kBaseTime);
  // Fatal, because the lines below index into the text.
  ASSERT_EQ(text.size(), 83u);
  EXPECT_EQ(text[32], u' ');
  EXPECT_EQ(text[33], u' ');
  EXPECT_EQ(SqlTimeText(kBaseTime), u"\"2021/03/04 05:06:07,089\"");
}

TEST_P(QueryTextsTest, DataSetQueriesOfPlaybackAndTransfer) {
  struct Case {
    const char* name;
    std::u16string text;
    std::vector<int64_t> ids;
  };
  const std::vector<int64_t> fromA4(c12_.begin() + 4, c12_.end());
  // The last case shows that the upper time is exclusive: ids from c12_[4] on and times before
  // Time(7) leave samples 4, 5 and 6.
  const Case cases[] = {
      {"channel 12", ChannelSampleQuery(12), c12_},
      {"channel 0", ChannelSampleQuery(0), zero_},
      {"negative channel", ChannelSampleQuery(-1), minus_},
      {"transfer sample query", ChannelSampleQuery(12) + kTransferLowerId + Number(c12_[4]),
       fromA4},
      {"transfer sample query with end",
       ChannelSampleQuery(12) + kTransferLowerId + Number(c12_[4]) + kTransferUpperTime +
           SqlTimeText(Time(7)),
       {c12_[4], c12_[5], c12_[6]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t dataSet = OpenDataSet(c.text);
    // The limit of 100 exceeds the twelve samples, so one batch holds the whole data set.
    const Fetched fetched = Fetch(packet_, dataSet, nullptr, 2, 100);
    EXPECT_EQ(fetched.ids, c.ids);
  }
}

TEST_P(QueryTextsTest, TransferIdQueriesThroughExecuteSql) {
  struct Case {
    const char* name;
    std::u16string text;
    std::vector<int64_t> ids;
    // The BackLink expected in the first row: the id of the key frame the sample depends on.
    // Sample 5 points to 4, while a key frame such as minus_[0] points to itself. Not read when no
    // rows are expected.
    int64_t firstBackLink;
  };
  const Case cases[] = {
      {"from a5 on",
       kTransferIdQueryHead + u"12" + kMediaClassTail + kTransferLowerTime + SqlTimeText(Time(5)),
       std::vector<int64_t>(c12_.begin() + 5, c12_.end()), c12_[4]},
      {"from a5 to a7",
       kTransferIdQueryHead + u"12" + kMediaClassTail + kTransferLowerTime + SqlTimeText(Time(5)) +
           kTransferUpperTime + SqlTimeText(Time(7)),
       {c12_[5], c12_[6]},
       c12_[4]},
      {"negative channel",
       kTransferIdQueryHead + u"-1" + kMediaClassTail + kTransferLowerTime + SqlTimeText(Time(0)),
       minus_, minus_[0]},
      {"after the last sample",
       kTransferIdQueryHead + u"12" + kMediaClassTail + kTransferLowerTime + SqlTimeText(Time(100)),
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE wait = nullptr;
    ASSERT_TRUE(ZelDataPacket_ExecuteSqlW(packet_, &wait, c.text.c_str(), 0, 2, 0, 0))
        << ReadLastError().description;
    uint32_t status = 0;
    EXPECT_EQ(AcceptIds(&status), c.ids);
    // A batch with rows is expected to report the beginning of the data, an empty one its end.
    EXPECT_EQ(status, c.ids.empty() ? kZelAcceptEndOfData : kZelAcceptBeginOfData);
    if (!c.ids.empty()) {
      int64_t backLink = 0;
      uint8_t present = 0;
      ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, 0, 1, &backLink, &present));
      EXPECT_EQ(backLink, c.firstBackLink);
    }
  }
}

TEST_P(QueryTextsTest, FetchConditionsOfPlaybackAndTransfer) {
  // The data set already limits the rows to channel 12; each condition narrows them further.
  const uint64_t dataSet = OpenDataSet(ChannelSampleQuery(12));
  struct Case {
    const char* name;
    std::u16string condition;
    int32_t kind;
    uint32_t maxRecords;
    // The sample to start from, or 0 for no bookmark.
    int64_t bookmarkId;
    std::vector<int64_t> ids;
  };
  const std::vector<int64_t>& a = c12_;
  // The expected ids show what the kinds do: 2 takes the first match and 3 the last, 0 goes
  // forward from the bookmark and 1 backward. Fast backward from a[8] with times up to Time(7)
  // finds key frame a[4]; from a[0] nothing lies before, so the result is empty. A bound equal to
  // a key frame's time includes it, as Time(4) does a[4].
  const Case cases[] = {
      {"last key frame", kKeyFrameFilter, 3, 1, 0, {a[8]}},
      {"first key frame", kKeyFrameFilter, 2, 1, 0, {a[0]}},
      {"fast forward", kKeyFrameFilter + kLaterOrEqual + SqlTimeText(Time(5)), 0, 1, a[4], {a[8]}},
      {"fast forward at the same time",
       kKeyFrameFilter + kLaterOrEqual + SqlTimeText(Time(4)),
       0,
       1,
       a[0],
       {a[4]}},
      {"fast backward",
       kKeyFrameFilter + kEarlierOrEqual + SqlTimeText(Time(7)),
       1,
       1,
       a[8],
       {a[4]}},
      {"fast backward at the start",
       kKeyFrameFilter + kEarlierOrEqual + SqlTimeText(Time(7)),
       1,
       1,
       a[0],
       {}},
      {"locate", kSampleIdEquality + Number(a[6]), 2, 32, a[2], {a[6]}},
      {"back-link range",
       u"samples.sampleId between [" + Number(a[4]) + u"," + Number(a[6]) + u"]",
       2,
       400,
       0,
       {a[4], a[5], a[6]}},
      {"client position text", u"Samples.SampleId=" + Number(a[3]), 3, 1, 0, {a[3]}},
      {"transfer key-frame condition",
       u"UTC(Samples.Time)>= " + SqlTimeText(Time(1)) + u" and Samples.DifferentialType=0",
       0,
       1,
       a[0],
       {a[4]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fetched before the request under test, since both use the same packet.
    const std::vector<uint8_t> bookmark =
        c.bookmarkId != 0 ? BookmarkOf(dataSet, c.bookmarkId) : std::vector<uint8_t>();
    const FetchRequest request = Request(c.maxRecords);
    HANDLE wait = nullptr;
    ASSERT_TRUE(ZelDataPacket_FetchW(packet_, dataSet, &wait, c.condition.c_str(), c.kind, &request,
                                     static_cast<uint32_t>(bookmark.size()),
                                     bookmark.empty() ? nullptr : bookmark.data()))
        << ReadLastError().description;
    uint32_t status = 0;
    EXPECT_EQ(AcceptIds(&status), c.ids);
  }
  // The empty condition: a null narrow text, onward from a bookmark.
  const std::vector<uint8_t> bookmark = BookmarkOf(dataSet, a[9]);
  // Only two samples follow a[9], fewer than the 32 asked for, so the batch must also report the
  // end of the data.
  const Fetched fetched = Fetch(packet_, dataSet, nullptr, 0, 32, bookmark);
  EXPECT_EQ(fetched.ids, (std::vector<int64_t>{a[10], a[11]}));
  EXPECT_EQ(fetched.status, kZelAcceptEndOfData);
}

// Runs each test above once per store backend, and all of them must give the same ids.
INSTANTIATE_TEST_SUITE_P(Backends, QueryTextsTest, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing
