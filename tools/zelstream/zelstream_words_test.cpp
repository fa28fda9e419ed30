// The program's words, through the real program: one vocabulary in every JSON summary and a
// JSON failure object with --json, statuses and modes in words, a pass-through pace said as a
// reading pace, --version, SIGTERM named as such, progress lines on long records (none with
// --quiet), the store text read from a file, and the connection forms in --help.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The line of `text` that starts with `label`.
std::string LineOf(const std::string& text, const std::string& label) {
  // The newline in front of the label ties the match to the start of a line. In "a: 1\nb: 2\n" the
  // label "b:" is found at 4, the next newline is at 9, and 9 - 4 - 1 = 4 characters give "b: 2".
  const size_t at = text.find("\n" + label);
  // The first line has no newline before it and is tried only when no later line matches. With no
  // match at all the result is empty, which callers read as a missing line.
  if (at == std::string::npos)
    return text.starts_with(label) ? text.substr(0, text.find('\n')) : "";
  // On a last line without a newline the length becomes very large, and substr cuts it at the end
  // of the text.
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Shares one store with a single channel of 50 pictures and key frames at 0 and 1 s. Tests that
// record name another store, so that channel 1 stays the only one here.
class ZelstreamWordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    const ProgramResult recorded =
        RunProgram({"record", "--threads", "1", "--channel", "1", "--pattern", "160x120@25",
                    "--duration", "2s", "--gop", "25", "--start", "2024-05-01T12:00:00Z"},
                   folder_->path());
    ASSERT_EQ(recorded.exitCode, 0) << Describe(recorded);
  }
  // Runs after the last test of the suite; the pointer is cleared so that the deleted folder
  // cannot be used by mistake.
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static ProgramResult Run(const Args& args) { return RunProgram(args, folder_->path()); }
  static TempFolder* folder_;
};

TempFolder* ZelstreamWordsTest::folder_ = nullptr;

// Runs each command that handles pictures and asks for the same key names in every summary.
TEST_F(ZelstreamWordsTest, EveryJsonSummarySpeaksOneVocabulary) {
  struct VocabularyCase {
    Args args;
    int pictures;
  };
  // The recording goes to other.db to leave the shared store alone. The export has no --to and
  // runs to the end, so it holds all 50 pictures.
  const VocabularyCase cases[] = {
      {{"record", "--threads", "1", "--store", "other.db", "--channel", "2", "--pattern",
        "160x120@25", "--duration", "1s"},
       25},
      {{"play", "--channel", "1", "--count", "10"}, 10},
      {{"export", "--channel", "1", "--from", "start", "--out", "words.mp4"}, 50},
      {{"snapshot", "--channel", "1", "--at", "start", "--out", "words.jpg"}, 1},
  };
  for (const VocabularyCase& c : cases) {
    Args args = c.args;
    args.push_back("--json");
    SCOPED_TRACE(args[0]);
    const Json summary = Summary(Run(args));
    EXPECT_EQ(summary["pictures"], c.pictures);
    for (const char* key : {"keyFrames", "first", "last", "bytes"}) {
      EXPECT_TRUE(summary.contains(key)) << key << " in " << summary.dump();
    }
    // The older names must be gone, so a summary that carries both the new and the old key fails
    // as well.
    for (const char* old : {"samples", "firstPicture", "lastPicture", "pictureTime"}) {
      EXPECT_FALSE(summary.contains(old)) << old;
    }
  }
  // The summary of info holds its figures per channel, one level deeper, so it cannot go through
  // the loop above.
  const Json info = Summary(Run({"info", "--json"}));
  for (const char* key : {"pictures", "keyFrames", "first", "last", "bytes", "durationSeconds"}) {
    EXPECT_TRUE(info["channels"][0].contains(key)) << key;
  }
  EXPECT_FALSE(info["channels"][0].contains("samples"));
}

