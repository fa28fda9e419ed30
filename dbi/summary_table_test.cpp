// Tests of the channel summary tables on real stores of both backends: figures kept by the
// recorder equal a full count of the rows; a store without the tables opens and its first
// recorder counts it; missing, stale and damaged rows are found and rebuilt on open; a recorder
// stopped between its sample and its summary, or killed while it writes, leaves figures equal
// to a full count.
#include "dbi/summary_table.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "dbi/postgres/pg_store.h"
#include "dbi/sqlite/sqlite_store.h"
#include "dbi/test_store.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI::Testing {
namespace {

class SummaryTableTest : public StoreTest {
 protected:
  // Runs statements on the store behind the library's back, as another program would.
  void RunOnStore(const std::string& sql) {
    if (backend() == TestBackend::kPostgres) {
      std::string error;
      ASSERT_TRUE(Postgres::Testing::RunSql(
          "SET search_path TO " + schema_->name() + "; " + sql + "; RESET search_path", &error))
          << error;
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  // The store's backend, opened on its own (with its check and repair of the tables).
  std::unique_ptr<StoreBackend> OpenBackend() {
    std::unique_ptr<StoreBackend> opened;
    const Status status = backend() == TestBackend::kPostgres
                              ? Postgres::OpenStore(connectionText(false), &opened)
                              : Sqlite::OpenStore(storePath(), false, Sqlite::Settings{}, &opened);
    EXPECT_TRUE(status.ok()) << status.message();
    return opened;
  }

  // Whether the store has the tables, and the channels whose rows are stale.
  void Inspect(bool* present, std::vector<int64_t>* stale) {
    std::unique_ptr<StoreBackend> opened = OpenBackend();
    ASSERT_TRUE(opened);
    std::unique_ptr<ReadSession> session;
    ASSERT_TRUE(opened->OpenReadSession(&session).ok());
    ASSERT_TRUE(SummaryTablesPresent(*session, opened->Dialect(), present).ok());
    if (*present) {
      ASSERT_TRUE(FindStaleSummaries(*session, opened->Dialect(), stale).ok());
    }
  }

  std::vector<ZelChannelSummary> Summaries(uint32_t gapThresholdMs) {
    uint32_t count = 0;
    EXPECT_TRUE(ZelServer_GetChannelSummaries(server_, gapThresholdMs, nullptr, 0, &count))
        << ReadLastError().description;
    std::vector<ZelChannelSummary> summaries(count);
    EXPECT_TRUE(
        ZelServer_GetChannelSummaries(server_, gapThresholdMs, summaries.data(), count, &count));
    return summaries;
  }

  // Figures of a full count: the store is read without its tables, which are put back after.
  std::vector<ZelChannelSummary> FullCount(uint32_t gapThresholdMs) {
    Reopen();
    RunOnStore("DROP TABLE \"ChannelSummaries\"; DROP TABLE \"ChannelGaps\"");
    Reopen();
    std::vector<ZelChannelSummary> counted = Summaries(gapThresholdMs);
    Reopen(/*create=*/true);
    return counted;
  }

  void Reopen(bool create = false) {
    DestroyAll();
    ASSERT_TRUE(ZelServer_Open(connectionText(create).c_str(), &server_))
        << ReadLastError().description;
  }

  // Channel 1 with pauses above and below the kept threshold, channel 2 interleaved.
  void RecordSome(uint64_t start = kBaseTime) {
    const uint64_t steps[] = {0, 40, 80, 2080, 2121, 4122, 4162, 10000, 10040, 10080, 19080};
    uint8_t n = 0;
    for (const uint64_t step : steps) {
      Record(1, start + step, n % 4 == 0 ? 0 : 1, 20 + n);
      Record(2, start + step + 5, n % 2 == 0 ? 0 : 1, 100);
      ++n;
    }
  }
};

void ExpectSame(const std::vector<ZelChannelSummary>& kept,
                const std::vector<ZelChannelSummary>& counted) {
  ASSERT_EQ(kept.size(), counted.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE("channel " + std::to_string(counted[i].channelId));
    const ZelChannelSummary& a = kept[i];
    const ZelChannelSummary& b = counted[i];
    EXPECT_EQ(a.channelId, b.channelId);
    EXPECT_EQ(a.firstTime, b.firstTime);
    EXPECT_EQ(a.lastTime, b.lastTime);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.keyFrames, b.keyFrames);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.firstSampleId, b.firstSampleId);
    EXPECT_EQ(a.lastSampleId, b.lastSampleId);
    EXPECT_EQ(a.firstKeyFrameId, b.firstKeyFrameId);
    EXPECT_EQ(a.lastKeyFrameId, b.lastKeyFrameId);
    EXPECT_EQ(a.gaps, b.gaps);
    EXPECT_EQ(a.gapMilliseconds, b.gapMilliseconds);
    EXPECT_EQ(a.longestGapMilliseconds, b.longestGapMilliseconds);
    EXPECT_EQ(a.longestGapStart, b.longestGapStart);
  }
}

TEST_P(SummaryTableTest, KeptFiguresEqualAFullCountAtEveryThreshold) {
  RecordSome();
  bool present = false;
  std::vector<int64_t> stale;
  Inspect(&present, &stale);
  EXPECT_TRUE(present) << "a store made with create keeps the tables";
  EXPECT_TRUE(stale.empty());
  for (const uint32_t threshold : {500u, 2000u, 2040u, 5000u}) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    const std::vector<ZelChannelSummary> kept = Summaries(threshold);
    ASSERT_EQ(kept.size(), 2u);
    ExpectSame(kept, FullCount(threshold));
  }
  const std::vector<ZelChannelSummary> kept = Summaries(2000);
  EXPECT_EQ(kept[0].gaps, 3u);
  EXPECT_EQ(kept[0].longestGapMilliseconds, 9000u);

