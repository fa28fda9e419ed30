// Servers: opening stores in every form, refusing what is not a store, references, the
// connection state and its change event; handle validation, the error record and the hooks.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dbi/test_store.h"
#include "outside/zel_dbi.h"
#include "platform/sync.h"

namespace Zel::DBI::Testing {
namespace {

using ServerTest = StoreTest;
// Opening and losing store files: SQLite's alone.
class SqliteServerTest : public StoreTest {};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

TEST_P(SqliteServerTest, OpensAnExistingStoreByPathAndPrefixAndCreatesWithCreate) {
  const int64_t id = Record(1, kBaseTime, 0);
  for (const std::string& text : {storePath(), "sqlite:" + storePath()}) {
    SCOPED_TRACE(text);
    uint64_t other = 0;
    ASSERT_TRUE(ZelServer_Open(text.c_str(), &other)) << ReadLastError().description;
    uint64_t dataSet = 0;
    ASSERT_TRUE(ZelServer_CreateDataSet(other, &dataSet));
    ASSERT_TRUE(ZelDataSet_OpenSqlW(dataSet, u"select * from Samples", 0));
    uint64_t packet = 0;
    ASSERT_TRUE(ZelServer_CreateDataPacket(other, &packet));
    packets_.push_back(packet);
    dataSets_.push_back(dataSet);
    const Fetched fetched = Fetch(packet, dataSet, nullptr, 2, 10);
    EXPECT_EQ(fetched.ids, std::vector<int64_t>{id});
    EXPECT_TRUE(ZelServer_Destroy(other));
  }
  const std::string fresh = "sqlite:" + (dir_.path() / "new.db").string() + "?create";
  uint64_t created = 0;
  ASSERT_TRUE(ZelServer_Open(fresh.c_str(), &created)) << ReadLastError().description;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "new.db"));
  EXPECT_TRUE(ZelServer_Destroy(created));
}

