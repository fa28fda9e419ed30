// The zelstream program on a PostgreSQL store: every command with --store naming the server,
// as on a site whose recorders and viewers share one store. Skipped, saying why, when
// ZEL_TEST_POSTGRES names no test server.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dbi/postgres/pg_test_support.h"
#include "tools/zelstream/program_runner.h"
#include "tools/zelstream/program_summary.h"

namespace Zelstream::Testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Args = std::vector<std::string>;
namespace Pg = Zel::DBI::Postgres::Testing;

constexpr const char* kStart = "2024-05-01T12:00:00Z";

class ZelstreamPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Pg::TestServerUri().empty()) GTEST_SKIP() << Pg::kNoServerReason;
    std::string error;
    ASSERT_TRUE(schema_.Create(&error)) << error;
  }

  // Runs `command` on the test's store; `create` lets it make the store's schema.
  ProgramResult Run(const std::string& command, Args args, bool create = false) {
    args.insert(args.begin(), {command, "--store", schema_.ConnectionText(create)});
    return RunProgram(args, folder_.path());
  }

  Pg::TestSchema schema_;
  TempFolder folder_;
};

TEST_F(ZelstreamPostgresTest, EveryCommandWorksOnAPostgresStore) {
  // 2 s of 25 pictures per second, a key frame every 10.
  const Json recorded =
      Summary(Run("record",
                  {"--threads", "1", "--channel", "7", "--pattern", "160x120@25", "--duration",
                   "2s", "--gop", "10", "--start", kStart, "--json"},
                  true));
  EXPECT_EQ(recorded["pictures"], 50);
  EXPECT_EQ(recorded["store"].get<std::string>().find("password"), std::string::npos);

  const Json info = Summary(Run("info", {"--json"}));
  ASSERT_EQ(info["channels"].size(), 1u);
  EXPECT_EQ(info["channels"][0]["channel"], 7);
  EXPECT_EQ(info["channels"][0]["pictures"], 50);
  EXPECT_EQ(info["channels"][0]["keyFrames"], 5);

  struct PlayCase {
    Args args;
    int pictures;
  };
  const PlayCase plays[] = {
      {{"--mode", "forward"}, 50},
      {{"--mode", "backward"}, 50},
      {{"--mode", "fast-forward", "--speed", "4"}, 5},
      {{"--mode", "forward", "--from", "start+1s", "--count", "5", "--jpeg", "--size", "80x60"}, 5},
      // The picture at 1.28 s, with its key frame (1.2 s) and the picture between passed first.
      {{"--mode", "locate", "--from", "start+1.3s"}, 3},
  };
  for (const PlayCase& play : plays) {
    Args args = {"--channel", "7", "--json"};
    args.insert(args.end(), play.args.begin(), play.args.end());
    const Json played = Summary(Run("play", args));
    EXPECT_EQ(played["pictures"], play.pictures) << played.dump();
  }

  const Json exported =
      Summary(Run("export", {"--channel", "7", "--from", "start", "--out", "all.mp4", "--json"}));
  EXPECT_EQ(exported["pictures"], 50);
  EXPECT_GT(fs::file_size(folder_.path() / "all.mp4"), 0u);
  const Json snapshot =
      Summary(Run("snapshot", {"--channel", "7", "--at", "start+1s", "--out", "at.jpg", "--json"}));
  EXPECT_TRUE(fs::exists(folder_.path() / "at.jpg")) << snapshot.dump();
}

TEST_F(ZelstreamPostgresTest, AViewerWatchesARecorderOfAnotherProcessLive) {
  ASSERT_EQ(Run("record",
                {"--threads", "1", "--channel", "1", "--pattern", "160x120@25", "--duration", "1s",
                 "--start", kStart},
                true)
                .exitCode,
            0);
  const std::string recorder = ShellQuote(ProgramPath()) + " record --store " +
                               ShellQuote(schema_.ConnectionText(false)) +
                               " --threads 1 --channel 1 --pattern 160x120@25 --duration 4s"
                               " --live >recorder.out 2>recorder.err; echo $? >recorder.code";
  ASSERT_EQ(RunShell("(" + recorder + ") &", folder_.path()).exitCode, 0);
  const ProgramResult watched = Run("live", {"--channel", "1", "--count", "25", "--json"});
  // The recorder is waited for in any case, boundedly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(folder_.path() / "recorder.code") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const Json live = Summary(watched);
  EXPECT_EQ(live["pictures"], 25);
  EXPECT_EQ(live["end"], "count");
}

}  // namespace
}  // namespace Zelstream::Testing
