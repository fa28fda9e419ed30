// The store as the program opens it, through the real program on real stores: one recorder per
// channel (a second one is refused at once, naming the first, and the first records on), a
// store that cannot be written is read (a file of mode 444 in a folder the user cannot write,
// and a read-only file system), and the --store text means what it says.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/zelstream/program_files.h"
#include "tools/zelstream/program_runner.h"
#include "tools/zelstream/program_summary.h"

namespace Zelstream::Testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

constexpr const char* kStart = "2024-05-01T12:00:00Z";

std::string CommandLine(const Args& args) {
  std::string line = ShellQuote(ProgramPath());
  for (const std::string& arg : args) line += " " + ShellQuote(arg);
  return line;
}

bool RunningAsRoot() { return RunShell("id -u", fs::temp_directory_path()).out == "0\n"; }

void Record(const fs::path& folder, const Args& more) {
  Args args = {"record", "--threads", "1", "--pattern", "160x120@25"};
  args.insert(args.end(), more.begin(), more.end());
  const ProgramResult result = RunProgram(args, folder);
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
}

// Waits until `file` exists, at most 30 s.
void WaitForFile(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A raw store time (milliseconds since 1601, 13 or more digits) in a message.
bool HasRawTime(const std::string& text) {
  return std::regex_search(text, std::regex("[0-9]{11,}"));
}

TEST(ZelstreamOneRecorderTest, ASecondRecorderOfALiveChannelIsRefusedAtOnce) {
  const TempFolder folder;
  Record(folder.path(), {"--channel", "1", "--duration", "1s", "--start", kStart});
  // A live recorder in the background for 4 s.
  const std::string live = CommandLine({"record", "--threads", "1", "--channel", "1", "--pattern",
                                        "160x120@25", "--duration", "4s", "--live", "--json"}) +
                           " >live.out 2>live.err; echo $? >live.code";
  ASSERT_EQ(RunShell("(" + live + ") &", folder.path()).exitCode, 0);
  // Until the live recorder holds the channel, a second recorder might get there first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (
      std::chrono::steady_clock::now() < deadline &&
      Summary(RunProgram({"info", "--json", "--channel", "1"}, folder.path()))["channels"][0].value(
          "pictures", 0) <= 25) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  struct SecondCase {
    Args args;
  };
  const SecondCase cases[] = {
      {{"--channel", "1", "--duration", "1s"}},
      {{"--channel", "1", "--duration", "1s", "--live"}},
      {{"--channel", "1", "--duration", "1s", "--start", "2030-01-01T00:00:00Z"}},
  };
  for (const SecondCase& c : cases) {
    Args args = {"record", "--threads", "1", "--pattern", "160x120@25"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(CommandLine(args));
    const auto began = std::chrono::steady_clock::now();
    const ProgramResult second = RunProgram(args, folder.path());
    EXPECT_EQ(second.exitCode, 1) << Describe(second);
    EXPECT_NE(second.err.find("is being recorded by another recorder (process "), std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("record --threads 1 --channel 1"), std::string::npos) << second.err;
    EXPECT_FALSE(HasRawTime(second.err)) << second.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  }
  // Another channel records meanwhile.
  Record(folder.path(), {"--channel", "2", "--duration", "1s"});
  WaitForFile(folder.path() / "live.code");
  EXPECT_EQ(ReadFile(folder.path() / "live.code"), "0\n") << ReadFile(folder.path() / "live.err");
  const Json recorded = Json::parse(ReadFile(folder.path() / "live.out"), nullptr, false);
  ASSERT_TRUE(recorded.is_object()) << ReadFile(folder.path() / "live.out");
  EXPECT_GE(recorded["pictures"].get<int>(), 95);
  const Json info = Summary(RunProgram({"info", "--json", "--channel", "1"}, folder.path()));
  EXPECT_EQ(info["channels"][0]["pictures"], 25 + recorded["pictures"].get<int>());
}

// A store that cannot be written, read by every command that only reads.
class ZelstreamReadOnlyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Record(folder_.path(),
           {"--channel", "1", "--duration", "2s", "--gop", "25", "--start", kStart});
    fs::remove(folder_.path() / "zelstream.db-recorders");
    fs::permissions(folder_.path() / "zelstream.db",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Outputs go to a folder that anybody can write.
    fs::create_directories(out_.path() / "out");
    fs::permissions(out_.path() / "out", fs::perms::all);
    root_ = RunningAsRoot();
  }
  void TearDown() override { fs::permissions(folder_.path(), fs::perms::owner_all); }

  // Runs `args` so that neither the store nor its folder can be written: as root, as an
  // unprivileged user (file modes bind root in nothing) or on a read-only bind mount of the
  // folder; otherwise with the folder's mode taking away writing.
  ProgramResult RunReading(const Args& args, bool readOnlyMount) {
    const std::string line = CommandLine(args);
    const std::string folder = ShellQuote(folder_.path().string());
    if (readOnlyMount) {
      return RunShell("unshare -m sh -c " + ShellQuote("mount --bind " + folder + " " + folder +
                                                       " && mount -o remount,ro,bind " + folder +
                                                       " " + folder + " && " + line),
                      folder_.path());
    }
    if (root_) {
      return RunShell("setpriv --reuid=65534 --regid=65534 --clear-groups " + line, folder_.path());
    }
    fs::permissions(folder_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    ProgramResult result = RunShell(line, folder_.path());
    fs::permissions(folder_.path(), fs::perms::owner_all);
    return result;
  }

  TempFolder folder_;
  TempFolder out_;
  bool root_ = false;
};

TEST_F(ZelstreamReadOnlyStoreTest, EveryReadingCommandReadsIt) {
  const std::string out = (out_.path() / "out").string();
  struct ReadingCase {
    Args args;
    std::string key;  // a figure of the JSON summary
    int value;
  };
  const ReadingCase cases[] = {
      {{"info", "--json"}, "", 0},
      {{"play", "--channel", "1", "--count", "10", "--json"}, "pictures", 10},
      {{"play", "--channel", "1", "--mode", "backward", "--count", "10", "--json"}, "pictures", 10},
      {{"export", "--channel", "1", "--from", "start", "--out", out + "/clip.mp4", "--json"},
       "pictures",
       50},
      {{"snapshot", "--channel", "1", "--at", "start+1s", "--out", out + "/still.jpg", "--json"},
       "width",
       160},
  };
  for (const bool mount : {false, true}) {
    if (mount && !root_) {
      std::printf("the read-only file system case runs as root only (it mounts)\n");
      continue;
    }
    for (const ReadingCase& c : cases) {
      SCOPED_TRACE(std::string(mount ? "read-only mount: " : "mode 444, folder not writable: ") +
                   CommandLine(c.args));
      fs::remove(out + "/clip.mp4");
      fs::remove(out + "/still.jpg");
      const ProgramResult result = RunReading(c.args, mount);
      ASSERT_EQ(result.exitCode, 0) << Describe(result);
      const Json summary = Summary(result);
      if (c.key.empty()) {
        EXPECT_EQ(summary["channels"][0]["pictures"], 50);
      } else {
        EXPECT_EQ(summary[c.key], c.value);
      }
    }
  }
  // Reading left the store as it was.
  EXPECT_FALSE(fs::exists(folder_.path() / "zelstream.db-recorders"));
}

TEST_F(ZelstreamReadOnlyStoreTest, AWriteAheadLogThatCannotBeIndexedIsSaid) {
  // A copy taken while a recorder ran: the store and its write-ahead log, without its index.
  const TempFolder recording;
  Record(recording.path(), {"--channel", "1", "--duration", "1s", "--start", kStart});
  const std::string live = CommandLine({"record", "--threads", "1", "--channel", "1", "--pattern",
                                        "160x120@25", "--duration", "3s", "--live"}) +
                           " >/dev/null 2>&1; echo $? >live.code";
  ASSERT_EQ(RunShell("(" + live + ") &", recording.path()).exitCode, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(recording.path() / "zelstream.db-wal") ||
          fs::file_size(recording.path() / "zelstream.db-wal") == 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fs::permissions(folder_.path() / "zelstream.db", fs::perms::owner_all);
  fs::copy_file(recording.path() / "zelstream.db", folder_.path() / "zelstream.db",
                fs::copy_options::overwrite_existing);
  fs::copy_file(recording.path() / "zelstream.db-wal", folder_.path() / "zelstream.db-wal");
  WaitForFile(recording.path() / "live.code");
  const ProgramResult result = RunReading({"info"}, false);
  EXPECT_EQ(result.exitCode, 1) << Describe(result);
  EXPECT_NE(result.err.find("has a write-ahead log"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("copy the store with its -wal file"), std::string::npos) << result.err;
}

TEST(ZelstreamStoreTextTest, AStoreTextMeansWhatItSays) {
  const TempFolder folder;
  struct TextCase {
    std::string store;
    std::string file;  // the file the recording is in, relative to the folder; empty: none
    int exitCode;
    std::string error;
  };
  const TextCase cases[] = {
      // Texts SQLite would read as URIs are file names.
      {"file:x.db", "file:x.db", 0, ""},
      {"file:/tmp/m.db?mode=memory", "", 1, "cannot be"},
      {"sqlite:y.db?nolock=1", "y.db?nolock=1", 0, ""},
      {"SQLITE:z.db", "z.db", 0, ""},
      // The PostgreSQL prefix in any case is PostgreSQL: no local file, no password shown.
      {"PostgreSQL:host=/nonexistent-zel-socket password=TopSecret1", "", 1, "PostgreSQL store"},
      {"POSTGRESQL://zel:TopSecret1@/rec?host=/nonexistent-zel-socket", "", 1, "PostgreSQL store"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.store);
    const ProgramResult result =
        RunProgram({"record", "--threads", "1", "--store", c.store, "--channel", "1", "--pattern",
                    "160x120@25", "--duration", "1s"},
                   folder.path());
    EXPECT_EQ(result.exitCode, c.exitCode) << Describe(result);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << Describe(result);
    EXPECT_EQ((result.out + result.err).find("TopSecret1"), std::string::npos) << Describe(result);
    if (!c.file.empty()) {
      EXPECT_TRUE(fs::exists(folder.path() / c.file)) << c.file;
      const ProgramResult info = RunProgram({"info", "--store", c.store, "--json"}, folder.path());
      ASSERT_EQ(info.exitCode, 0) << Describe(info);
      EXPECT_EQ(Summary(info)["channels"][0]["pictures"], 25);
    }
  }
  // Nothing else was made: no file named after a password, none in memory, none elsewhere.
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("TopSecret1"), std::string::npos) << name;
    EXPECT_EQ(name.find("PostgreSQL"), std::string::npos) << name;
  }
  EXPECT_FALSE(fs::exists("/tmp/m.db"));
}

TEST(ZelstreamTimeRangeTest, ARecordingEndsByTheLastTimeTheStoreCanName) {
  const TempFolder folder;
  struct RangeCase {
    std::string start, duration;
    int exitCode;
    std::string error;
  };
  const RangeCase cases[] = {
      {"9999-12-31T23:59:55Z", "10s", 2,
       "would run from 9999-12-31T23:59:55.000Z to 10000-01-01T00:00:04.960Z, past "
       "9999-12-31T23:59:59.999Z, the last time the store can name"},
      {"9999-12-31T23:59:59.999Z", "80ms", 2, "the last time the store can name"},
      {"9999-12-31T23:59:50Z", "10s", 0, ""},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.start + " " + c.duration);
    const ProgramResult result =
        RunProgram({"record", "--threads", "1", "--channel", "1", "--pattern", "160x120@25",
                    "--gop", "25", "--start", c.start, "--duration", c.duration},
                   folder.path());
    EXPECT_EQ(result.exitCode, c.exitCode) << Describe(result);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << Describe(result);
    EXPECT_FALSE(HasRawTime(result.err)) << result.err;
  }
  // What was recorded up to the end of 9999 plays backward, exports and snapshots.
  struct ReadCase {
    Args args;
    std::string key;
    int value;
  };
  const ReadCase reads[] = {
      {{"play", "--channel", "1", "--mode", "backward", "--json"}, "pictures", 250},
      {{"play", "--channel", "1", "--mode", "fast-backward", "--json"}, "keyFrames", 10},
      {{"export", "--channel", "1", "--from", "end-2s", "--out", "end.mp4", "--json"},
       "pictures",
       75},
      {{"snapshot", "--channel", "1", "--at", "end", "--out", "end.jpg", "--json"}, "width", 160},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(CommandLine(c.args));
    const ProgramResult result = RunProgram(c.args, folder.path());
    ASSERT_EQ(result.exitCode, 0) << Describe(result);
    EXPECT_EQ(Summary(result)[c.key], c.value);
  }
}

}  // namespace
}  // namespace Zelstream::Testing
