// A stored Time that is no time (negative, or beyond 48 bits: damage, or a writer other than
// the recorder) reads as an error of that sample, never as a time of year 10520; the samples
// around it read as they are.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "dbi/test_store.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI::Testing {
namespace {

// Damages two of four recorded rows outside the library and checks how their Time reads
// afterwards. The samples are recorded through the library, two are altered over a separate SQLite
// connection that is closed again, and one fetch then brings all four into a packet. The fetch
// itself must still deliver the damaged rows; the error is expected later, when
// ZelDataPacket_AsDateTime reads such a record.
class StoredTimeTest : public StoreTest {};

TEST_P(StoredTimeTest, ATimeThatIsNoTimeIsAnErrorOfItsSample) {
  if (backend() != TestBackend::kSqlite) GTEST_SKIP() << "the rows are damaged through SQLite";
  const int64_t first = Record(4, kBaseTime, 0);
  const int64_t damaged = Record(4, kBaseTime + 40, 1);
  const int64_t beyond = Record(4, kBaseTime + 80, 1);
  const int64_t last = Record(4, kBaseTime + 120, 1);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
    // One value lies on each side of the range: -5 is below zero, and 1 << 50 = 1125899906842624
    // is above the 48-bit limit of 281474976710656 yet still fits a 64-bit integer column.
    const std::string sql =
        "UPDATE Samples SET Time = -5 WHERE SampleId = " + std::to_string(damaged) +
        "; UPDATE Samples SET Time = " + std::to_string(1LL << 50) +
        " WHERE SampleId = " + std::to_string(beyond);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const uint64_t dataSet = OpenDataSet(u"select SampleId, Time from Samples with ChannelID=4");
  const uint64_t packet = NewPacket();
  const Fetched fetched = Fetch(packet, dataSet, "", kZelFetchFirst, 10);
  ASSERT_EQ(fetched.ids.size(), 4u);
  struct Case {
    int64_t sampleId;
    bool reads;
    uint64_t time;
  };
  const Case cases[] = {{first, true, kBaseTime},
                        {damaged, false, 0},
                        {beyond, false, 0},
                        {last, true, kBaseTime + 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sampleId);
    // Records are found by SampleId, not by position, since the altered times may change the order
    // in which the rows arrive.
    const auto at = std::find(fetched.ids.begin(), fetched.ids.end(), c.sampleId);
    ASSERT_NE(at, fetched.ids.end());
    const auto record = static_cast<uint32_t>(at - fetched.ids.begin());
    uint64_t time = 0;
    uint8_t present = 0;
    const bool read = ZelDataPacket_AsDateTime(packet, record, 1, &time, &present) != 0;
    EXPECT_EQ(read, c.reads);
    if (c.reads) {
      EXPECT_EQ(time, c.time);
    } else {
      // Checked straight after the failed read, so that the message is the one this record left.
      EXPECT_NE(ReadLastError().description.find("which is no time"), std::string::npos)
          << ReadLastError().description;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoredTimeTest, ::testing::Values(TestBackend::kSqlite),
                         BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing
