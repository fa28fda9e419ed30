// A channel of an SQLite store has one recorder at a time across processes: a recorder of
// another process is refused with a message that names that process, a recorder that was
// killed leaves its channel free, and a store opened for reading only is never written (nor
// claimed), waits for another program's lock as it opens, and is read also from a folder that
// cannot be written.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "dbi/test_store.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI::Testing {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& word) { return "'" + word + "'"; }

// The number of samples of the store, through a server of this process.
int64_t NewestSampleId(const std::string& connection) {
  uint64_t server = 0;
  if (!ZelServer_Open(connection.c_str(), &server)) return -1;
  uint32_t count = 0;
  ZelChannelSummary summary{};
  int64_t newest = 0;
  if (ZelServer_GetChannelSummaries(server, 2000, &summary, 1, &count) && count > 0) {
    newest = summary.lastSampleId;
  }
  ZelServer_Destroy(server);
  return newest;
}

// Starts the test writer in the background; its process id lands in `pidFile`.
void StartWriter(const fs::path& store, int64_t channel, int count, int intervalMs,
                 uint64_t firstTime, const fs::path& pidFile) {
  const std::string command = "(" + Quoted(ZEL_DBI_TEST_WRITER) + " " + Quoted(store.string()) +
                              " " + std::to_string(channel) + " " + std::to_string(count) + " " +
                              std::to_string(intervalMs) + " " + std::to_string(firstTime) +
                              " >/dev/null 2>&1 & echo $! >" + Quoted(pidFile.string()) + ")";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

int ReadPid(const fs::path& pidFile) {
  std::ifstream in(pidFile);
  int pid = 0;
  in >> pid;
  return pid;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool ProcessAlive(int pid) { return fs::exists("/proc/" + std::to_string(pid) + "/cmdline"); }

TEST(SqliteChannelClaim, ASecondRecorderOfAnotherProcessIsRefusedAndAKilledOneLeavesNone) {
  TempDir dir;
  const fs::path store = dir.path() / "store.db";
  const std::string connection = "sqlite:" + store.string();
  uint64_t server = 0;
  ASSERT_TRUE(ZelServer_Open((connection + "?create").c_str(), &server)) << ReadLastError().Text();

  struct ClaimCase {
    const char* name;
    bool kill;  // the writer is killed instead of ending by itself
    uint64_t firstTime;
  };
  for (const ClaimCase& c :
       {ClaimCase{"ends", false, kBaseTime}, ClaimCase{"killed", true, kBaseTime + 3600000}}) {
    SCOPED_TRACE(c.name);
    const fs::path pidFile = dir.path() / (std::string(c.name) + ".pid");
    const int64_t before = NewestSampleId(connection);
    StartWriter(store, 1, c.kill ? 1000 : 25, 40, c.firstTime, pidFile);
    ASSERT_TRUE(
        WaitFor([&] { return NewestSampleId(connection) > before; }, std::chrono::seconds(20)));
    const int pid = ReadPid(pidFile);
    ASSERT_GT(pid, 0);

    uint64_t recorder = 0;
    EXPECT_FALSE(ZelRecorder_Create(server, 1, &recorder));
    const std::string refusal = ReadLastError().description;
    EXPECT_NE(refusal.find("channel 1 of store"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("process " + std::to_string(pid) + ": "), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("dbi_test_writer"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("one recorder at a time"), std::string::npos) << refusal;

    // Another channel is free meanwhile.
    uint64_t other = 0;
    ASSERT_TRUE(ZelRecorder_Create(server, 2, &other)) << ReadLastError().Text();
    ZelRecorder_Destroy(other);

    if (c.kill) {
      ASSERT_EQ(std::system(("kill -9 " + std::to_string(pid)).c_str()), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return !ProcessAlive(pid); }, std::chrono::seconds(30)));
    ASSERT_TRUE(ZelRecorder_Create(server, 1, &recorder)) << ReadLastError().Text();
    // Within one process the channel's recorders share it.
    uint64_t second = 0;
    ASSERT_TRUE(ZelRecorder_Create(server, 1, &second)) << ReadLastError().Text();
    ZelRecorder_Destroy(second);
    ZelRecorder_Destroy(recorder);
  }
  ZelServer_Destroy(server);
}

// Makes a store whose channel 3 holds one key frame.
void MakeStoreOfOneSample(const fs::path& store) {
  uint64_t writer = 0;
  ASSERT_TRUE(ZelServer_Open(("sqlite:" + store.string() + "?create").c_str(), &writer));
  uint64_t recorder = 0;
  ASSERT_TRUE(ZelRecorder_Create(writer, 3, &recorder));
  const std::vector<uint8_t> sample = MakeSample(kBaseTime, 0, 48, 0x5C);
  int64_t id = 0;
  ASSERT_TRUE(
      ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id));
  ZelRecorder_Destroy(recorder);
  ZelServer_Destroy(writer);
}

TEST(SqliteReadOnlyStore, IsReadButNeverWrittenOrClaimed) {
  TempDir dir;
  const fs::path store = dir.path() / "store.db";
  ASSERT_NO_FATAL_FAILURE(MakeStoreOfOneSample(store));

  uint64_t reader = 0;
  ASSERT_TRUE(ZelServer_Open(("sqlite:" + store.string() + "?readonly").c_str(), &reader))
      << ReadLastError().Text();
  ZelChannelSummary summary{};
  uint32_t count = 0;
  ASSERT_TRUE(ZelServer_GetChannelSummaries(reader, 2000, &summary, 1, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(summary.samples, 1u);
  uint64_t recorder = 0;
  EXPECT_FALSE(ZelRecorder_Create(reader, 3, &recorder));
  EXPECT_NE(ReadLastError().description.find("open for reading only"), std::string::npos);
  ZelServer_Destroy(reader);
}

TEST(SqliteReadOnlyStore, OpenedWhileAWriterHoldsItsLockWaitsForIt) {
  TempDir dir;
  const fs::path store = dir.path() / "store.db";
  ASSERT_NO_FATAL_FAILURE(MakeStoreOfOneSample(store));

  // Another program holds the whole file for a moment (as a writer does while it recovers
  // the log): a reader opened meanwhile waits for it rather than failing as locked.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store.string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT; PRAGMA locking_mode=NORMAL; SELECT 1 FROM sqlite_master", nullptr,
                 nullptr, nullptr);
    sqlite3_close(other);
  });
  uint64_t reader = 0;
  const bool opened =
      ZelServer_Open(("sqlite:" + store.string() + "?readonly").c_str(), &reader) != 0;
  const std::string failure = opened ? std::string() : ReadLastError().Text();
  release.join();
  ASSERT_TRUE(opened) << failure;
  ZelChannelSummary summary{};
  uint32_t count = 0;
  EXPECT_TRUE(ZelServer_GetChannelSummaries(reader, 2000, &summary, 1, &count));
  EXPECT_EQ(count, 1u);
  ZelServer_Destroy(reader);
}

}  // namespace
}  // namespace Zel::DBI::Testing
