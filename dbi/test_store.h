// Test support: temporary stores on real SQLite files, samples in the recorded layout with
// dummy payloads, and small helpers around fetches, bookmarks and the error record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbi/postgres/pg_test_support.h"
#include "dbi/test_last_error.h"
#include "dbi/test_sample.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI::Testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Store time value of 2021-03-04 05:06:07.089 UTC, a base for test times.
inline constexpr uint64_t kBaseTime = 13259307967089ull;

// The bookmark callback: replaces the std::vector<uint8_t> named by target.
void StoreBookmark(void* target, const void* bytes, uint32_t length);

// What one fetch delivered.
struct Fetched {
  bool accepted = false;
  uint32_t status = 0;
  std::vector<int64_t> ids;
  std::vector<uint8_t> batchBookmark;  // empty when the batch is
};

inline FetchRequest Request(uint32_t maxRecords, uint32_t minTransferTimeout = 0) {
  return FetchRequest{32, maxRecords, 0, {0, 0, 0}, minTransferTimeout, 1};
}

// The store backends a test runs on.
enum class TestBackend { kSqlite, kPostgres };

// Both backends, for INSTANTIATE_TEST_SUITE_P; the PostgreSQL runs skip (saying why) when
// ZEL_TEST_POSTGRES names no test server.
inline std::vector<TestBackend> AllBackends() {
  return {TestBackend::kSqlite, TestBackend::kPostgres};
}
// "sqlite" and "postgresql", the names of the instances.
std::string BackendName(const ::testing::TestParamInfo<TestBackend>& info);
// Prints a backend by that name in test listings.
void PrintTo(TestBackend backend, std::ostream* out);

// A fresh store with a server handle per test: an SQLite file in a temporary directory, or a
// schema of its own on the PostgreSQL test server; at the end of the test every handle and data
// block must be given back. Fixtures that add to SetUp return at once when it skipped or failed.
class StoreTest : public ::testing::TestWithParam<TestBackend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  TestBackend backend() const { return GetParam(); }
  // The connection text of the test's store (with create: made when missing).
  std::string connectionText(bool create = false) const;

  // Writes a sample of `channel` (a recorder per channel is kept); returns its SampleId.
  int64_t Record(int64_t channel, uint64_t time, uint8_t differentialType,
                 uint32_t payloadBytes = 32);
  // Opens a data set on `sql`.
  uint64_t OpenDataSet(const std::u16string& sql);
  uint64_t NewPacket();
  // Runs one fetch to its end; ids read through the data set's SampleId column.
  Fetched Fetch(uint64_t packet, uint64_t dataSet, const char* condition, int32_t kind,
                uint32_t maxRecords, const std::vector<uint8_t>& bookmark = {},
                uint32_t minTransferTimeout = 0);
  // Destroys every handle the test made through these helpers.
  void DestroyAll();

  std::string storePath() const { return (dir_.path() / "store.db").string(); }

  TempDir dir_;
  std::unique_ptr<Postgres::Testing::TestSchema> schema_;  // PostgreSQL runs only
  uint64_t server_ = 0;
  std::vector<std::pair<int64_t, uint64_t>> recorders_;  // channel, handle
  std::vector<uint64_t> dataSets_;
  std::vector<uint64_t> packets_;
};

// The SampleIds of a packet's batch, read from column `column`.
std::vector<int64_t> IdsOf(uint64_t packet, uint32_t count, uint32_t column);

}  // namespace Zel::DBI::Testing