  ZelChannelSummary one{};
  uint8_t found = 0;
  ASSERT_TRUE(ZelServer_GetChannelSummary(server_, 2, 2000, &one, &found));
  EXPECT_EQ(found, 1);
  ExpectSame({one}, {kept[1]});
  ASSERT_TRUE(ZelServer_GetChannelSummary(server_, 3, 2000, &one, &found));
  EXPECT_EQ(found, 0) << "a channel without pictures";
}

TEST_P(SummaryTableTest, AStoreWithoutTheTablesOpensAndItsFirstRecorderCountsItOnce) {
  RecordSome();
  const std::vector<ZelChannelSummary> before = Summaries(2000);
  Reopen();
  RunOnStore("DROP TABLE \"ChannelSummaries\"; DROP TABLE \"ChannelGaps\"");
  // Opened without create, the store stays as an older program left it and is counted.
  Reopen();
  ExpectSame(Summaries(2000), before);
  bool present = true;
  std::vector<int64_t> stale;
  Inspect(&present, &stale);
  EXPECT_FALSE(present);

  // The first recorder makes the tables; from then on they are kept.
  Record(2, kBaseTime + 30000, 0);
  Inspect(&present, &stale);
  EXPECT_TRUE(present);
  EXPECT_TRUE(stale.empty());
  Record(1, kBaseTime + 40000, 0);
  ExpectSame(Summaries(2000), FullCount(2000));
}

