// Test support for the store library's tests.
#include "dbi/test_store.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "outside/sample_records.h"
#include "platform/code_page.h"
#include "platform/sync.h"

namespace Zel::DBI::Testing {

// Gives each store test a fresh store and takes it down again. SetUp opens a server handle on an
// SQLite file in the test's temporary directory or on a PostgreSQL schema; the record, data set
// and packet helpers create handles from it and note them in the fixture's lists. Fetch runs a
// request on a packet and a data set, waits for it and collects ids and bookmark. TearDown
// destroys the noted handles first, then checks that the library counts none.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device random;
  // The random number keeps processes apart, the counter keeps apart directories made within one
  // process.
  path_ = std::filesystem::temp_directory_path() /
          ("zel_dbi_test_" + std::to_string(random()) + "_" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code error;
  // The overload with an error code reports failure without throwing a filesystem error, which
  // must not leave a destructor.
  std::filesystem::remove_all(path_, error);
}

void StoreBookmark(void* target, const void* bytes, uint32_t length) {
  auto* vector = static_cast<std::vector<uint8_t>*>(target);
  const auto* first = static_cast<const uint8_t*>(bytes);
  // Copies the bytes, so the vector does not depend on the callback's buffer afterwards; length 0
  // leaves it empty.
  vector->assign(first, first + length);
}

std::string BackendName(const ::testing::TestParamInfo<TestBackend>& info) {
  return info.param == TestBackend::kSqlite ? "sqlite" : "postgresql";
}

void PrintTo(TestBackend backend, std::ostream* out) {
  *out << (backend == TestBackend::kSqlite ? "sqlite" : "postgresql");
}

std::string StoreTest::connectionText(bool create) const {
  if (backend() == TestBackend::kPostgres) return schema_->ConnectionText(create);
  return "sqlite:" + storePath() + (create ? "?create" : "");
}

void StoreTest::SetUp() {
  if (backend() == TestBackend::kPostgres) {
    if (Postgres::Testing::TestServerUri().empty())
      GTEST_SKIP() << Postgres::Testing::kNoServerReason;
    schema_ = std::make_unique<Postgres::Testing::TestSchema>();
    std::string error;
    // A server that was named but cannot be reached fails the test: it is not skipped.
    ASSERT_TRUE(schema_->Create(&error)) << error;
  }
  // The store does not exist yet, so this first connection asks for it to be created.
  const std::string connection = connectionText(true);
  ASSERT_TRUE(ZelServer_Open(connection.c_str(), &server_)) << ReadLastError().description;
}

void StoreTest::TearDown() {
  DestroyAll();
  // Starts at a value other than 0, so a count that is never written fails the checks below.
  uint64_t handles = 99;
  uint64_t blocks = 99;
  ZelDBITest_Counts(&handles, &blocks);
  EXPECT_EQ(handles, 0u) << "handles left open by the test";
  EXPECT_EQ(blocks, 0u) << "data blocks not given back by the test";
  // Clears every armed failure, so one that a test did not use up cannot hit the next test.
  ZelDBITest_FailCall(nullptr, 0);
}

void StoreTest::DestroyAll() {
  // Goes from packets and data sets to recorders, with the server they were created from last.
  // Emptying the lists and zeroing the server handle lets TearDown call this again after a test
  // already did.
  for (uint64_t packet : packets_) ZelDataPacket_Destroy(packet);
  for (uint64_t dataSet : dataSets_) ZelDataSet_Destroy(dataSet);
  for (auto& [channel, recorder] : recorders_) ZelRecorder_Destroy(recorder);
  packets_.clear();
  dataSets_.clear();
  recorders_.clear();
  if (server_ != 0) ZelServer_Destroy(server_);
  server_ = 0;
}

int64_t StoreTest::Record(int64_t channel, uint64_t time, uint8_t differentialType,
                          uint32_t payloadBytes) {
  uint64_t recorder = 0;
  for (auto& [known, handle] : recorders_) {
    if (known == channel) recorder = handle;
  }
  // 0 stands for no recorder yet: the first sample of a channel creates one, later samples reuse
  // it.
  if (recorder == 0) {
    EXPECT_TRUE(ZelRecorder_Create(server_, channel, &recorder));
    recorders_.emplace_back(channel, recorder);
  }
  const std::vector<uint8_t> sample = MakeSample(time, differentialType, payloadBytes);
  int64_t id = 0;
  EXPECT_TRUE(ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id))
      << ReadLastError().description;
  return id;
}

uint64_t StoreTest::OpenDataSet(const std::u16string& sql) {
  uint64_t dataSet = 0;
  EXPECT_TRUE(ZelServer_CreateDataSet(server_, &dataSet));
  // Noted before the query is opened, so the handle is destroyed even when opening fails.
  dataSets_.push_back(dataSet);
  EXPECT_TRUE(ZelDataSet_OpenSqlW(dataSet, sql.c_str(), 0)) << ReadLastError().description;
  return dataSet;
}

uint64_t StoreTest::NewPacket() {
  uint64_t packet = 0;
  EXPECT_TRUE(ZelServer_CreateDataPacket(server_, &packet));
  packets_.push_back(packet);
  return packet;
}

std::vector<int64_t> IdsOf(uint64_t packet, uint32_t count, uint32_t column) {
  std::vector<int64_t> ids;
  for (uint32_t i = 0; i < count; ++i) {
    int64_t id = 0;
    uint8_t present = 0;
    EXPECT_TRUE(ZelDataPacket_AsInt64(packet, i, column, &id, &present));
    EXPECT_EQ(present, 1);
    // A failed read still adds its 0, so entry i stays the id of row i.
    ids.push_back(id);
  }
  return ids;
}

Fetched StoreTest::Fetch(uint64_t packet, uint64_t dataSet, const char* condition, int32_t kind,
                         uint32_t maxRecords, const std::vector<uint8_t>& bookmark,
                         uint32_t minTransferTimeout) {
  Fetched fetched;
  const FetchRequest request = Request(maxRecords, minTransferTimeout);
  HANDLE wait = nullptr;
  const bool started = ZelDataPacket_FetchA(packet, dataSet, &wait, condition, kind, &request,
                                            static_cast<uint32_t>(bookmark.size()),
                                            bookmark.empty() ? nullptr : bookmark.data());
  EXPECT_TRUE(started) << ReadLastError().description;
  // Without a started fetch there is nothing to wait for or accept, so the result stays empty.
  if (!started) return fetched;
  EXPECT_EQ(WaitForSingleObject(wait, 10000), WAIT_OBJECT_0);
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  EXPECT_TRUE(ZelDataPacket_Accept(packet, &result, &accepted, 10000))
      << ReadLastError().description;
  fetched.accepted = accepted != 0;
  fetched.status = result.status;
  // Column 0 is SampleId in every data set of these tests.
  fetched.ids = IdsOf(packet, result.count, 0);
  // A batch without rows is not asked for a bookmark, which leaves batchBookmark empty.
  if (result.count > 0) {
    EXPECT_TRUE(
        ZelDataPacket_Bookmark(packet, kZelBatchBookmark, StoreBookmark, &fetched.batchBookmark));
  }
  return fetched;
}

}  // namespace Zel::DBI::Testing