TEST_P(SqliteServerTest, RefusesWhatIsNotAStore) {
  const std::string garbage = (dir_.path() / "garbage.db").string();
  WriteFile(garbage, std::string(8192, 'x'));
  const std::string empty = (dir_.path() / "empty.db").string();
  WriteFile(empty, "");
  const std::string directory = dir_.path().string();
  struct Case {
    std::string text;
    const char* className;
    const char* message;
  };
  const Case cases[] = {
      {(dir_.path() / "missing.db").string(), "ZelDBI::NotFound", "does not exist"},
      {"sqlite:" + (dir_.path() / "missing.db").string(), "ZelDBI::NotFound", "missing.db"},
      {garbage, "ZelDBI::StoreFailure", "file is not a database"},
      {empty, "ZelDBI::NotFound", "has no table Samples"},
      {directory, "ZelDBI::NotFound", "is a directory"},
      {"", "ZelDBI::InvalidArgument", "empty"},
      {"sqlite:?create", "ZelDBI::InvalidArgument", "names no store file"},
      // No server listens on port 1 of the loopback: refused at once.
      {"postgresql://viewer:secret@127.0.0.1:1/recordings", "ZelDBI::StoreFailure",
       "cannot connect to PostgreSQL store postgresql://viewer@127.0.0.1:1/recordings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t server = 7;
    EXPECT_FALSE(ZelServer_Open(c.text.c_str(), &server));
    EXPECT_EQ(server, 7u) << "nothing is written on failure";
    const LastError error = ReadLastError();
    EXPECT_EQ(error.className, c.className);
    EXPECT_NE(error.description.find(c.message), std::string::npos) << error.description;
    EXPECT_EQ(error.description.find("secret"), std::string::npos) << "no password in messages";
    EXPECT_EQ(error.detail, "ZelServer_Open");
  }
  // Refusing did not create anything.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing.db"));
  EXPECT_FALSE(ZelServer_Open(nullptr, &server_));
  EXPECT_FALSE(ZelServer_Open(storePath().c_str(), nullptr));
}

TEST_P(ServerTest, ReferencesKeepTheServerUntilTheLastDestroy) {
  ASSERT_TRUE(ZelServer_AddRef(server_));
  ASSERT_TRUE(ZelServer_Destroy(server_));
  uint64_t dataSet = 0;
  ASSERT_TRUE(ZelServer_CreateDataSet(server_, &dataSet)) << "one reference is still held";
  dataSets_.push_back(dataSet);
  ASSERT_TRUE(ZelServer_Destroy(server_));
  EXPECT_FALSE(ZelServer_AddRef(server_));
  EXPECT_NE(ReadLastError().description.find("was destroyed"), std::string::npos);
  server_ = 0;
  // The data set made on it still works and is given back by the fixture.
  EXPECT_TRUE(ZelDataSet_OpenSqlW(dataSet, u"select * from Samples", 0));
}

TEST_P(ServerTest, HandlesAreValidated) {
  uint64_t packet = NewPacket();
  uint64_t destroyedSet = 0;
  ASSERT_TRUE(ZelServer_CreateDataSet(server_, &destroyedSet));
  ASSERT_TRUE(ZelDataSet_Destroy(destroyedSet));
  struct Case {
    uint64_t handle;
    const char* message;
  };
  const Case cases[] = {
      {0, "no data set handle (0) given"},
      {0x1234, "is unknown"},
      {0x0200FFFFFFFFFFFFull, "is unknown"},
      {destroyedSet, "was destroyed"},
      {packet, "is a data packet handle, not a data set handle"},
      {server_, "is a server handle, not a data set handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(ZelDataSet_OpenSqlW(c.handle, u"select * from Samples", 0));
    const LastError error = ReadLastError();
    EXPECT_EQ(error.className, "ZelDBI::InvalidHandle");
    EXPECT_NE(error.description.find(c.message), std::string::npos) << error.description;
    EXPECT_FALSE(ZelDataSet_Destroy(c.handle));
  }
  EXPECT_FALSE(ZelDataSet_Destroy(destroyedSet)) << "a second destroy is refused";
  // Every kind refuses the other kinds.
  uint8_t flag = 0;
  EXPECT_FALSE(ZelServer_Connected(packet, &flag, nullptr));
  EXPECT_FALSE(ZelDataPacket_Clear(server_));
  EXPECT_FALSE(ZelLiveStream_Start(packet));
  EXPECT_FALSE(ZelRecorder_Destroy(packet));
}

TEST_P(ServerTest, ErrorRecordStaysUntilTheNextFailure) {
  EXPECT_FALSE(ZelDataSet_OpenSqlW(0x1234, u"select * from Samples", 0));
  const LastError first = ReadLastError();
  ASSERT_TRUE(first.present);
  EXPECT_EQ(first.errorClass, 100u);
  EXPECT_EQ(first.errorCode, 2u);
  EXPECT_EQ(first.detail, "ZelDataSet_OpenSqlW");
  // A success leaves it as it was.
  uint8_t connected = 0;
  ASSERT_TRUE(ZelServer_Connected(server_, &connected, nullptr));
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(ReadLastError().description, first.description);
  // Each thread has its own.
  std::thread other([] { EXPECT_FALSE(ReadLastError().present); });
  other.join();
  EXPECT_FALSE(ZelDBIGetLastError(nullptr));
}

TEST_P(ServerTest, FailCallFailsTheNthNextCallOnly) {
  ZelDBITest_FailCall("ZelServer_CreateDataSet", 2);
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t third = 0;
  EXPECT_TRUE(ZelServer_CreateDataSet(server_, &first));
  uint64_t handlesBefore = 0;
  ZelDBITest_Counts(&handlesBefore, nullptr);
  EXPECT_FALSE(ZelServer_CreateDataSet(server_, &second));
  uint64_t handlesAfter = 0;
  ZelDBITest_Counts(&handlesAfter, nullptr);
  EXPECT_EQ(handlesAfter, handlesBefore) << "an injected failure does nothing";
  const LastError error = ReadLastError();
  EXPECT_EQ(error.className, "ZelDBI::InjectedFault");
  EXPECT_NE(error.description.find("ZelServer_CreateDataSet"), std::string::npos);
  EXPECT_TRUE(ZelServer_CreateDataSet(server_, &third));
  dataSets_.push_back(first);
  dataSets_.push_back(third);

  ZelDBITest_FailCall("ZelServer_CreateDataPacket", 1);
  ZelDBITest_FailCall("ZelServer_CreateDataPacket", 0);
  uint64_t packet = 0;
  EXPECT_TRUE(ZelServer_CreateDataPacket(server_, &packet)) << "nth 0 clears the hook";
  packets_.push_back(packet);
}

TEST_P(ServerTest, CountsHandlesOfEveryKind) {
  uint64_t before = 0;
  ZelDBITest_Counts(&before, nullptr);
  EXPECT_EQ(before, 1u);  // the fixture's server
  uint64_t stream = 0;
  ASSERT_TRUE(ZelServer_CreateLiveStream(server_, &stream));
  NewPacket();
  OpenDataSet(u"select * from Samples");
  Record(1, kBaseTime, 0);
  uint64_t now = 0;
  ZelDBITest_Counts(&now, nullptr);
  EXPECT_EQ(now, 5u);
  EXPECT_TRUE(ZelLiveStream_Destroy(stream));
}

TEST_P(SqliteServerTest, ConnectionEventFiresWhenTheStoreGoesAway) {
  uint8_t connected = 0;
  HANDLE first = nullptr;
  HANDLE second = nullptr;
  ASSERT_TRUE(ZelServer_Connected(server_, &connected, &first));
  ASSERT_TRUE(ZelServer_Connected(server_, &connected, &second));
  EXPECT_EQ(connected, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second) << "each call gets a fresh event";
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);

  std::filesystem::remove(storePath());
  EXPECT_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(ZelServer_Connected(server_, &connected, nullptr));
  EXPECT_EQ(connected, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerTest, ::testing::ValuesIn(AllBackends()), BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, SqliteServerTest, ::testing::Values(TestBackend::kSqlite),
                         BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing
