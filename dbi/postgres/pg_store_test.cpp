// PostgreSQL stores through the library's interface: what opening refuses and how it says so
// (never with the password), passwords from the environment and the password file, one
// recorder per channel across processes, and a lost connection: the connection event, the
// reconnect, live streams that go on where they were and reads that work again.
#include "dbi/postgres/pg_store.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "dbi/postgres/pg_test_support.h"
#include "dbi/test_store.h"
#include "outside/zel_dbi.h"
#include "platform/sync.h"

namespace Zel::DBI::Testing {
namespace {

namespace Pg = Postgres::Testing;

// Opening `text` must fail without touching *server; the error record's class and description.
LastError RefusedOpen(const std::string& text) {
  uint64_t server = 7;
  EXPECT_FALSE(ZelServer_Open(text.c_str(), &server));
  EXPECT_EQ(server, 7u) << "nothing is written on failure";
  const LastError error = ReadLastError();
  EXPECT_EQ(error.detail, "ZelServer_Open");
  return error;
}

// Runs the test client with `arguments` (its environment set by `environment`, shell words);
// its exit code.
int RunClient(const std::string& environment, const std::string& arguments) {
  const std::string command = environment + " '" + ZEL_PG_TEST_CLIENT + "' " + arguments;
  const int status = std::system(command.c_str());
  // std::system's status holds the exit code in its second byte.
  return status < 0 ? status : (status >> 8) & 0xFF;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Quoted(const std::string& word) { return "'" + word + "'"; }

TEST(PgOpen, UnreachableServersAreNamedWithinTheConnectTimeOut) {
  // No server needed: nothing listens on port 1 of the loopback, and the other address is not
  // routed (the attempt ends at once or after the two-second time-out the text sets).
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"postgresql://zel:Hidden-pw7@127.0.0.1:1/zeltest",
       "cannot connect to PostgreSQL store postgresql://zel@127.0.0.1:1/zeltest"},
      {"postgresql://zel:Hidden-pw7@10.255.255.1:5432/zeltest?connect_timeout=2",
       "cannot connect to PostgreSQL store postgresql://zel@10.255.255.1:5432/zeltest"},
      {"postgresql:host=127.0.0.1 port=1 dbname=zeltest password=Hidden-pw7",
       "cannot connect to PostgreSQL store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LastError error = RefusedOpen(c.text);
    EXPECT_EQ(error.className, "ZelDBI::StoreFailure");
    EXPECT_NE(error.description.find(c.message), std::string::npos) << error.description;
    EXPECT_EQ(error.description.find("Hidden-pw7"), std::string::npos) << error.description;
  }
}

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Pg::TestServerUri().empty()) GTEST_SKIP() << Pg::kNoServerReason;
    std::string error;
    ASSERT_TRUE(schema_.Create(&error)) << error;
  }
  void TearDown() override {
    uint64_t handles = 99;
    uint64_t blocks = 99;
    ZelDBITest_Counts(&handles, &blocks);
    EXPECT_EQ(handles, 0u) << "handles left open by the test";
    EXPECT_EQ(blocks, 0u) << "data blocks not given back by the test";
  }

  // A keyword text of the test server for `user` with `password` (none when empty).
  std::string LoginText(const std::string& user, const std::string& password) const {
    std::string text = "postgresql:host=" + Pg::ServerOption("host") +
                       " port=" + Pg::ServerOption("port") +
                       " dbname=" + Pg::ServerOption("dbname") + " user=" + user +
                       " options=-csearch_path=" + schema_.name();
    if (!password.empty()) text += " password=" + password;
    return text;
  }

  // Makes the schema of a store in the test's schema.
  void CreateStore() {
    uint64_t server = 0;
    ASSERT_TRUE(ZelServer_Open(schema_.ConnectionText(true).c_str(), &server))
        << ReadLastError().description;
    EXPECT_TRUE(ZelServer_Destroy(server));
  }

  Pg::TestSchema schema_;
  TempDir dir_;
};

