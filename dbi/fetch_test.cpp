// Fetches of every kind, with and without conditions and bookmarks, against a real store: the
// rows, their order and the accept statuses, empty batches included.
#include <gtest/gtest.h>

#include "dbi/test_store.h"
#include "outside/zel_dbi.h"
#include "platform/sync.h"

namespace Zel::DBI::Testing {
namespace {

// Channel 5: ten samples a0..a9, key frames a0, a4, a8, 40 ms apart. Channel 6: b0 (key), b1,
// b2 (key), interleaved, so that SampleIds of channel 5 have gaps.
class FetchTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Returning from the base SetUp does not stop this one, so a skip or fatal failure there has
    // to be checked before anything is recorded.
    if (IsSkipped() || HasFatalFailure()) return;
    // A last argument of 0 makes a key frame, so i = 0, 4 and 8 are key frames and the samples
    // between them depend on those.
    auto a = [&](int i) { a_.push_back(Record(5, kBaseTime + i * 40, i % 4 == 0 ? 0 : 1)); };
    // The times are 5, 105 and 205 ms after the base. By time b1 falls between a2 and a3, but it
    // is recorded after a4, so SampleId order and time order differ and the tests can tell which
    // one a bookmark follows.
    auto b = [&](int j) { b_.push_back(Record(6, kBaseTime + j * 100 + 5, j == 1 ? 1 : 0)); };
    a(0);
    b(0);
    for (int i = 1; i <= 4; ++i) a(i);
    b(1);
    for (int i = 5; i <= 9; ++i) a(i);
    b(2);
    // This data set hides channel 6, while the unrestricted one below lets BookmarkOf reach rows
    // of both channels.
    channel5_ =
        OpenDataSet(u"select * from Samples with Samples.ChannelID=5 and Samples.Mediaclass=0");
    everything_ = OpenDataSet(u"select * from Samples");
    packet_ = NewPacket();
  }

  // The bookmark of the row with `id`, taken from a fetch of it.
  std::vector<uint8_t> BookmarkOf(int64_t id) {
    const std::string locate = "Samples.SampleId=" + std::to_string(id);
    // Kind 2 with one record: the id matches a single row, so the batch bookmark, which stands at
    // the batch's last row, is the bookmark of that row.
    const Fetched fetched = Fetch(packet_, everything_, locate.c_str(), 2, 1);
    EXPECT_EQ(fetched.ids, std::vector<int64_t>{id});
    return fetched.batchBookmark;
  }

  // SampleIds in recording order, so a_[i] is the id of sample ai and the expected rows can be
  // written by index.
  std::vector<int64_t> a_;
  std::vector<int64_t> b_;
  uint64_t channel5_ = 0;
  uint64_t everything_ = 0;
  uint64_t packet_ = 0;
};