// With --json a failure puts an object on standard output, while the message still goes to
// standard error. The exit codes keep their meaning: 2 for a refused command line, 1 for failed
// work. The export onto zelstream.db must be refused, or it would overwrite the store the other
// tests read.
TEST_F(ZelstreamWordsTest, AFailureWithJsonIsAJsonObjectToo) {
  struct FailureCase {
    Args args;
    int exitCode;
    std::string error;
  };
  const FailureCase cases[] = {
      {{"info", "--store", "missing.db", "--json"}, 1, "does not exist"},
      {{"play", "--channel", "0", "--json"}, 2, "--channel"},
      {{"dance", "--json"}, 2, "unknown command 'dance' (commands: record, info"},
      {{"export", "--channel", "1", "--from", "start", "--out", "zelstream.db", "--json"},
       2,
       "is the store itself"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProgramResult result = Run(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << Describe(result);
    const Json failure = Summary(result);
    EXPECT_EQ(failure["exitCode"], c.exitCode);
    // A missing key gives the empty string here, so the check fails with the dumped object in its
    // message instead of throwing.
    EXPECT_NE(failure.value("error", "").find(c.error), std::string::npos) << failure.dump();
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

// Looks at single lines of the summaries meant for reading. Plain output uses words only;
// --verbose adds the numeric codes.
TEST_F(ZelstreamWordsTest, SummariesSpeakInWords) {
  struct WordsCase {
    Args args;
    std::string label;    // the line looked at
    std::string wanted;   // a piece it has
    std::string refused;  // a piece it has not (empty: none)
  };
  // Pictures passed through as stored get a reading pace in MB/s and no line of pictures per
  // second. With --jpeg that line must be there and show a decimal point.
  const WordsCase cases[] = {
      {{"play", "--channel", "1"}, "statuses:", "ended", "5 "},
      {{"play", "--channel", "1", "--verbose"}, "statuses:", "5 ended", ""},
      {{"play", "--channel", "1"}, "mode:", "forward", "play mode"},
      {{"play", "--channel", "1", "--verbose"}, "mode:", "(play mode 2)", ""},
      {{"play", "--channel", "1"}, "read at:", "MB/s (passed through as stored)", ""},
      {{"play", "--channel", "1"}, "pictures per second:", "", "."},
      {{"play", "--channel", "1", "--jpeg"}, "pictures per second:", ".", ""},
      {{"export", "--channel", "1", "--from", "start", "--out", "pace.mp4", "--force"},
       "read at:",
       "MB/s",
       ""},
      {{"record", "--threads", "1", "--store", "mjpeg.db", "--channel", "3", "--pattern",
        "160x120@10", "--codec", "mjpeg", "--duration", "1s"},
       "source:",
       "every picture a key frame",
       "key frame every"},
  };
  for (const WordsCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line + "| " + c.label);
    const ProgramResult result = Run(c.args);
    ASSERT_EQ(result.exitCode, 0) << Describe(result);
    const std::string found = LineOf(result.out, c.label);
    // An empty wanted piece means that the line must not be there at all. The case has to end
    // here, because searching for an empty string succeeds in any text, and a refused piece means
    // nothing without a line.
    if (c.wanted.empty()) {
      EXPECT_TRUE(found.empty()) << found;
      continue;
    }
    // A missing line comes back empty and fails here, so no separate check for it is needed.
    EXPECT_NE(found.find(c.wanted), std::string::npos) << result.out;
    if (!c.refused.empty()) {
      EXPECT_EQ(found.find(c.refused), std::string::npos) << found;
    }
  }
  const ProgramResult version = Run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Only the program name and two numbers joined by a dot are fixed; whatever follows them is
  // allowed.
  EXPECT_TRUE(std::regex_search(version.out, std::regex("^zelstream [0-9]+\\.[0-9]+")))
      << version.out;
}

// Compares two recordings that differ only in --quiet, both stopped from outside before their 10 s
// are over.
TEST_F(ZelstreamWordsTest, ALongRecordShowsProgressAndSigtermIsNamed) {
  struct LongCase {
    std::string name;
    std::string quiet;
    bool progress;
  };
  const LongCase cases[] = {{"loud", "", true}, {"quiet", " --quiet", false}};
  // Both run at once, each in real time for up to 10 s, ended by SIGTERM after 6 s.
  for (const LongCase& c : cases) {
    // The shell starts the recorder, keeps its process number, sends the signal after 6 s and
    // waits. The wait hands on the recorder's exit code, which goes into the .code file last, so
    // that file marks the end. Each case has its own store and output files, as both run together.
    const std::string line = ShellQuote(ProgramPath()) + " record --threads 1 --store " + c.name +
                             ".db --channel 1 --pattern 160x120@25 --duration 10s --live" +
                             c.quiet + " >" + c.name + ".out 2>" + c.name +
                             ".err & pid=$!; sleep 6; kill -TERM $pid; wait $pid; echo $? >" +
                             c.name + ".code";
    // The background subshell returns at once, so the second recorder starts while the first is
    // running and the test takes about 6 s, not 12.
    ASSERT_EQ(RunShell("(" + line + ") &", folder_->path()).exitCode, 0);
  }
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path code = folder_->path() / (c.name + ".code");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    // Polls for the file instead of sleeping for a fixed time; the limit of 40 s keeps a hanging
    // recorder from blocking the test for good.
    while (!fs::exists(code) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A stop by SIGTERM counts as success. A process killed by the signal without handling it
    // would show 143 here, which is 128 + 15.
    EXPECT_EQ(ReadFile(code), "0\n");
    const std::string out = ReadFile(folder_->path() / (c.name + ".out"));
    const std::string err = ReadFile(folder_->path() / (c.name + ".err"));
    EXPECT_NE(LineOf(out, "interrupted:").find("yes (SIGTERM)"), std::string::npos) << out;
    // Ctrl-C stands for another signal, SIGINT, and must not be named as the cause.
    EXPECT_EQ(out.find("Ctrl-C"), std::string::npos) << out;
    // One comparison serves both cases: the progress text must be on standard error for the loud
    // one and absent for the quiet one.
    EXPECT_EQ(err.find("recording: ") != std::string::npos, c.progress) << err;
  }
}

// The file holds the full path of the shared store followed by a newline, which must not become
// part of the store name.
TEST_F(ZelstreamWordsTest, TheStoreTextComesFromAFileAndHelpNamesTheForms) {
  std::ofstream(folder_->path() / "store.txt")
      << (folder_->path() / "zelstream.db").string() << "\n";
  const ProgramResult read = Run({"info", "--store-file", "store.txt", "--json"});
  ASSERT_EQ(read.exitCode, 0) << Describe(read);
  // The 50 pictures show that the store named in the file was the one opened.
  EXPECT_EQ(Summary(read)["channels"][0]["pictures"], 50);
  // Both options name the same store here, and the pair is refused all the same, as a command line
  // error.
  const ProgramResult both = Run({"info", "--store-file", "store.txt", "--store", "zelstream.db"});
  EXPECT_EQ(both.exitCode, 2) << Describe(both);
  EXPECT_NE(both.err.find("not both"), std::string::npos) << both.err;
  const std::string help = Run({"info", "--help"}).out;
  // Checks pieces of the help rather than its whole text, so the wording around them can change
  // without breaking the test.
  for (const char* piece :
       {"postgresql://USER@HOST:PORT/DATABASE?create", "'postgresql:host=HOST", "create'",
        "PGPASSWORD", "~/.pgpass", "--store-file", "--quiet", "--strict", "--force"}) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }
}

}  // namespace
}  // namespace Zelstream::Testing