TEST_P(SummaryTableTest, StaleOrDamagedRowsAreCountedAndRebuiltOnOpen) {
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"row missing", "DELETE FROM \"ChannelSummaries\" WHERE \"ChannelID\" = 1"},
      {"last sample not the newest",
       "UPDATE \"ChannelSummaries\" SET \"LastSampleId\" = \"LastSampleId\" - 1"},
      {"first sample not the oldest",
       "UPDATE \"ChannelSummaries\" SET \"FirstSampleId\" = \"FirstSampleId\" + 1"},
      {"impossible counts", "UPDATE \"ChannelSummaries\" SET \"KeyFrames\" = \"Samples\" + 1"},
      {"a sample written by a program that keeps no summary",
       "INSERT INTO \"Samples\"(\"SampleId\", \"ChannelID\", \"Mediaclass\", \"Time\", "
       "\"DifferentialType\", \"BackLink\","
       " \"SampleData\") SELECT \"SampleId\" + 1000, \"ChannelID\", \"Mediaclass\", \"Time\" + "
       "60000, 0, \"SampleId\" +"
       " 1000, \"SampleData\" FROM \"Samples\" WHERE \"SampleId\" = (SELECT max(\"SampleId\") FROM "
       "\"Samples\")"},
      {"the oldest samples removed by a program that keeps no summary",
       "DELETE FROM \"Samples\" WHERE \"SampleId\" IN (SELECT \"SampleId\" FROM \"Samples\" WHERE "
       "\"ChannelID\" = 1"
       " ORDER BY \"SampleId\" LIMIT 2)"},
  };
  uint64_t start = kBaseTime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordSome(start);
    start += 100000;
    Reopen();
    RunOnStore(c.damage);
    // Readers of a store already open check each row and count a stale channel themselves.
    const std::vector<ZelChannelSummary> read = Summaries(2000);
    const std::vector<ZelChannelSummary> counted = FullCount(2000);
    ExpectSame(read, counted);
    // Opening the store mends the rows.
    bool present = false;
    std::vector<int64_t> stale;
    Inspect(&present, &stale);
    EXPECT_TRUE(present);
    EXPECT_TRUE(stale.empty());
    // And the recorder goes on from mended rows.
    Record(1, start, 0);
    Record(2, start + 1, 0);
    start += 100000;
    ExpectSame(Summaries(2000), FullCount(2000));
  }
}

TEST_P(SummaryTableTest, ARecorderStoppedBetweenItsSampleAndItsSummaryLeavesNeither) {
  RecordSome();
  const std::vector<ZelChannelSummary> before = Summaries(2000);
  uint64_t recorder = 0;
  ASSERT_TRUE(ZelRecorder_Create(server_, 1, &recorder));
  recorders_.emplace_back(1, recorder);
  ZelDBITest_FailCall("ChannelSummaries.Keep", 1);
  const std::vector<uint8_t> sample = MakeSample(kBaseTime + 60000, 0, 32);
  int64_t id = 0;
  EXPECT_FALSE(
      ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id));
  ExpectSame(Summaries(2000), before);
  ExpectSame(before, FullCount(2000));
  // The next sample is written and counted.
  Record(1, kBaseTime + 60000, 0);
  const std::vector<ZelChannelSummary> after = Summaries(2000);
  EXPECT_EQ(after[0].samples, before[0].samples + 1);
  ExpectSame(after, FullCount(2000));
}

TEST_P(SummaryTableTest, ARecorderProcessKilledWhileItWritesLeavesFiguresEqualToAFullCount) {
  Record(5, kBaseTime, 0);
  DestroyAll();
  const std::string command = "timeout -s KILL 1 '" + std::string(ZEL_DBI_TEST_WRITER) + "' '" +
                              connectionText() + "' 5 1000000 1 " +
                              std::to_string(kBaseTime + 1000);
  EXPECT_NE(std::system(command.c_str()), 0) << "the writer was to be killed before it finished";
  Reopen();
  const std::vector<ZelChannelSummary> kept = Summaries(2000);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_GT(kept[0].samples, 2u);
  ExpectSame(kept, FullCount(2000));
  bool present = false;
  std::vector<int64_t> stale;
  Inspect(&present, &stale);
  EXPECT_TRUE(stale.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, SummaryTableTest, ::testing::ValuesIn(AllBackends()),
                         BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing
