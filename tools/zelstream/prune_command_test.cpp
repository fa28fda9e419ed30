// zelstream prune as a user runs it: what a dry run says goes is what then goes, only whole
// groups of pictures, and mistakes are usage errors.
#include <gtest/gtest.h>

#include "tools/zelstream/program_runner.h"
#include "tools/zelstream/program_summary.h"

namespace Zelstream::Testing {
namespace {

TEST(PruneCommandTest, DeletesWhatTheDryRunSaidAndOnlyWholeGroups) {
  TempFolder folder;
  // Ten days old, 20 s in key frame groups of 2 s; and channel 2 recorded now.
  ASSERT_EQ(RunProgram({"record", "--store", "p.db", "--channel", "1", "--pattern", "160x120@25",
                        "--duration", "20s", "--start", "2026-01-01T00:00:00Z"},
                       folder.path())
                .exitCode,
            0);
  ASSERT_EQ(RunProgram({"record", "--store", "p.db", "--channel", "2", "--pattern", "160x120@25",
                        "--duration", "4s"},
                       folder.path())
                .exitCode,
            0);
  const ProgramResult dry = RunProgram(
      {"prune", "--json", "--store", "p.db", "--older-than", "7d", "--dry-run"}, folder.path());
  ASSERT_EQ(dry.exitCode, 0) << Describe(dry);
  const nlohmann::json planned = Summary(dry);
  EXPECT_EQ(planned["pictures"], 500);
  EXPECT_EQ(planned["groups"], 10);
  EXPECT_EQ(planned["transactions"], 0);
  const ProgramResult done =
      RunProgram({"prune", "--json", "--store", "p.db", "--older-than", "7d"}, folder.path());
  ASSERT_EQ(done.exitCode, 0) << Describe(done);
  const nlohmann::json pruned = Summary(done);
  EXPECT_EQ(pruned["pictures"], planned["pictures"]);
  EXPECT_EQ(pruned["bytes"], planned["bytes"]);
  EXPECT_EQ(pruned["channels"], 1);
  const nlohmann::json info =
      Summary(RunProgram({"info", "--json", "--store", "p.db"}, folder.path()));
  ASSERT_EQ(info["channels"].size(), 1u);
  EXPECT_EQ(info["channels"][0]["channel"], 2);

  // By size, channel 2 keeps whole groups within the limit (its newest group stays).
  const ProgramResult sized = RunProgram(
      {"prune", "--json", "--store", "p.db", "--channel", "2", "--max-size", "1B"}, folder.path());
  ASSERT_EQ(sized.exitCode, 0) << Describe(sized);
  const nlohmann::json left =
      Summary(RunProgram({"info", "--json", "--store", "p.db"}, folder.path()))["channels"][0];
  EXPECT_EQ(left["keyFrames"], 1);
  EXPECT_EQ(left["pictures"], 50);
}

TEST(PruneCommandTest, MistakesAreUsageErrors) {
  TempFolder folder;
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string error;
  } cases[] = {
      {{"prune"}, 2, "zelstream prune: give --older-than, --max-size or both\n"},
      {{"prune", "--older-than", "7 days"},
       2,
       "zelstream prune: --older-than 7 days: an age like 7d, 36h, 90m\n"},
      {{"prune", "--max-size", "lots"},
       2,
       "zelstream prune: --max-size lots: a size like 50GB, 700MB\n"},
      {{"prune", "--store", "none.db", "--older-than", "7d"},
       1,
       "zelstream prune: store 'none.db' does not exist\n"},
  };
  for (const auto& test : cases) {
    const ProgramResult result = RunProgram(test.args, folder.path());
    EXPECT_EQ(result.exitCode, test.exitCode) << Describe(result);
    EXPECT_EQ(result.err, test.error) << Describe(result);
  }
}

}  // namespace
}  // namespace Zelstream::Testing