TEST_P(FetchTest, KindsConditionsBookmarksAndStatuses) {
  const std::vector<int64_t>& a = a_;
  const std::string key = " with Samples.DifferentialType=0 ";
  // Times as the query language writes them: a5 is at kBaseTime + 200 ms.
  const std::string afterA5 = key + " and UTC(Samples.Time)>= \"2021/03/04 05:06:07,289\"";
  // Both time bounds include a5 itself. As a5 is no key frame, the first key frame from there on
  // is a8 and the last one up to there is a4.
  const std::string upToA5 = key + " and UTC(Samples.Time)<= \"2021/03/04 05:06:07,289\"";
  const std::string locateA5 = "Samples.SampleId=" + std::to_string(a[5]);
  // The lower case column name also checks that names are matched without regard to case.
  const std::string rangeA4A6 =
      "samples.sampleId between [" + std::to_string(a[4]) + "," + std::to_string(a[6]) + "]";
  const std::optional<std::string> none;
  // One fetch on the channel 5 data set and its expected outcome. The ids are compared in delivery
  // order, so backward and last fetches list them newest first.
  struct Case {
    const char* name;
    std::optional<std::string> condition;  // none: a null text
    int32_t kind;
    uint32_t maxRecords;
    int64_t bookmarkId;  // 0: none
    std::vector<int64_t> ids;
    uint32_t status;
  };
  // Kinds are 0 onward, 1 backward, 2 first and 3 last. Kinds 0 and 1 answer 0 while matches
  // remain: onward from a6 with two records stops at a8 with a9 left, whereas three records reach
  // a9 and answer end of data. Kinds 2 and 3 answer their own end whenever they deliver rows, and
  // the opposite end when nothing matches. After b1, which lies between a4 and a5 by SampleId,
  // onward goes on at a5 and backward at a4.
  const Case cases[] = {
      {"first rows", none, 2, 3, 0, {a[0], a[1], a[2]}, kZelAcceptBeginOfData},
      {"first rows, all", none, 2, 100, 0, a, kZelAcceptBeginOfData},
      {"library chooses the count", none, 2, 0, 0, a, kZelAcceptBeginOfData},
      {"first key frame", key, 2, 1, 0, {a[0]}, kZelAcceptBeginOfData},
      {"last rows", none, 3, 3, 0, {a[9], a[8], a[7]}, kZelAcceptEndOfData},
      {"last key frame", key, 3, 1, 0, {a[8]}, kZelAcceptEndOfData},
      {"onward from the start, more remain", none, 0, 4, 0, {a[0], a[1], a[2], a[3]}, 0},
      {"onward from the start, all", none, 0, 10, 0, a, kZelAcceptEndOfData},
      {"onward from a6, holds the last", none, 0, 3, a[6], {a[7], a[8], a[9]}, kZelAcceptEndOfData},
      {"onward from a6, more remain", none, 0, 2, a[6], {a[7], a[8]}, 0},
      {"onward from the last", none, 0, 5, a[9], {}, kZelAcceptEndOfData},
      {"backward from the end", none, 1, 3, 0, {a[9], a[8], a[7]}, 0},
      {"backward from a3, holds the first",
       none,
       1,
       3,
       a[3],
       {a[2], a[1], a[0]},
       kZelAcceptBeginOfData},
      {"backward from a3, more remain", none, 1, 2, a[3], {a[2], a[1]}, 0},
      {"backward from the first", none, 1, 5, a[0], {}, kZelAcceptBeginOfData},
      {"next key frame onward", key, 0, 1, a[0], {a[4]}, 0},
      {"no key frame after the last", key, 0, 1, a[8], {}, kZelAcceptEndOfData},
      {"key frames backward", key, 1, 5, a[8], {a[4], a[0]}, kZelAcceptBeginOfData},
      {"fast forward by time", afterA5, 0, 1, a[4], {a[8]}, kZelAcceptEndOfData},
      {"fast forward by time, from the start", afterA5, 2, 1, 0, {a[8]}, kZelAcceptBeginOfData},
      {"fast backward by time", upToA5, 1, 1, a[8], {a[4]}, 0},
      {"last key frame up to a time", upToA5, 3, 5, 0, {a[4], a[0]}, kZelAcceptEndOfData},
      {"locate", locateA5, 2, 1, 0, {a[5]}, kZelAcceptBeginOfData},
      {"back-link range", rangeA4A6, 2, 400, 0, {a[4], a[5], a[6]}, kZelAcceptBeginOfData},
      {"no match, last", "Samples.SampleId=999999", 3, 5, 0, {}, kZelAcceptBeginOfData},
      {"no match, first", "Samples.SampleId=999999", 2, 5, 0, {}, kZelAcceptEndOfData},
      {"no match, onward", "Samples.SampleId=999999", 0, 5, 0, {}, kZelAcceptEndOfData},
      {"no match, backward", "Samples.SampleId=999999", 1, 5, 0, {}, kZelAcceptBeginOfData},
      {"kind 2 ignores bookmarks", none, 2, 2, a[6], {a[0], a[1]}, kZelAcceptBeginOfData},
      {"kind 3 ignores bookmarks", none, 3, 2, a[2], {a[9], a[8]}, kZelAcceptEndOfData},
      {"bookmark of another channel's row", none, 0, 2, b_[1], {a[5], a[6]}, 0},
      {"backward from another channel's row",
       none,
       1,
       9,
       b_[1],
       {a[4], a[3], a[2], a[1], a[0]},
       kZelAcceptBeginOfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bookmark is fetched through the same packet, so this has to finish before the fetch
    // under test starts. An id of 0 leaves the bookmark empty, which means none.
    const std::vector<uint8_t> bookmark =
        c.bookmarkId != 0 ? BookmarkOf(c.bookmarkId) : std::vector<uint8_t>();
    // An absent condition is passed as a null pointer, not as an empty text.
    const Fetched fetched = Fetch(packet_, channel5_, c.condition ? c.condition->c_str() : nullptr,
                                  c.kind, c.maxRecords, bookmark);
    EXPECT_TRUE(fetched.accepted);
    EXPECT_EQ(fetched.ids, c.ids);
    EXPECT_EQ(fetched.status, c.status);
  }
}

TEST_P(FetchTest, WideAndNarrowConditionsAgree) {
  const FetchRequest request = Request(10);
  HANDLE wait = nullptr;
  ASSERT_TRUE(ZelDataPacket_FetchW(packet_, channel5_, &wait, u" with Samples.DifferentialType=0 ",
                                   2, &request, 0, nullptr));
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  ASSERT_TRUE(ZelDataPacket_Accept(packet_, &result, &accepted, INFINITE));
  // The wide text must select the same key frames as the narrow condition in the table above.
  EXPECT_EQ(IdsOf(packet_, result.count, 0), (std::vector<int64_t>{a_[0], a_[4], a_[8]}));
  // An empty wide condition is every row, like a null narrow one.
  ASSERT_TRUE(ZelDataPacket_FetchW(packet_, channel5_, &wait, u"", 2, &request, 0, nullptr));
  ASSERT_TRUE(ZelDataPacket_Accept(packet_, &result, &accepted, INFINITE));
  // Ten is both the requested maximum and the number of rows in channel 5, so any filtering would
  // show as a smaller count.
  EXPECT_EQ(result.count, 10u);
}

TEST_P(FetchTest, WalkingForwardAndBackwardByBatchBookmarks) {
  // The component's plain play: batches of 3 from the batch bookmark until the end.
  std::vector<int64_t> seen;
  // Empty at first, so the walk starts at the oldest row.
  std::vector<uint8_t> bookmark;
  uint32_t status = 0;
  // Ten rows in batches of three take four turns: 3, 3, 3 and 1. The cap of ten turns ends the
  // loop if the end status never comes, and the comparison below then reports the difference.
  for (int turn = 0; turn < 10 && status != kZelAcceptEndOfData; ++turn) {
    const Fetched fetched = Fetch(packet_, channel5_, nullptr, 0, 3, bookmark);
    seen.insert(seen.end(), fetched.ids.begin(), fetched.ids.end());
    // An empty batch has no last row to continue from, so the earlier bookmark is kept.
    if (!fetched.ids.empty()) bookmark = fetched.batchBookmark;
    status = fetched.status;
  }
  EXPECT_EQ(seen, a_);
  // At the end an empty batch keeps answering status 2 from the same bookmark.
  const Fetched again = Fetch(packet_, channel5_, nullptr, 0, 3, bookmark);
  EXPECT_TRUE(again.ids.empty());
  EXPECT_EQ(again.status, kZelAcceptEndOfData);

  seen.clear();
  // Without this reset the backward walk would start before a9 and miss it. An empty bookmark
  // makes kind 1 start at the newest row.
  bookmark.clear();
  status = 0;
  // Batches of four give 4, 4 and 2 rows, and the third one reports the beginning.
  for (int turn = 0; turn < 10 && status != kZelAcceptBeginOfData; ++turn) {
    const Fetched fetched = Fetch(packet_, channel5_, nullptr, 1, 4, bookmark);
    seen.insert(seen.end(), fetched.ids.begin(), fetched.ids.end());
    if (!fetched.ids.empty()) bookmark = fetched.batchBookmark;
    status = fetched.status;
  }
  EXPECT_EQ(seen, std::vector<int64_t>(a_.rbegin(), a_.rend()));
}

TEST_P(FetchTest, RecordBookmarksContinueAfterThatRecord) {
  const FetchRequest request = Request(5);
  HANDLE wait = nullptr;
  ASSERT_TRUE(ZelDataPacket_FetchA(packet_, channel5_, &wait, nullptr, 2, &request, 0, nullptr));
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  ASSERT_TRUE(ZelDataPacket_Accept(packet_, &result, &accepted, INFINITE));
  std::vector<uint8_t> second;
  // Record numbers count from 0, so record 1 is a1, in the middle of a batch of five. Continuing
  // from it must give a2 and a3, not the rows after the batch's end.
  ASSERT_TRUE(ZelDataPacket_Bookmark(packet_, 1, StoreBookmark, &second));
  const Fetched fetched = Fetch(packet_, channel5_, nullptr, 0, 2, second);
  EXPECT_EQ(fetched.ids, (std::vector<int64_t>{a_[2], a_[3]}));
}

TEST_P(FetchTest, ExecuteSqlDeliversTheFirstRowsInSelectOrder) {
  // Extends channel 5 to 45 samples with the same spacing and key frame pattern. From a5 on 40
  // rows match, more than one call delivers, so the limit is really exercised.
  for (int i = 10; i < 45; ++i) a_.push_back(Record(5, kBaseTime + i * 40, i % 4 == 0 ? 0 : 1));
  HANDLE wait = nullptr;
  ASSERT_TRUE(ZelDataPacket_ExecuteSqlW(
      packet_, &wait,
      u"select SampleId, BackLink from Samples with Samples.ChannelID=5 and Samples.Mediaclass=0 "
      u"and UTC(Samples.Time) >= \"2021/03/04 05:06:07,289\"",
      0, 2, 0, 0));
  ZelAcceptResult result{};
  // Starts at 1 so that the check for 0 shows that the call wrote it.
  uint32_t nothing = 1;
  ASSERT_TRUE(ZelDataPacket_AcceptEx(packet_, &result, &nothing, 0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_EQ(nothing, 0u);
  ASSERT_EQ(result.count, 32u) << "at most 32 rows";
  EXPECT_EQ(result.status, kZelAcceptBeginOfData);
  // From the time of a5 on: a5 first, whose back link is the key frame a4.
  const std::vector<int64_t> ids = IdsOf(packet_, 32, 0);
  EXPECT_EQ(ids.front(), a_[5]);
  // 32 rows starting at a5 end at index 5 + 31 = 36.
  EXPECT_EQ(ids.back(), a_[36]);
  int64_t backLink = 0;
  uint8_t present = 0;
  // Columns are numbered by their place in the select: 0 is SampleId, 1 is BackLink. Column 2
  // therefore lies past the end and must fail.
  ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, 0, 1, &backLink, &present));
  EXPECT_EQ(present, 1);
  EXPECT_EQ(backLink, a_[4]);
  // Only two columns are selected.
  EXPECT_FALSE(ZelDataPacket_AsInt64(packet_, 0, 2, &backLink, &present));
  EXPECT_NE(ReadLastError().description.find("not one of the 2 columns"), std::string::npos);
}

TEST_P(FetchTest, MalformedConditionsAndBookmarksAreRefusedWithNothingStarted) {
  const FetchRequest request = Request(5);
  HANDLE wait = nullptr;
  // A valid bookmark is 36 bytes long. Cutting one byte gives the 35 the message names, while the
  // foreign one keeps the right length, so it has to be refused for its content.
  std::vector<uint8_t> bookmark = BookmarkOf(a_[3]);
  std::vector<uint8_t> truncated(bookmark.begin(), bookmark.end() - 1);
  std::vector<uint8_t> foreign(bookmark.size(), 0x5A);
  struct Case {
    const char* name;
    const char* condition;
    int32_t kind;
    const FetchRequest* request;
    const std::vector<uint8_t>* bookmark;
    const char* className;
    const char* message;
  };
  // The first field is the structure's size, given here as 16 where the library expects 32; the
  // rest of the request is ordinary.
  const FetchRequest badSize{16, 5, 0, {0, 0, 0}, 0, 1};
  // Offsets count characters from 0: "Samples." takes 8, so Foo starts at 8, and "SampleId=1"
  // takes 10, so the semicolon stands at 10.
  const Case cases[] = {
      {"unknown column", "Samples.Foo=1", 2, &request, nullptr, "ZelDBI::QuerySyntax",
       "unknown column 'Foo' at offset 8"},
      {"pasted SQL", "SampleId=1; DROP TABLE Samples", 2, &request, nullptr, "ZelDBI::QuerySyntax",
       "unexpected character ';' at offset 10"},
      {"kind 4", nullptr, 4, &request, nullptr, "ZelDBI::InvalidArgument", "fetch kind 4"},
      {"kind -1", nullptr, -1, &request, nullptr, "ZelDBI::InvalidArgument", "fetch kind -1"},
      {"request size", nullptr, 0, &badSize, nullptr, "ZelDBI::InvalidArgument", "not 32"},
      {"no request", nullptr, 0, nullptr, nullptr, "ZelDBI::InvalidArgument", "'request' is null"},
      {"truncated bookmark", nullptr, 0, &request, &truncated, "ZelDBI::InvalidHandle",
       "bookmark of 35 bytes"},
      {"foreign bookmark", nullptr, 1, &request, &foreign, "ZelDBI::InvalidHandle",
       "not one of this store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ZelDataPacket_FetchA(packet_, channel5_, &wait, c.condition, c.kind, c.request,
                                      c.bookmark ? static_cast<uint32_t>(c.bookmark->size()) : 0,
                                      c.bookmark ? c.bookmark->data() : nullptr));
    const LastError error = ReadLastError();
    EXPECT_EQ(error.className, c.className);
    // Only a telling part of the message is compared, and the full text is printed on a mismatch.
    EXPECT_NE(error.description.find(c.message), std::string::npos) << error.description;
    // The detail names the exported function that was called, not an inner one.
    EXPECT_EQ(error.detail, "ZelDataPacket_FetchA");
  }
  // A length without bytes.
  EXPECT_FALSE(ZelDataPacket_FetchA(packet_, channel5_, &wait, nullptr, 0, &request, 36, nullptr));
  // Nothing was started: the packet answers an accept with the empty batch at once.
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  // The timeout of 0 means that a fetch left running by one of the refused calls could not be
  // waited for here.
  ASSERT_TRUE(ZelDataPacket_Accept(packet_, &result, &accepted, 0));
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(result.status, kZelAcceptEndOfData);
  EXPECT_EQ(result.count, 0u);
}

// Runs the whole suite once per storage backend, with the same expectations for all of them.
INSTANTIATE_TEST_SUITE_P(Backends, FetchTest, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing
