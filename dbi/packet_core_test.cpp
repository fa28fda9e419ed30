// Data packets: accepts with and without a fetch outstanding, time-outs, abort and clear, the
// fetch given up when its packet or data set goes, the wait for new rows, column reads,
// blocks, bookmarks, and one packet used from several threads. The tests of time-outs run on a
// still test clock, which they advance.
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "dbi/manual_clock.h"
#include "dbi/store.h"
#include "dbi/test_store.h"
#include "outside/zel_dbi.h"
#include "platform/sync.h"

namespace Zel::DBI::Testing {
namespace {

// Channel 9: K D D K D D, 40 ms apart.
class PacketTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so without
    // this check the lines below would run against a store that was not opened.
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 6; ++i)
      ids_.push_back(Record(9, kBaseTime + i * 40ull, i % 3 == 0 ? 0 : 1));
    dataSet_ =
        OpenDataSet(u"select * from Samples with Samples.ChannelID=9 and Samples.Mediaclass=0");
    packet_ = NewPacket();
    // The bookmark of this batch stands on the newest of the six rows: a fetch of kind 0 from it
    // finds nothing until another row is recorded, which the waiting tests rely on.
    lastBookmark_ = Fetch(packet_, dataSet_, nullptr, 3, 1).batchBookmark;
  }

  // Starts a fetch that matches nothing now but could match a later row, with a long wait.
  HANDLE StartWaitingFetch(uint64_t packet, const char* condition = "Samples.DifferentialType=7") {
    // The request is for one row with a wait of 60000 ms. The recorded rows have the differential
    // types 0 and 1, so the default condition on 7 matches none of them, and the fetch is still
    // waiting when this returns.
    const FetchRequest request = Request(1, 60000);
    HANDLE wait = nullptr;
    EXPECT_TRUE(ZelDataPacket_FetchA(packet, dataSet_, &wait, condition, 0, &request,
                                     static_cast<uint32_t>(lastBookmark_.size()),
                                     lastBookmark_.data()))
        << ReadLastError().description;
    return wait;
  }

  // Takes the packet's answer and returns its status and count. The call succeeds on a time-out
  // too; `*accepted` tells the two apart, 1 for an answer and 0 for none.
  ZelAcceptResult AcceptNow(uint64_t packet, uint8_t* accepted, uint32_t timeoutMs = 10000) {
    // Both fields start at 77, so a call that answers but leaves one unwritten shows up in the
    // caller's comparison.
    ZelAcceptResult result{77, 77};
    EXPECT_TRUE(ZelDataPacket_Accept(packet, &result, accepted, timeoutMs));
    return result;
  }

  std::vector<int64_t> ids_;
  uint64_t dataSet_ = 0;
  uint64_t packet_ = 0;
  std::vector<uint8_t> lastBookmark_;
};

using std::chrono::milliseconds;
using std::chrono::seconds;

// The real time a test waits at most for the store to reach a wait of its clock.
constexpr milliseconds kPatience{10000};
// StartWaitingFetch's wait for new rows.
constexpr milliseconds kLongWait{60000};

// The store's clock stands still until the test advances it: a time-out ends when the test
// moves the time past it, and a test sees the store go to sleep until a given time.
class PacketTimeTest : public PacketTest {
 protected:
  void SetUp() override {
    // The clock has to be set before the base SetUp opens the store, because it is handed to
    // stores made from then on.
    SetClockOfNewStores(clock_);
    PacketTest::SetUp();
  }
  void TearDown() override {
    PacketTest::TearDown();
    // Puts back the default after the base has torn down, so that stores of later tests in the
    // same process do not run on this fixture's clock.
    SetClockOfNewStores(nullptr);
  }

  // Runs `start`, then waits until a thread of the store sleeps until `wait` from now: the fetch
  // (or accept) that `start` began has done its work and waits for that time.
  template <typename Start>
  auto StartAndAwait(Clock::Duration wait, Start start) {
    // The clock stands still, so this time equals the one the store computes itself: with a wait
    // of 20 ms at time T both get T + 20 ms, and they can be compared exactly.
    const Clock::TimePoint deadline = clock_->Now() + wait;
    // Read before `start` runs. A wait begun between `start` and AwaitWaiter is then still counted
    // as new, while waits begun earlier are not mistaken for it.
    const uint64_t before = clock_->waitsBegun();
    auto started = start();
    EXPECT_TRUE(clock_->AwaitWaiter(deadline, before, kPatience))
        << "nothing of the store waits for the time";
    return started;
  }

  // Made with the fixture, so it exists before SetUp hands it to the store, and shared, so it
  // lives as long as its last holder.
  const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_P(PacketTest, AcceptWithNothingOutstandingAnswersAtOnceWithAnEmptyEndBatch) {
  // A packet that has not fetched has nothing to wait for, so the accept answers at once although
  // it would be allowed to wait 10 s.
  const uint64_t fresh = NewPacket();
  uint8_t accepted = 0;
  ZelAcceptResult result = AcceptNow(fresh, &accepted);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(result.status, kZelAcceptEndOfData);
  EXPECT_EQ(result.count, 0u);
  // AcceptEx reports the reverse of Accept's flag: 0 here because an answer was taken, 1 when the
  // wait ran out. The 9 proves that the call writes it.
  uint32_t nothing = 9;
  ASSERT_TRUE(ZelDataPacket_AcceptEx(fresh, &result, &nothing, 0xFFFFFFFF, 10000));
  EXPECT_EQ(nothing, 0u);
  EXPECT_EQ(result.status, kZelAcceptEndOfData);

  // After a batch was taken, the next accept is the empty one and the rows are gone.
  ASSERT_EQ(Fetch(packet_, dataSet_, nullptr, 2, 2).ids.size(), 2u);
  // Fetch has already accepted its two rows, so this accept finds nothing outstanding. It also
  // replaces the batch in the packet, which is why the read of record 0 below fails.
  result = AcceptNow(packet_, &accepted);
  EXPECT_EQ(result.status, kZelAcceptEndOfData);
  EXPECT_EQ(result.count, 0u);
  int64_t value = 0;
  EXPECT_FALSE(ZelDataPacket_AsInt64(packet_, 0, 0, &value, nullptr));
  EXPECT_NE(ReadLastError().description.find("beyond the 0 records"), std::string::npos);
}

TEST_P(PacketTimeTest, AcceptTimesOutWithoutFailingThenAbortAnswersAborted) {
  // With StartAndAwait the fetch is known to be asleep, so the accepts that follow meet a fetch in
  // progress and not one that is yet to begin.
  const HANDLE wait = StartAndAwait(kLongWait, [&] { return StartWaitingFetch(packet_); });
  uint8_t accepted = 1;
  AcceptNow(packet_, &accepted, 0);
  EXPECT_EQ(accepted, 0) << "a time-out takes nothing";
  // An accept that waits 20 ms ends when they have passed, and not before.
  std::future<std::pair<bool, uint32_t>> timed = StartAndAwait(milliseconds(20), [&] {
    // The accept blocks until the clock moves, and this thread is the one that moves it, so the
    // accept needs a thread of its own.
    return std::async(std::launch::async, [this] {
      ZelAcceptResult result{};
      uint32_t nothing = 0;
      const bool done = ZelDataPacket_AcceptEx(packet_, &result, &nothing, 0xFFFFFFFF, 20);
      return std::make_pair(done, nothing);
    });
  });
  // 19 of the 20 ms: the accept must still be waiting. The last millisecond then brings the time
  // exactly to its deadline, which is enough to end it.
  clock_->Advance(milliseconds(19));
  EXPECT_EQ(timed.wait_for(milliseconds(0)), std::future_status::timeout);
  clock_->Advance(milliseconds(1));
  // Blocks until the accept has returned, so the abort below cannot reach it while it still waits.
  const auto [done, nothing] = timed.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(nothing, 1u);
  ZelAcceptResult result{};

  // Only 20 ms of the fetch's 60000 have passed on the test clock, so it is the abort and not the
  // fetch's own time-out that sets the event.
  ASSERT_TRUE(ZelDataPacket_AbortEx(packet_, 3));
  EXPECT_EQ(WaitForSingleObject(wait, 10000), WAIT_OBJECT_0) << "abort is immediate";
  result = AcceptNow(packet_, &accepted);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(result.status, kZelAcceptAborted);
  EXPECT_EQ(result.count, 0u);
  // The abort is reported by one accept. The next one finds an idle packet and gets the plain
  // empty end batch.
  result = AcceptNow(packet_, &accepted);
  EXPECT_EQ(result.status, kZelAcceptEndOfData);
}

TEST_P(PacketTest, AbortGivesUpABatchThatIsReadyButNotTaken) {
  const FetchRequest request = Request(5);
  HANDLE wait = nullptr;
  ASSERT_TRUE(ZelDataPacket_FetchA(packet_, dataSet_, &wait, nullptr, 2, &request, 0, nullptr));
  // Waiting for the event first makes sure that the batch is complete; otherwise the abort might
  // hit a fetch that is still reading, which is a different case.
  ASSERT_EQ(WaitForSingleObject(wait, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(ZelDataPacket_AbortEx(packet_, 3));
  uint8_t accepted = 0;
  const ZelAcceptResult result = AcceptNow(packet_, &accepted);
  EXPECT_EQ(result.status, kZelAcceptAborted);
  // The rows that were ready are dropped with the abort, not handed over along with the aborted
  // status.
  EXPECT_EQ(result.count, 0u);
}

TEST_P(PacketTest, ANewFetchReplacesOneNotYetAccepted) {
  // The condition of this fetch matches no row, so the two ids below can come from the second
  // fetch alone. The first needs no abort: starting another fetch on the packet gives it up.
  StartWaitingFetch(packet_);
  const Fetched fetched = Fetch(packet_, dataSet_, nullptr, 2, 2);
  EXPECT_EQ(fetched.ids, (std::vector<int64_t>{ids_[0], ids_[1]}));
}

TEST_P(PacketTest, ClearEmptiesThePacketAndGivesUpTheFetch) {
  ASSERT_EQ(Fetch(packet_, dataSet_, nullptr, 2, 3).ids.size(), 3u);
  // Here the packet holds an accepted batch and no fetch is outstanding; the second half of the
  // test clears it with a fetch waiting.
  ASSERT_TRUE(ZelDataPacket_Clear(packet_));
  int64_t value = 0;
  EXPECT_FALSE(ZelDataPacket_AsInt64(packet_, 0, 0, &value, nullptr));
  std::vector<uint8_t> bookmark;
  EXPECT_FALSE(ZelDataPacket_Bookmark(packet_, kZelBatchBookmark, StoreBookmark, &bookmark));
  EXPECT_NE(ReadLastError().description.find("holds no records"), std::string::npos);

  const HANDLE wait = StartWaitingFetch(packet_);
  ASSERT_TRUE(ZelDataPacket_Clear(packet_));
  EXPECT_EQ(WaitForSingleObject(wait, 0), WAIT_TIMEOUT) << "clear resets the fetch event";
  uint8_t accepted = 0;
  const ZelAcceptResult result = AcceptNow(packet_, &accepted);
  // Clear differs from an abort in both signs it leaves: the event is reset instead of set, and
  // the next accept says end of data instead of aborted.
  EXPECT_EQ(result.status, kZelAcceptEndOfData);
  EXPECT_EQ(result.count, 0u);
}

TEST_P(PacketTest, DestroyingAPacketWithItsFetchInFlightIsSafe) {
  // With the six rows of SetUp there are now 66, enough to fill the 64 that the even rounds ask
  // for. They start 1000 ms after the base time, behind the last of the six at 200 ms.
  for (int i = 0; i < 60; ++i) Record(9, kBaseTime + 1000 + i * 40ull, i % 10 == 0 ? 0 : 1, 20000);
  // Even rounds destroy a packet whose fetch has rows to read, odd rounds one whose fetch sleeps.
  // Repeating both varies the point at which the destruction meets the fetch.
  for (int round = 0; round < 20; ++round) {
    uint64_t packet = 0;
    ASSERT_TRUE(ZelServer_CreateDataPacket(server_, &packet));
    const FetchRequest request = Request(64);
    HANDLE wait = nullptr;
    if (round % 2 == 0) {
      // A fetch that is reading rows now.
      ASSERT_TRUE(ZelDataPacket_FetchA(packet, dataSet_, &wait, nullptr, 2, &request, 0, nullptr));
    } else {
      StartWaitingFetch(packet);
    }
    // No abort and no accept come first: Destroy has to end the fetch by itself.
    ASSERT_TRUE(ZelDataPacket_Destroy(packet));
    EXPECT_FALSE(ZelDataPacket_Clear(packet)) << "the handle is gone";
  }
  // The store still serves others.
  EXPECT_EQ(Fetch(packet_, dataSet_, nullptr, 2, 1).ids, std::vector<int64_t>{ids_[0]});
}

TEST_P(PacketTest, ClosingOrDestroyingTheDataSetGivesUpItsFetch) {
  HANDLE wait = StartWaitingFetch(packet_);
  // Closing the data set answers the fetch as an abort would: the event is set, so a waiting
  // caller wakes, and the accept says aborted.
  ASSERT_TRUE(ZelDataSet_Close(dataSet_));
  ASSERT_EQ(WaitForSingleObject(wait, 10000), WAIT_OBJECT_0);
  uint8_t accepted = 0;
  EXPECT_EQ(AcceptNow(packet_, &accepted).status, kZelAcceptAborted);

  const FetchRequest request = Request(1);
  // A closed data set keeps its handle but refuses fetches until it is opened again, which the
  // next open does with the same handle.
  EXPECT_FALSE(ZelDataPacket_FetchA(packet_, dataSet_, &wait, nullptr, 2, &request, 0, nullptr));
  EXPECT_NE(ReadLastError().description.find("closed"), std::string::npos);
  uint64_t handles = 0;
  ZelDBITest_Counts(&handles, nullptr);

  ASSERT_TRUE(ZelDataSet_OpenSqlW(dataSet_, u"select * from Samples with Samples.ChannelID=9", 0));
  wait = StartWaitingFetch(packet_);
  ASSERT_TRUE(ZelDataSet_Destroy(dataSet_));
  // The handle no longer names a data set, so it is taken out of the fixture's list of those it
  // still holds.
  std::erase(dataSets_, dataSet_);
  ASSERT_EQ(WaitForSingleObject(wait, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(AcceptNow(packet_, &accepted).status, kZelAcceptAborted);
}

TEST_P(PacketTest, AnEmptyFetchAnswersAtOnceWhenNoNewRowCouldMatch) {
  // Rows recorded later get higher ids, so a condition with SampleId <= this value rules out every
  // row still to come.
  const std::string newest = std::to_string(ids_.back());
  // Here the time bound is part of the data set's own statement, so the last case can do without a
  // condition.
  const uint64_t pastDataSet = OpenDataSet(
      u"select * from Samples with Samples.ChannelID=9 and UTC(Samples.Time) < "
      u"\"2000/01/01 00:00:00,000\"");
  // One fetch and its expected answer: `kind` and `withBookmark` say where it starts, `count` and
  // `status` what the accept must return.
  struct Case {
    const char* name;
    uint64_t dataSet;
    std::string condition;
    int32_t kind;
    bool withBookmark;
    uint32_t count;
    uint32_t status;
  };
  // The first case asks for up to 10 rows and finds 6; it answers with those and does not wait for
  // 4 more. In the others nothing matches, and either the direction, a bound or the one sample
  // named leaves no later row that could.
  const Case cases[] = {
      {"rows found", dataSet_, "", 2, false, 6, kZelAcceptBeginOfData},
      {"before a bookmark", dataSet_, "Samples.DifferentialType=7", 1, true, 0,
       kZelAcceptBeginOfData},
      {"time bound in the past", dataSet_,
       "Samples.DifferentialType=7 and UTC(Samples.Time) <= \"2021/03/04 05:06:07,089\"", 0, true,
       0, kZelAcceptEndOfData},
      {"SampleId bound at the newest row", dataSet_,
       "Samples.DifferentialType=7 and Samples.SampleId <= " + newest, 2, false, 0,
       kZelAcceptEndOfData},
      {"located sample that does not match", dataSet_,
       "Samples.DifferentialType=7 and Samples.SampleId=" + newest, 3, false, 0,
       kZelAcceptBeginOfData},
      {"data set bounded in the past", pastDataSet, "", 0, false, 0, kZelAcceptEndOfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FetchRequest request = Request(10, 60000);
    HANDLE wait = nullptr;
    ASSERT_TRUE(
        ZelDataPacket_FetchA(packet_, c.dataSet, &wait, c.condition.c_str(), c.kind, &request,
                             c.withBookmark ? static_cast<uint32_t>(lastBookmark_.size()) : 0,
                             c.withBookmark ? lastBookmark_.data() : nullptr));
    // Far below the 60 s a waiting fetch would take.
    ASSERT_EQ(WaitForSingleObject(wait, 10000), WAIT_OBJECT_0);
    uint8_t accepted = 0;
    // The event is already set, so the answer must be there without waiting; a time-out of 0 would
    // otherwise leave `accepted` at 0.
    const ZelAcceptResult result = AcceptNow(packet_, &accepted, 0);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(result.count, c.count);
    EXPECT_EQ(result.status, c.status);
  }
}

TEST_P(PacketTimeTest, AWaitingFetchReturnsTheFirstNewRowThatMatches) {
  // The condition is passed with a leading "with" and blanks around it, a form the fetch has to
  // take as well as the bare condition of the other tests.
  const HANDLE wait = StartAndAwait(
      kLongWait, [&] { return StartWaitingFetch(packet_, " with Samples.DifferentialType=0 "); });
  // The fetch looks at a differential picture, which does not match, and waits on: its time
  // runs from its start, so it waits for the same time again.
  const uint64_t before = clock_->waitsBegun();
  Record(9, kBaseTime + 1000, 1);
  ASSERT_TRUE(clock_->AwaitWaiter(clock_->Now() + kLongWait, before, kPatience));
  // The fetch has looked at the row and gone back to sleep by now, so an unset event means that it
  // was rejected, not that it was still unseen.
  EXPECT_EQ(WaitForSingleObject(wait, 0), WAIT_TIMEOUT);
  const int64_t key = Record(9, kBaseTime + 1040, 0);
  ASSERT_EQ(WaitForSingleObject(wait, 10000), WAIT_OBJECT_0);
  uint8_t accepted = 0;
  const ZelAcceptResult result = AcceptNow(packet_, &accepted, 0);
  ASSERT_EQ(result.count, 1u);
  EXPECT_EQ(IdsOf(packet_, 1, 0), std::vector<int64_t>{key});
  // The row returned is the newest in the store, so the batch also reaches the end of the data.
  EXPECT_EQ(result.status, kZelAcceptEndOfData);
}

TEST_P(PacketTimeTest, AWaitEndsEmptyAfterMinTransferTimeout) {
  // Up to 4 rows with a wait of 30 ms. There is no condition, so a row of either type after the
  // bookmark would end the wait.
  const FetchRequest request = Request(4, 30);
  HANDLE wait = StartAndAwait(milliseconds(30), [&] {
    HANDLE started = nullptr;
    EXPECT_TRUE(ZelDataPacket_FetchA(packet_, dataSet_, &started, nullptr, 0, &request,
                                     static_cast<uint32_t>(lastBookmark_.size()),
                                     lastBookmark_.data()));
    return started;
  });
  // 29 of the 30 ms must leave the event unset and the thirtieth must set it, which pins the
  // time-out to its exact length.
  clock_->Advance(milliseconds(29));
  EXPECT_EQ(WaitForSingleObject(wait, 0), WAIT_TIMEOUT) << "answered before its time";
  clock_->Advance(milliseconds(1));
  ASSERT_EQ(WaitForSingleObject(wait, 10000), WAIT_OBJECT_0);
  uint8_t accepted = 0;
  const ZelAcceptResult result = AcceptNow(packet_, &accepted, 0);
  EXPECT_EQ(result.count, 0u);
  EXPECT_EQ(result.status, kZelAcceptEndOfData);

  // With an upper time bound still in the future the fetch keeps waiting.
  const HANDLE future = StartAndAwait(kLongWait, [&] {
    return StartWaitingFetch(
        packet_, "Samples.DifferentialType=7 and UTC(Samples.Time) <= \"9999/12/31 23:59:59,999\"");
  });
  EXPECT_EQ(WaitForSingleObject(future, 0), WAIT_TIMEOUT);
  // Ends the fetch, which would otherwise still be waiting for its 60 s when the fixture is torn
  // down.
  ASSERT_TRUE(ZelDataPacket_AbortEx(packet_, 3));
}

TEST_P(PacketTest, ColumnReadsBlocksAndTheirErrors) {
  // All six rows are fetched, so a record index below is also the index in `ids_`. The columns
  // follow the table: 0 SampleId, 3 Time, 4 DifferentialType, 5 BackLink, 6 SampleData.
  ASSERT_EQ(Fetch(packet_, dataSet_, nullptr, 2, 6).ids, ids_);
  uint64_t time = 0;
  uint32_t differential = 9;
  int64_t backLink = 0;
  uint8_t present = 0;
  // Record 4 is the first D after the second K: its time is the base plus 4 * 40 = 160 ms, its
  // type is 1 and its back link names row 3, the K.
  ASSERT_TRUE(ZelDataPacket_AsDateTime(packet_, 4, 3, &time, &present));
  EXPECT_EQ(present, 1);
  EXPECT_EQ(time, kBaseTime + 4 * 40ull);
  ASSERT_TRUE(ZelDataPacket_AsDWord(packet_, 4, 4, &differential, &present));
  EXPECT_EQ(differential, 1u);
  ASSERT_TRUE(ZelDataPacket_AsInt64(packet_, 4, 5, &backLink, &present));
  EXPECT_EQ(backLink, ids_[3]);

  // The count of outstanding blocks is compared with this starting value instead of 0, so blocks
  // held from elsewhere do not matter.
  uint64_t before = 0;
  ZelDBITest_Counts(nullptr, &before);
  ZelBlob block{};
  // The 1 asks for a reference: the caller gets a block of its own and has to give it back with
  // ZelDBI_ReleaseReference. With 0 the block is borrowed and must not be released.
  ASSERT_TRUE(ZelDataPacket_AsBlob(packet_, 4, 6, 1, &block, &present));
  EXPECT_EQ(present, 1);
  // The sample is built again from the same time and type, which yields the bytes that Record
  // stored for this row.
  const std::vector<uint8_t> expected = MakeSample(kBaseTime + 4 * 40ull, 1);
  ASSERT_EQ(block.length, expected.size());
  EXPECT_EQ(std::memcmp(block.data, expected.data(), expected.size()), 0);
  block.data[36] = 0x77;  // the component writes into its copy
  ZelBlob second{};
  ASSERT_TRUE(ZelDataPacket_AsBlob(packet_, 4, 6, 1, &second, &present));
  EXPECT_NE(second.data, block.data) << "each reference is a private copy";
  ASSERT_EQ(second.length, expected.size());
  EXPECT_EQ(std::memcmp(second.data, expected.data(), expected.size()), 0)
      << "a second block holds the stored value, not the first caller's changes";
  ZelBlob view{};
  ASSERT_TRUE(ZelDataPacket_AsBlob(packet_, 4, 6, 0, &view, &present));
  EXPECT_EQ(std::memcmp(view.data, expected.data(), expected.size()), 0);
  uint64_t outstanding = 0;
  ZelDBITest_Counts(nullptr, &outstanding);
  // `block` and `second` are counted, `view` is not, as it was read without a reference.
  EXPECT_EQ(outstanding, before + 2);
  EXPECT_TRUE(ZelDBI_ReleaseReference(block.data));
  EXPECT_TRUE(ZelDBI_ReleaseReference(second.data));
  EXPECT_FALSE(ZelDBI_ReleaseReference(block.data)) << "released exactly once";
  EXPECT_NE(ReadLastError().description.find("not an outstanding data block"), std::string::npos);
  // A pointer that was not handed out as a block is refused with a failure, and so is null.
  EXPECT_FALSE(ZelDBI_ReleaseReference(expected.data()));
  EXPECT_FALSE(ZelDBI_ReleaseReference(nullptr));

  ZelBlob borrowed{};
  ASSERT_TRUE(ZelDataPacket_AsBlob(packet_, 0, 6, 0, &borrowed, &present));
  EXPECT_EQ(borrowed.length, expected.size());
  ZelDBITest_Counts(nullptr, &outstanding);
  // Both references have been released, so the count is back at its start although `view` and
  // `borrowed` were read.
  EXPECT_EQ(outstanding, before) << "a block without reference is not counted";

  // Valid record indexes run from 0 to 5 and columns from 0 to 6, so 6 and 7 are the first values
  // outside.
  EXPECT_FALSE(ZelDataPacket_AsInt64(packet_, 6, 0, &backLink, &present));
  EXPECT_NE(ReadLastError().description.find("record index 6 is beyond the 6 records"),
            std::string::npos);
  EXPECT_FALSE(ZelDataPacket_AsInt64(packet_, 0, 7, &backLink, &present));
  EXPECT_NE(ReadLastError().description.find("column 7 is not one of the 7 columns"),
            std::string::npos);
  // A column is read by the kind of its values: the block column refuses an integer read, and the
  // Time column below refuses a block read.
  EXPECT_FALSE(ZelDataPacket_AsInt64(packet_, 0, 6, &backLink, &present));
  EXPECT_NE(ReadLastError().description.find("holds data blocks"), std::string::npos);
  EXPECT_FALSE(ZelDataPacket_AsBlob(packet_, 0, 3, 1, &block, &present));
  EXPECT_NE(ReadLastError().description.find("(Time) holds integers"), std::string::npos);
  // A null target for the value fails the call instead of being skipped.
  EXPECT_FALSE(ZelDataPacket_AsInt64(packet_, 0, 0, nullptr, &present));
  EXPECT_FALSE(ZelDataPacket_AsBlob(packet_, 0, 6, 1, nullptr, &present));
}

TEST_P(PacketTest, FindFieldNumbersTheSelectedColumnsWhateverTheirCase) {
  FieldDescriptor field{};
  struct Case {
    const char16_t* column;
    uint32_t number;
    const char16_t* name;
  };
  // The spelling asked for and the one returned differ in the last two cases: "Backlink" is found
  // and comes back as the table's "BackLink".
  const Case cases[] = {{u"Time", 3, u"Time"},
                        {u"SampleData", 6, u"SampleData"},
                        {u"SampleId", 0, u"SampleId"},
                        {u"Differentialtype", 4, u"DifferentialType"},
                        {u"Backlink", 5, u"BackLink"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(ZelDataSet_FindField(dataSet_, &field, u"Samples", c.column, 0));
    EXPECT_EQ(field.structSize, 112u);
    EXPECT_EQ(field.columnNumber, c.number);
    EXPECT_EQ(std::u16string(field.name), c.name);
  }
  // The number is the position in the select list, not in the table: BackLink is 5 under `*` and 1
  // here. It is the number that the packet's column reads take.
  const uint64_t ids = OpenDataSet(u"select SampleId, BackLink from Samples");
  ASSERT_TRUE(ZelDataSet_FindField(ids, &field, u"samples", u"Backlink", 0));
  EXPECT_EQ(field.columnNumber, 1u);
  // Three different failures: a column that exists but is not selected, one that does not exist,
  // and a table that is not the statement's.
  EXPECT_FALSE(ZelDataSet_FindField(ids, &field, u"Samples", u"Time", 0));
  EXPECT_NE(ReadLastError().description.find("not selected"), std::string::npos);
  EXPECT_FALSE(ZelDataSet_FindField(ids, &field, u"Samples", u"Foo", 0));
  EXPECT_FALSE(ZelDataSet_FindField(ids, &field, u"Recordings", u"SampleId", 0));
  EXPECT_NE(ReadLastError().description.find("table 'Recordings'"), std::string::npos);
  ASSERT_TRUE(ZelDataSet_Close(ids));
  EXPECT_FALSE(ZelDataSet_FindField(ids, &field, u"Samples", u"SampleId", 0));
}

TEST_P(PacketTest, BookmarkErrors) {
  ASSERT_EQ(Fetch(packet_, dataSet_, nullptr, 2, 2).ids.size(), 2u);
  std::vector<uint8_t> bookmark;
  // With two records the indexes 0 and 1 are valid, so 2 fails. A missing callback fails too, and
  // neither call leaves anything in `bookmark`.
  EXPECT_FALSE(ZelDataPacket_Bookmark(packet_, 2, StoreBookmark, &bookmark));
  EXPECT_FALSE(ZelDataPacket_Bookmark(packet_, 0, nullptr, &bookmark));
  EXPECT_TRUE(bookmark.empty());
  ASSERT_TRUE(ZelDataPacket_Bookmark(packet_, 1, StoreBookmark, &bookmark));
  std::vector<uint8_t> batch;
  ASSERT_TRUE(ZelDataPacket_Bookmark(packet_, kZelBatchBookmark, StoreBookmark, &batch));
  EXPECT_EQ(bookmark, batch) << "a batch bookmark is its last record's";
}

TEST_P(PacketTest, MissingValuesReadAsZeroWithPresenceZero) {
  // A store written by another tool, whose table allows missing values.
  std::string path = (dir_.path() / "foreign.db").string();
  // Declared outside the branch so that it lasts as long as the store opened on it further down.
  Postgres::Testing::TestSchema foreignSchema;
  if (backend() == TestBackend::kPostgres) {
    std::string error;
    ASSERT_TRUE(foreignSchema.Create(&error)) << error;
    // The names that follow are quoted because PostgreSQL folds unquoted ones to lower case.
    const std::string in = foreignSchema.name() + ".";
    ASSERT_TRUE(Postgres::Testing::RunSql(
        "CREATE SEQUENCE " + in + "\"SampleIds\"; CREATE TABLE " + in +
            "\"Samples\"(\"SampleId\" bigint PRIMARY KEY, \"ChannelID\" bigint, \"Mediaclass\" "
            "bigint, \"Time\" bigint, \"DifferentialType\" bigint, \"BackLink\" bigint, "
            "\"SampleData\" bytea); INSERT INTO " +
            in + "\"Samples\" VALUES (1, 4, 0, 100, 0, NULL, NULL)",
        &error))
        << error;
    path = foreignSchema.ConnectionText(false);
  } else {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE Samples(SampleId INTEGER PRIMARY KEY, ChannelID, "
                           "Mediaclass, Time, DifferentialType, BackLink, SampleData);"
                           "INSERT INTO Samples VALUES (1, 4, 0, 100, 0, NULL, NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The tool's own connection is closed before the store opens the same file.
    sqlite3_close(db);
  }
  uint64_t foreign = 0;
  ASSERT_TRUE(ZelServer_Open(path.c_str(), &foreign)) << ReadLastError().description;
  uint64_t dataSet = 0;
  uint64_t packet = 0;
  // The data set and the packet must come from this store, not from the fixture's, since they are
  // used together.
  ASSERT_TRUE(ZelServer_CreateDataSet(foreign, &dataSet));
  ASSERT_TRUE(ZelServer_CreateDataPacket(foreign, &packet));
  ASSERT_TRUE(ZelDataSet_OpenSqlW(dataSet, u"select * from Samples", 0));
  const Fetched fetched = Fetch(packet, dataSet, nullptr, 2, 1);
  ASSERT_EQ(fetched.ids, std::vector<int64_t>{1});
  // A stored 0 is present; only the missing value is not.
  struct Expected {
    uint32_t column;
    int64_t value;
    uint8_t present;
  };
  for (const Expected& c :
       {Expected{2, 0, 1}, Expected{3, 100, 1}, Expected{4, 0, 1}, Expected{5, 0, 0}}) {
    SCOPED_TRACE(c.column);
    // Values that no row holds: if the call left either one untouched for the missing value, the
    // comparison would fail.
    int64_t value = 0x7EADBEEF;
    uint8_t present = 7;
    ASSERT_TRUE(ZelDataPacket_AsInt64(packet, 0, c.column, &value, &present));
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(value, c.value);
  }
  int64_t backLink = 0x7EADBEEF;
  uint8_t present = 1;
  // Filled with non-zero values for the same reason: a missing block must come back with length 0
  // and a null pointer. No reference is handed out then, so nothing is released.
  ZelBlob block{7, 7, reinterpret_cast<uint8_t*>(&backLink)};
  present = 1;
  ASSERT_TRUE(ZelDataPacket_AsBlob(packet, 0, 6, 1, &block, &present));
  EXPECT_EQ(present, 0);
  EXPECT_EQ(block.length, 0u);
  EXPECT_EQ(block.data, nullptr);
  // Packet and data set go before the store they were made from.
  EXPECT_TRUE(ZelDataPacket_Destroy(packet));
  EXPECT_TRUE(ZelDataSet_Destroy(dataSet));
  EXPECT_TRUE(ZelServer_Destroy(foreign));
}

TEST_P(PacketTest, OnePacketUsedFromSeveralThreadsIsSerialized) {
  // The threads count into atomics, and the totals are checked once all of them have been joined.
  std::atomic<int> failures{0};
  std::atomic<int> batches{0};
  auto reader = [&] {
    for (int i = 0; i < 150; ++i) {
      const FetchRequest request = Request(3);
      HANDLE wait = nullptr;
      // `i % 4` goes through the fetch kinds 0 to 3. The other reader's fetch may still be
      // outstanding; this one replaces it and must not be refused.
      if (!ZelDataPacket_FetchA(packet_, dataSet_, &wait, nullptr, i % 4, &request, 0, nullptr)) {
        ++failures;
      }
      ZelAcceptResult result{};
      uint8_t accepted = 0;
      // A fetch given up by another thread may be answered as aborted or empty, or time out; all
      // of these still return true and just leave `count` at 0.
      if (!ZelDataPacket_Accept(packet_, &result, &accepted, 5000)) ++failures;
      for (uint32_t r = 0; r < result.count; ++r) {
        int64_t id = 0;
        ZelBlob block{};
        uint8_t present = 0;
        // Another thread may have taken or cleared the batch meanwhile: reads then fail cleanly.
        if (ZelDataPacket_AsInt64(packet_, r, 0, &id, &present) &&
            std::find(ids_.begin(), ids_.end(), id) == ids_.end()) {
          ++failures;
        }
        // A missing value carries a null block, whose release would fail and be counted, hence the
        // check of `present`.
        if (ZelDataPacket_AsBlob(packet_, r, 6, 1, &block, &present) && present) {
          if (!ZelDBI_ReleaseReference(block.data)) ++failures;
        }
      }
      // Counts rounds, with or without rows, so two readers of 150 rounds make the 300 checked
      // below.
      ++batches;
    }
  };
  auto disturber = [&] {
    for (int i = 0; i < 150; ++i) {
      // Abort and clear have to succeed even when nothing is outstanding, which is often so when
      // they hit between two fetches.
      if (!(i % 2 == 0 ? ZelDataPacket_AbortEx(packet_, 3) : ZelDataPacket_Clear(packet_))) {
        ++failures;
      }
      std::this_thread::yield();
    }
  };
  std::thread a(reader);
  std::thread b(reader);
  std::thread c(disturber);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(batches.load(), 300);
}

// A derived fixture is a suite of its own in GoogleTest, so both need an instantiation; without
// one, the tests of that suite would not run on the backends.
INSTANTIATE_TEST_SUITE_P(Backends, PacketTest, ::testing::ValuesIn(AllBackends()), BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, PacketTimeTest, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing
