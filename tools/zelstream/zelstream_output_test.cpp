// The output rule of every command, run through the real program on a real store: no output
// may name the store (by name, link or device and inode), an existing file is replaced only
// with --force, and a failed run leaves what was there as it was.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/zelstream/program_files.h"
#include "tools/zelstream/program_runner.h"
#include "tools/zelstream/program_summary.h"

namespace Zelstream::Testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Checks what the program does with output names by running it as a child process in a temporary
// folder. SetUp records a small store and puts files, folders and links around it; each test then
// runs a table of command lines there and compares exit codes, messages and file contents. The
// cases of one table share the folder, so what a run changes is seen by the runs after it.
// GoogleTest builds a new fixture for each test, so the forced replacements of one test cannot
// reach the other.
class ZelstreamOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two seconds at 25 pictures a second give 50 pictures, and a key frame every 25 puts the
    // second one at start+1s, where the snapshot cases look.
    const ProgramResult recorded =
        RunProgram({"record", "--threads", "1", "--channel", "1", "--pattern", "160x120@25",
                    "--duration", "2s", "--gop", "25", "--start", "2024-05-01T12:00:00Z"},
                   folder_.path());
    ASSERT_EQ(recorded.exitCode, 0) << Describe(recorded);
    // The same short text goes into each file that must survive, so one comparison later shows
    // whether a run touched it.
    std::ofstream(In("existing.mp4")) << "keep me";
    std::ofstream(In("existing.jpg")) << "keep me";
    std::ofstream(In("existing.h264")) << "keep me";
    fs::create_directories(In("full"));
    std::ofstream(In("full") / "keep.txt") << "keep me";
    fs::create_directories(In("folder"));
    // The link's target is relative to the folder the link is in. The hard link needs an existing
    // file, so both the store and this step come after the recording.
    fs::create_symlink("zelstream.db", In("link.db"));
    fs::create_hard_link(In("zelstream.db"), In("hard.db"));
    // The target does not exist, so a check that follows the link finds nothing there, yet the
    // name is taken.
    fs::create_symlink("nowhere.mp4", In("dangling.mp4"));
  }
  fs::path In(const std::string& name) const { return folder_.path() / name; }

  TempFolder folder_;
};

TEST_F(ZelstreamOutputTest, NoOutputNamesTheStoreOrAnExistingFileUnlessForced) {
  struct OutputCase {
    Args args;
    int exitCode;
    std::string error;  // a piece of the one line on standard error; empty: none
  };
  const Args exportOf = {"export", "--channel", "1", "--from", "start"};
  // Takes the first list by value, so exportOf stays unchanged for the next case.
  const auto with = [](Args args, const Args& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string snapshotAt = "start+1s";
  // Refused output names end with 2, while a well-formed request that finds no recording ends with
  // 1. The folder "sub" is never made, so "./sub/../zelstream.db" has to be recognized without it.
  const OutputCase cases[] = {
      {with(exportOf, {"--out", "zelstream.db"}), 2, "is the store itself"},
      {with(exportOf, {"--out", "zelstream.db", "--force"}), 2, "not even with --force"},
      {with(exportOf, {"--out", "./sub/../zelstream.db"}), 2, "is the store itself"},
      {with(exportOf, {"--out", "link.db", "--force"}), 2, "is the store itself"},
      {with(exportOf, {"--out", "hard.db", "--force"}), 2, "is the store itself"},
      {with(exportOf, {"--out", "zelstream.db-wal", "--force"}), 2, "a file of the store"},
      {{"snapshot", "--channel", "1", "--at", snapshotAt, "--out", "zelstream.db"},
       2,
       "is the store itself"},
      {{"snapshot", "--channel", "1", "--at", snapshotAt, "--out", "link.db", "--force"},
       2,
       "is the store itself"},
      {{"play", "--channel", "1", "--out", "zelstream.db"}, 2, "is the store itself"},
      {{"play", "--channel", "1", "--jpeg", "--out", "zelstream.db", "--force"},
       2,
       "is the store itself"},
      {{"info", "--trace", "zelstream.db", "--force"}, 2, "is the store itself"},
      {{"info", "--store", "hard.db", "--trace", "zelstream.db"}, 2, "is the store itself"},
      {with(exportOf, {"--out", "existing.mp4"}), 2, "exists; give --force"},
      {with(exportOf, {"--out", "dangling.mp4"}), 2, "exists; give --force"},
      {with(exportOf, {"--out", "folder"}), 2, "is a folder"},
      {{"snapshot", "--channel", "1", "--at", snapshotAt, "--out", "existing.jpg"},
       2,
       "exists; give --force"},
      {{"play", "--channel", "1", "--count", "5", "--out", "existing.h264"},
       2,
       "exists; give --force"},
      {{"play", "--channel", "1", "--count", "5", "--out", "full", "--force"},
       2,
       "not an empty folder"},
      {{"info", "--trace", "existing.jpg"}, 2, "exists; give --force"},
      // A failed export with --force leaves the file it would have replaced as it was.
      {with(exportOf, {"--to", "start", "--out", "existing.mp4", "--force"}), 2, "--to"},
      {{"export", "--channel", "1", "--from", "2030-01-01", "--out", "existing.mp4", "--force"},
       1,
       "has nothing recorded"},
  };
  // Read once before the first case; every run is compared with these bytes, so a change by any
  // case shows.
  const std::string store = ReadFile(In("zelstream.db"));
  for (const OutputCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE("zelstream " + line);
    const ProgramResult result = RunProgram(c.args, folder_.path());
    EXPECT_EQ(result.exitCode, c.exitCode) << Describe(result);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << Describe(result);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(ReadFile(In("zelstream.db")), store) << "the store was changed";
    // Checked after every case, not just for the file a case names, so damage is reported under
    // the command line that did it.
    for (const char* kept : {"existing.mp4", "existing.jpg", "existing.h264", "full/keep.txt"}) {
      EXPECT_EQ(ReadFile(In(kept)), "keep me") << kept;
    }
    // is_symlink looks at the link itself, so it holds for the dangling one too and fails if a run
    // put a regular file in a link's place.
    EXPECT_TRUE(fs::is_symlink(In("link.db")));
    EXPECT_TRUE(fs::is_symlink(In("dangling.mp4")));
  }
  // Looks for leftovers of partly written outputs once all failed runs are over.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(fs::is_empty(In("folder")));
}

TEST_F(ZelstreamOutputTest, ForceReplacesAnExistingFileWhole) {
  struct ForcedCase {
    Args args;
    std::string file;
  };
  const ForcedCase cases[] = {
      {{"export", "--channel", "1", "--from", "start", "--out", "existing.mp4"}, "existing.mp4"},
      {{"snapshot", "--channel", "1", "--at", "start", "--out", "existing.jpg"}, "existing.jpg"},
      {{"play", "--channel", "1", "--count", "5", "--out", "existing.h264"}, "existing.h264"},
      {{"info", "--trace", "existing.jpg"}, "existing.jpg"},
  };
  for (const ForcedCase& c : cases) {
    SCOPED_TRACE(c.file);
    // Written anew for each case because existing.jpg comes twice: by the info case it already
    // holds the snapshot. The stream is a temporary, closed at the end of this statement, so the
    // text is on disk before the program starts.
    std::ofstream(In(c.file)) << "keep me";
    Args args = c.args;
    args.push_back("--force");
    const ProgramResult result = RunProgram(args, folder_.path());
    ASSERT_EQ(result.exitCode, 0) << Describe(result);
    EXPECT_NE(ReadFile(In(c.file)), "keep me");
  }
  // The comparison in the loop would also pass if new data were added to the old text. This search
  // finds the old text anywhere in the file, here in the trace that the last case wrote.
  EXPECT_EQ(ReadFile(In("existing.jpg")).find("keep me"), std::string::npos);
}

}  // namespace
}  // namespace Zelstream::Testing