TEST_F(PgStoreTest, RefusalsNameTheCauseAndNeverThePassword) {
  std::string error;
  Pg::TestSchema noSequence;
  ASSERT_TRUE(noSequence.Create(&error)) << error;
  ASSERT_TRUE(Pg::RunSql("CREATE TABLE " + noSequence.name() +
                             ".\"Samples\"(\"SampleId\" bigint, \"ChannelID\" bigint, "
                             "\"Mediaclass\" bigint, \"Time\" bigint, \"DifferentialType\" bigint, "
                             "\"BackLink\" bigint, \"SampleData\" bytea)",
                         &error))
      << error;
  Pg::TestSchema textData;
  ASSERT_TRUE(textData.Create(&error)) << error;
  ASSERT_TRUE(Pg::RunSql("CREATE SEQUENCE " + textData.name() + ".\"SampleIds\"; CREATE TABLE " +
                             textData.name() +
                             ".\"Samples\"(\"SampleId\" bigint, \"ChannelID\" bigint, "
                             "\"Mediaclass\" bigint, \"Time\" bigint, \"DifferentialType\" bigint, "
                             "\"BackLink\" bigint, \"SampleData\" text)",
                         &error))
      << error;
  Pg::TestRole role;
  ASSERT_TRUE(role.Create(schema_.name(), &error)) << error;
  // The login succeeds; the database it names does not exist.
  const std::string missingDatabase = "postgresql://" + role.name() + ":" + role.password() + "@" +
                                      Pg::ServerOption("host") + ":" + Pg::ServerOption("port") +
                                      "/zel_no_such_database";

  struct Case {
    std::string name;
    std::string text;
    std::string secret;
    const char* className;
    std::string message;
  };
  const Case cases[] = {
      {"wrong password", LoginText(role.name(), "Wrong-" + role.password()),
       "Wrong-" + role.password(), "ZelDBI::StoreFailure", "password authentication failed"},
      {"no password", LoginText(role.name(), ""), role.password(), "ZelDBI::StoreFailure",
       "no password supplied"},
      {"missing database", missingDatabase, role.password(), "ZelDBI::NotFound",
       "\"zel_no_such_database\" does not exist"},
      {"schema without the table", schema_.ConnectionText(false), "", "ZelDBI::NotFound",
       "is not a recording store (it has no table Samples); add create"},
      {"table without its sequence", noSequence.ConnectionText(false), "", "ZelDBI::NotFound",
       "has no sequence SampleIds"},
      {"SampleData of another type", textData.ConnectionText(false), "", "ZelDBI::NotFound",
       "column SampleData of its table Samples is not bytea"},
      {"unknown libpq parameter",
       Pg::WithParameter(schema_.ConnectionText(false), "password=Never-sent-2&nosuch=1"),
       "Never-sent-2", "ZelDBI::InvalidArgument", "does not parse"},
      {"bad create value", Pg::WithParameter(schema_.ConnectionText(false), "create=perhaps"), "",
       "ZelDBI::InvalidArgument", "create parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LastError refused = RefusedOpen(c.text);
    EXPECT_EQ(refused.className, c.className);
    EXPECT_NE(refused.description.find(c.message), std::string::npos) << refused.description;
    if (!c.secret.empty()) {
      EXPECT_EQ(refused.description.find(c.secret), std::string::npos) << refused.description;
    }
  }
  // The refusals made nothing.
  std::string found;
  ASSERT_TRUE(Pg::RunSql("DO $$ BEGIN IF to_regclass('" + schema_.name() +
                             ".\"Samples\"') IS NOT NULL THEN RAISE 'made'; END IF; END $$",
                         &found))
      << found;
}

TEST_F(PgStoreTest, PasswordsComeFromTheEnvironmentOrThePasswordFile) {
  CreateStore();
  std::string error;
  Pg::TestRole role;
  ASSERT_TRUE(role.Create(schema_.name(), &error)) << error;
  const std::string out = (dir_.path() / "client.out").string();
  const std::string text = LoginText(role.name(), "");
  // Claiming a channel opens the store and its connections, then holds a recorder.
  const std::string claim = "claim " + Quoted(text) + " 5 " + Quoted(out);

  EXPECT_EQ(RunClient("PGPASSWORD=" + Quoted(role.password()), claim), 0) << ReadFile(out);
  EXPECT_EQ(ReadFile(out), "claimed\n");

  const std::filesystem::path passFile = dir_.path() / "pgpass";
  {
    std::ofstream file(passFile);
    file << "*:*:*:" << role.name() << ":" << role.password() << "\n";
  }
  // libpq ignores a password file that others may read.
  std::filesystem::permissions(
      passFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(RunClient("PGPASSFILE=" + Quoted(passFile.string()), claim), 0) << ReadFile(out);
  EXPECT_EQ(ReadFile(out), "claimed\n");

  EXPECT_EQ(RunClient("PGPASSWORD=Wrong-pw-3 PGPASSFILE=/nonexistent", claim), 1);
}

TEST_F(PgStoreTest, AChannelHasOneRecorderAcrossProcesses) {
  CreateStore();
  uint64_t server = 0;
  ASSERT_TRUE(ZelServer_Open(schema_.ConnectionText(false).c_str(), &server));
  uint64_t first = 0;
  uint64_t second = 0;
  ASSERT_TRUE(ZelRecorder_Create(server, 31, &first)) << ReadLastError().description;
  ASSERT_TRUE(ZelRecorder_Create(server, 31, &second)) << "recorders of one process share it";
  const std::string out = (dir_.path() / "claim.out").string();
  const std::string claim31 =
      "claim " + Quoted(schema_.ConnectionText(false)) + " 31 " + Quoted(out);
  const std::string claim32 =
      "claim " + Quoted(schema_.ConnectionText(false)) + " 32 " + Quoted(out);

  EXPECT_EQ(RunClient("", claim31), 3);
  EXPECT_NE(ReadFile(out).find("refused channel 31 of PostgreSQL store"), std::string::npos)
      << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("is being recorded by another recorder"), std::string::npos);
  EXPECT_EQ(RunClient("", claim32), 0) << "other channels are free";

  EXPECT_TRUE(ZelRecorder_Destroy(first));
  EXPECT_EQ(RunClient("", claim31), 3) << "the second recorder of this process still holds it";
  EXPECT_TRUE(ZelRecorder_Destroy(second));
  EXPECT_EQ(RunClient("", claim31), 0) << ReadFile(out);
  EXPECT_EQ(ReadFile(out), "claimed\n");
  EXPECT_TRUE(ZelServer_Destroy(server));
}

// Waits until the server's connection state is `connected` (at most ten seconds).
bool WaitConnected(uint64_t server, uint8_t connected) {
  for (int i = 0; i < 1000; ++i) {
    uint8_t now = 2;
    if (ZelServer_Connected(server, &now, nullptr) && now == connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(PgStoreTest, ALostConnectionIsSignalledAndLiveStreamsGoOnWhereTheyWere) {
  CreateStore();
  // The viewer's and the writer's stores are two stores of this process, as if in two: their
  // application names differ, so only the viewer's connections are ended.
  const std::string viewerName = schema_.name() + "_viewer";
  uint64_t viewer = 0;
  uint64_t writer = 0;
  ASSERT_TRUE(ZelServer_Open(schema_.ConnectionText(false, viewerName).c_str(), &viewer));
  ASSERT_TRUE(
      ZelServer_Open(schema_.ConnectionText(false, schema_.name() + "_writer").c_str(), &writer));
  uint64_t recorder = 0;
  ASSERT_TRUE(ZelRecorder_Create(writer, 3, &recorder));
  uint64_t stream = 0;
  HANDLE data = nullptr;
  ASSERT_TRUE(ZelServer_CreateLiveStream(viewer, &stream));
  const LiveOpenRequest request{24, 1, 3};
  const StreamParameters parameters{24, 0, 0, 0, 1, 1, 0, 40};
  const uint32_t openMode = 3;
  ASSERT_TRUE(ZelLiveStream_Open(stream, &request, nullptr, &data, &openMode, &parameters));
  ASSERT_TRUE(ZelLiveStream_Start(stream));

  std::vector<int64_t> written;
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const size_t n = written.size();
      const std::vector<uint8_t> sample = MakeSample(kBaseTime + n * 40, n % 5 == 0 ? 0 : 1);
      int64_t id = 0;
      ASSERT_TRUE(
          ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id))
          << ReadLastError().description;
      written.push_back(id);
    }
  };
  std::vector<int64_t> received;
  // Takes pictures until `until` arrived, waiting at most `turns` times 10 ms.
  auto receive = [&](size_t until, int turns) {
    for (int turn = 0; turn < turns && received.size() < until; ++turn) {
      if (WaitForSingleObject(data, 10) != WAIT_OBJECT_0) continue;
      LiveDataRecord record{};
      record.structSize = 64;
      record.requestKind = 8;
      uint8_t got = 0;
      ASSERT_TRUE(ZelLiveStream_GetData(stream, &got, &record));
      if (!got) continue;
      received.push_back(record.sampleId);
      ASSERT_TRUE(ZelLiveStream_DoneData(stream, &record, 1, 0, 0));
    }
  };

  write(5);
  receive(5, 1000);
  ASSERT_EQ(received, written);

  uint8_t connected = 0;
  HANDLE lost = nullptr;
  ASSERT_TRUE(ZelServer_Connected(viewer, &connected, &lost));
  EXPECT_EQ(connected, 1);
  std::string error;
  ASSERT_TRUE(Pg::EndConnections(viewerName, &error)) << error;
  // Written while the viewer is cut off: found when it is back.
  write(5);
  ASSERT_EQ(WaitForSingleObject(lost, 10000), WAIT_OBJECT_0) << "the loss is signalled";
  ASSERT_TRUE(WaitConnected(viewer, 1)) << "connected again";
  write(5);
  receive(15, 1000);
  EXPECT_EQ(received, written) << "every sample once, in order, across the loss";
  // Several monitor periods more: nothing arrives twice.
  receive(16, 20);
  EXPECT_EQ(received.size(), written.size()) << "nothing twice";

  // Reads work again too.
  uint64_t dataSet = 0;
  uint64_t packet = 0;
  ASSERT_TRUE(ZelServer_CreateDataSet(viewer, &dataSet));
  ASSERT_TRUE(ZelServer_CreateDataPacket(viewer, &packet));
  ASSERT_TRUE(ZelDataSet_OpenSqlW(dataSet, u"select * from Samples with Samples.ChannelID=3", 0));
  ASSERT_TRUE(Pg::EndConnections(viewerName, &error)) << error;
  const FetchRequest all{32, 100, 0, {0, 0, 0}, 0, 1};
  HANDLE wait = nullptr;
  ASSERT_TRUE(ZelDataPacket_FetchA(packet, dataSet, &wait, nullptr, 2, &all, 0, nullptr));
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  ASSERT_TRUE(ZelDataPacket_Accept(packet, &result, &accepted, 10000))
      << ReadLastError().description;
  EXPECT_EQ(result.count, written.size()) << "a connection lost while idle is replaced at once";

  EXPECT_TRUE(ZelDataPacket_Destroy(packet));
  EXPECT_TRUE(ZelDataSet_Destroy(dataSet));
  EXPECT_TRUE(ZelLiveStream_Destroy(stream));
  EXPECT_TRUE(ZelRecorder_Destroy(recorder));
  EXPECT_TRUE(ZelServer_Destroy(writer));
  EXPECT_TRUE(ZelServer_Destroy(viewer));
}

}  // namespace
}  // namespace Zel::DBI::Testing
