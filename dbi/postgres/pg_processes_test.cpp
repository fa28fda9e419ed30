// Many processes on one PostgreSQL server, each talking to it over the loopback: two recorders
// and two live viewers, every sample played once and in order by each viewer; a viewer started
// late catches up from the store; and a server restart in the middle of it all, after which
// every sample has still been delivered exactly once; and a recorder killed in the middle of
// writing leaves whole samples only and its channel free.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbi/postgres/pg_test_support.h"
#include "dbi/test_store.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI::Testing {
namespace {

namespace Pg = Postgres::Testing;

std::string Quoted(const std::string& word) { return "'" + word + "'"; }

int ExitCode(int status) { return status < 0 ? status : (status >> 8) & 0xFF; }

// One process of the test client, run on a thread of its own.
class Client {
 public:
  explicit Client(const std::string& arguments)
      : thread_([this, command = "'" + std::string(ZEL_PG_TEST_CLIENT) + "' " + arguments] {
          exitCode_ = ExitCode(std::system(command.c_str()));
        }) {}
  ~Client() {
    if (thread_.joinable()) thread_.join();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int Join() {
    thread_.join();
    return exitCode_;
  }

 private:
  int exitCode_ = -1;
  std::thread thread_;
};

std::vector<std::string> Lines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

// Waits until `path` has at least `count` lines (at most a minute).
bool WaitForLines(const std::filesystem::path& path, size_t count) {
  for (int i = 0; i < 6000; ++i) {
    if (Lines(path).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The ids a recorder wrote, in order.
std::vector<int64_t> RecordedIds(const std::filesystem::path& path) {
  std::vector<int64_t> ids;
  for (const std::string& line : Lines(path)) ids.push_back(std::stoll(line));
  return ids;
}

// The ids a viewer played, per channel, in order.
std::map<int64_t, std::vector<int64_t>> PlayedIds(const std::filesystem::path& path) {
  std::map<int64_t, std::vector<int64_t>> ids;
  for (const std::string& line : Lines(path)) {
    if (line == "ready") continue;
    std::istringstream fields(line);
    int64_t channel = 0;
    int64_t id = 0;
    fields >> channel >> id;
    ids[channel].push_back(id);
  }
  return ids;
}

void CreateStore(const std::string& text) {
  uint64_t server = 0;
  ASSERT_TRUE(ZelServer_Open(Pg::WithParameter(text, "create").c_str(), &server))
      << ReadLastError().description;
  EXPECT_TRUE(ZelServer_Destroy(server));
}

// Two recorders (channels 1 and 2) and the viewers of `views` ("live" or "play", each of both
// channels); `midway` runs once the first recorder has written a third of its samples.
struct Scenario {
  std::string store;
  int samples = 60;
  int intervalMs = 15;
  std::vector<std::string> liveViews;  // started before the recorders
  std::vector<std::string> lateViews;  // started once a third is written
  std::function<void()> midway;
};

void RunScenario(const Scenario& scenario, const std::filesystem::path& dir) {
  const std::string count = std::to_string(scenario.samples);
  std::vector<std::unique_ptr<Client>> viewers;
  std::vector<std::filesystem::path> viewerOut;
  auto startViewer = [&](const std::string& mode) {
    std::filesystem::path out = dir / ("viewer" + std::to_string(viewerOut.size()));
    viewerOut.push_back(out);
    viewers.push_back(std::make_unique<Client>("view " + Quoted(scenario.store) + " " + mode + " " +
                                               count + " 120000 " + Quoted(out.string()) + " 1 2"));
    return out;
  };
  for (const std::string& mode : scenario.liveViews) {
    const std::filesystem::path out = startViewer(mode);
    if (mode == "live") {
      ASSERT_TRUE(WaitForLines(out, 1)) << "the viewer did not start";
      ASSERT_EQ(Lines(out)[0], "ready");
    }
  }
  std::vector<std::filesystem::path> recorderOut;
  std::vector<std::unique_ptr<Client>> recorders;
  for (int channel : {1, 2}) {
    recorderOut.push_back(dir / ("recorder" + std::to_string(channel)));
    recorders.push_back(std::make_unique<Client>(
        "record " + Quoted(scenario.store) + " " + std::to_string(channel) + " " + count + " " +
        std::to_string(scenario.intervalMs) + " " + std::to_string(kBaseTime + channel) + " " +
        Quoted(recorderOut.back().string())));
  }
  ASSERT_TRUE(WaitForLines(recorderOut[0], static_cast<size_t>(scenario.samples / 3)));
  for (const std::string& mode : scenario.lateViews) startViewer(mode);
  if (scenario.midway) scenario.midway();

  for (std::unique_ptr<Client>& recorder : recorders) EXPECT_EQ(recorder->Join(), 0);
  for (size_t i = 0; i < viewers.size(); ++i) {
    EXPECT_EQ(viewers[i]->Join(), 0) << "viewer " << i << " did not see every sample";
  }
  const std::vector<int64_t> one = RecordedIds(recorderOut[0]);
  const std::vector<int64_t> two = RecordedIds(recorderOut[1]);
  ASSERT_EQ(one.size(), static_cast<size_t>(scenario.samples));
  ASSERT_EQ(two.size(), static_cast<size_t>(scenario.samples));
  for (size_t i = 1; i < one.size(); ++i) {
    EXPECT_GT(one[i], one[i - 1]);
    EXPECT_GT(two[i], two[i - 1]);
  }
  for (size_t i = 0; i < viewerOut.size(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    std::map<int64_t, std::vector<int64_t>> played = PlayedIds(viewerOut[i]);
    EXPECT_EQ(played[1], one) << "every sample of channel 1 once, in order";
    EXPECT_EQ(played[2], two) << "every sample of channel 2 once, in order";
    EXPECT_EQ(played.size(), 2u);
  }
}

TEST(PgProcesses, TwoRecordersAndTwoViewersEachPlayEverySampleOnceInOrder) {
  if (Pg::TestServerUri().empty()) GTEST_SKIP() << Pg::kNoServerReason;
  Pg::TestSchema schema;
  std::string error;
  ASSERT_TRUE(schema.Create(&error)) << error;
  CreateStore(schema.ConnectionText(false));
  TempDir dir;
  Scenario scenario;
  scenario.store = schema.ConnectionText(false);
  scenario.liveViews = {"live", "live"};
  scenario.lateViews = {"play"};  // started late, it catches up from the store
  RunScenario(scenario, dir.path());
}

TEST(PgProcesses, ARecorderKilledMidWriteLeavesWholeSamplesAndItsChannelFree) {
  if (Pg::TestServerUri().empty()) GTEST_SKIP() << Pg::kNoServerReason;
  Pg::TestSchema schema;
  std::string error;
  ASSERT_TRUE(schema.Create(&error)) << error;
  const std::string store = schema.ConnectionText(false);
  CreateStore(store);
  TempDir dir;
  const std::filesystem::path out = dir.path() / "recorder";
  // Killed without warning while it writes a sample every few milliseconds.
  const int status = ExitCode(std::system(
      ("timeout -s KILL 1.5 '" + std::string(ZEL_PG_TEST_CLIENT) + "' record " + Quoted(store) +
       " 7 100000 2 " + std::to_string(kBaseTime) + " " + Quoted(out.string()))
          .c_str()));
  EXPECT_NE(status, 0) << "the recorder was to be killed before it finished";
  const std::vector<int64_t> reported = RecordedIds(out);
  ASSERT_FALSE(reported.empty());

  uint64_t server = 0;
  ASSERT_TRUE(ZelServer_Open(store.c_str(), &server)) << ReadLastError().description;
  uint64_t dataSet = 0;
  uint64_t packet = 0;
  ASSERT_TRUE(ZelServer_CreateDataSet(server, &dataSet));
  ASSERT_TRUE(ZelServer_CreateDataPacket(server, &packet));
  ASSERT_TRUE(ZelDataSet_OpenSqlW(dataSet, u"select * from Samples with Samples.ChannelID=7", 0));
  const FetchRequest all{32, 100000, 0, {0, 0, 0}, 0, 1};
  HANDLE wait = nullptr;
  ASSERT_TRUE(ZelDataPacket_FetchA(packet, dataSet, &wait, nullptr, 2, &all, 0, nullptr));
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  ASSERT_TRUE(ZelDataPacket_Accept(packet, &result, &accepted, 30000));
  const std::vector<int64_t> stored = IdsOf(packet, result.count, 0);
  // Every reported sample is there; at most the one whose report the kill cut off is more.
  ASSERT_GE(stored.size(), reported.size());
  EXPECT_LE(stored.size(), reported.size() + 1);
  EXPECT_TRUE(std::equal(reported.begin(), reported.end(), stored.begin()));
  for (uint32_t i = 0; i < result.count; ++i) {
    ZelBlob block{};
    uint8_t present = 0;
    ASSERT_TRUE(ZelDataPacket_AsBlob(packet, i, 6, 1, &block, &present));
    ASSERT_EQ(block.length, 64u + 200u) << "a whole sample";
    const uint8_t fill = block.data[64];
    EXPECT_TRUE(std::all_of(block.data + 64, block.data + block.length,
                            [fill](uint8_t b) { return b == fill; }))
        << "sample " << i << " is whole";
    EXPECT_TRUE(ZelDBI_ReleaseReference(block.data));
  }
  // The killed recorder's claim on the channel ends with its connection, as soon as the server
  // sees that connection closed.
  uint64_t recorder = 0;
  bool claimed = false;
  for (int attempt = 0; attempt < 100 && !claimed; ++attempt) {
    claimed = ZelRecorder_Create(server, 7, &recorder);
    if (!claimed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(claimed) << ReadLastError().description;
  const std::vector<uint8_t> next = MakeSample(kBaseTime + 100000ull * 40, 0);
  int64_t id = 0;
  EXPECT_TRUE(ZelRecorder_Write(recorder, next.data(), static_cast<uint32_t>(next.size()), &id))
      << ReadLastError().description;
  EXPECT_GT(id, stored.back());
  EXPECT_TRUE(ZelRecorder_Destroy(recorder));
  EXPECT_TRUE(ZelDataPacket_Destroy(packet));
  EXPECT_TRUE(ZelDataSet_Destroy(dataSet));
  EXPECT_TRUE(ZelServer_Destroy(server));
}

// A PostgreSQL cluster of the test's own, so that restarting it disturbs no other test.
class PrivateCluster {
 public:
  explicit PrivateCluster(const std::filesystem::path& dir) : dir_(dir / "cluster") {}
  ~PrivateCluster() {
    if (started_) Script("stop");
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  bool Start() {
    std::random_device random;
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      port_ = 56000 + static_cast<int>(random() % 4000);
      started_ = Script("start") == 0;
    }
    return started_;
  }
  int Restart() { return Script("restart"); }
  std::string uri() const {
    return "postgresql://zel@127.0.0.1:" + std::to_string(port_) + "/zeltest";
  }
  // What the start script and the server said, for a failure's message.
  std::string Log() const {
    std::ifstream script(log_);
    std::ostringstream text;
    text << script.rdbuf();
    std::ifstream server(dir_ / "server.log");
    if (server) text << "server.log:\n" << server.rdbuf();
    return text.str();
  }

 private:
  int Script(const char* command) {
    const std::string line = "ZEL_POSTGRES_PORT=" + std::to_string(port_) +
                             " ZEL_POSTGRES_DIR=" + Quoted(dir_.string()) + " '" +
                             ZEL_POSTGRES_START + "' " + command + " >>" + Quoted(log_.string()) +
                             " 2>&1";
    return ExitCode(std::system(line.c_str()));
  }

  std::filesystem::path dir_;
  std::filesystem::path log_ = dir_.parent_path() / "cluster-script.log";
  int port_ = 0;
  bool started_ = false;
};

TEST(PgProcesses, AServerRestartMidStreamStillDeliversEverySampleExactlyOnce) {
  if (Pg::TestServerUri().empty()) GTEST_SKIP() << Pg::kNoServerReason;
  TempDir dir;
  PrivateCluster cluster(dir.path());
  ASSERT_TRUE(cluster.Start()) << "scripts/postgres-start could not start a cluster of its own:\n"
                               << cluster.Log();
  CreateStore(cluster.uri());
  Scenario scenario;
  scenario.store = cluster.uri();
  scenario.samples = 90;
  scenario.intervalMs = 20;
  scenario.liveViews = {"live", "play"};
  int restarted = -1;
  scenario.midway = [&] { restarted = cluster.Restart(); };
  RunScenario(scenario, dir.path());
  EXPECT_EQ(restarted, 0) << "the restart failed";
}

}  // namespace
}  // namespace Zel::DBI::Testing
