// The values a command line may give, through the real program: every numeric option has a
// range a person would write, said in --help and checked before any work with one short line
// (exit 2), and a --settings file the program was told to use is read whole or refused.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/zelstream/program_runner.h"
#include "tools/zelstream/program_summary.h"

namespace Zelstream::Testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct UsageCase {
  Args args;
  std::string error;  // a piece of the one line on standard error
};

// Runs the program once per case and checks the whole shape of a refusal: exit code 2, the
// expected piece in the message, one short line, and no standard output. The time limit applies to
// each run, so a program that hangs on its input fails its case. Cases must not pass --json,
// because a failure then also writes an object to standard output.
void ExpectUsageErrors(const std::vector<UsageCase>& cases, const fs::path& folder,
                       int limitSeconds = 20) {
  for (const UsageCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE("zelstream " + line);
    const ProgramResult result = RunProgram(c.args, folder, limitSeconds);
    EXPECT_EQ(result.exitCode, 2) << Describe(result);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << Describe(result);
    // One newline means one line: a usage text printed after the message would fail here.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_LT(result.err.size(), 240u) << "a short message:\n" << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

// The fixture is built anew for each test, so every test gets its own folder and a fresh store
// with one second of channel 1. The recording names no --store, and neither do the play and info
// runs below, so they all meet in the program's default store.
class ZelstreamOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ProgramResult recorded =
        RunProgram({"record", "--threads", "1", "--channel", "1", "--pattern", "160x120@25",
                    "--duration", "1s", "--start", "2024-05-01T12:00:00Z"},
                   folder_.path());
    ASSERT_EQ(recorded.exitCode, 0) << Describe(recorded);
  }
  TempFolder folder_;
};

TEST_F(ZelstreamOptionsTest, NumbersOutsideTheirRangeAreRefusedBeforeAnyWork) {
  const Args play = {"play", "--channel", "1"};
  // Takes the base arguments by value, so play and pattern stay unchanged from case to case.
  const auto with = [](Args args, const Args& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Names a store that does not exist yet, so the check after the runs can show that a refused
  // record did not create it.
  const Args pattern = {"record", "--store", "new.db", "--pattern", "160x120@25"};
  // Some cases pin the wording of the message, the others only that it names the option. Several
  // values sit just past a limit, such as 11m against 10m, 121 against 120 and 65 against 64;
  // 99999999999999999999 does not even fit in 64 bits, so it must be refused and not wrapped into
  // the range.
  ExpectUsageErrors(
      {
          {with(play, {"--speed", "nan"}), "'nan' is not a number from 0.01 to 10000"},
          {with(play, {"--speed", "inf"}), "--speed"},
          {with(play, {"--speed", "-1"}), "--speed"},
          {with(play, {"--speed", "1e9"}), "--speed"},
          {with(play, {"--wait", "2562048h"}), "'2562048h' lies outside 1ms to 1h"},
          {with(play, {"--idle", "0"}), "--idle"},
          {with(play, {"--count", "0"}), "'0' is not a whole number from 1 to 100000000"},
          {with(play, {"--count", "-1"}), "--count"},
          {with(play, {"--count", "99999999999999999999999"}), "--count"},
          {with(play, {"--duration", "100000h"}), "lies outside 1ms to 24h"},
          {with(play, {"--sample", "-3"}), "--sample"},
          {with(play, {"--sample", "1.5"}), "--sample"},
          {with(play, {"--frame-interval", "-1"}), "--frame-interval"},
          {with(play, {"--bitrate", "0"}), "--bitrate"},
          {{"play", "--channel", "-5"}, "'-5' is not a whole number from 1 to 999999999"},
          {{"play", "--channel", "0"}, "--channel"},
          {{"info", "--channel", "99999999999"}, "--channel"},
          {{"info", "--channel", "99999999999999999999"}, "--channel"},
          {{"info", "--channel", "1x"}, "--channel"},
          {{"live", "--channel", "1", "--count", "0"}, "--count"},
          {{"live", "--channel", "1", "--duration", "25h"}, "--duration"},
          {{"snapshot", "--channel", "1", "--live", "--wait", "11m", "--out", "x.jpg"},
           "lies outside 1ms to 10m"},
          {{"export", "--channel", "1", "--from", "start", "--timelapse", "0", "--out", "x.mp4"},
           "--timelapse"},
          {{"export", "--channel", "1", "--from", "start", "--timelapse", "1", "--rate", "121",
            "--out", "x.mp4"},
           "--rate"},
          {with(pattern, {"--channel", "99999999999999999999"}), "--channel"},
          {with(pattern, {"--channel", "1", "--duration", "100000h"}), "lies outside 1ms to 24h"},
          {with(pattern, {"--channel", "1", "--duration", "0"}), "--duration"},
          {with(pattern, {"--channel", "1", "--gop", "0"}), "--gop"},
          {with(pattern, {"--channel", "1", "--threads", "65"}), "--threads"},
      },
      folder_.path());
  // The exit code alone would not show that the checks came first; the absence of the store and of
  // both output files does.
  EXPECT_FALSE(fs::exists(folder_.path() / "new.db"));
  EXPECT_FALSE(fs::exists(folder_.path() / "x.jpg"));
  EXPECT_FALSE(fs::exists(folder_.path() / "x.mp4"));
}

TEST_F(ZelstreamOptionsTest, HelpNamesTheRanges) {
  struct HelpCase {
    std::string command;
    std::vector<std::string> pieces;
  };
  // These ranges repeat the ones in the error messages tested above, so changing a limit means
  // changing both tests. The "1 MiB" of info comes from the help of the common --settings option.
  const HelpCase cases[] = {
      {"play", {"1 to 999999999", "0.01 to 10000", "1 to 100000000", "1ms to 1h", "1ms to 24h"}},
      {"record", {"1 to 999999999", "1ms to 24h", "1 to 10000", "0 to 64"}},
      {"snapshot", {"1ms to 10m"}},
      {"export", {"1 to 86400", "1 to 120"}},
      {"info", {"1 to 999999999", "1 MiB"}},
  };
  for (const HelpCase& c : cases) {
    const ProgramResult help = RunProgram({c.command, "--help"}, folder_.path());
    ASSERT_EQ(help.exitCode, 0);
    for (const std::string& piece : c.pieces) {
      EXPECT_NE(help.out.find(piece), std::string::npos) << c.command << ": " << piece;
    }
  }
}

// Channel 999999999 is the largest number allowed and so the widest. It joins channel 1 from SetUp
// in the same store, which gives info two rows of very different width to align.
TEST_F(ZelstreamOptionsTest, InfoColumnsLineUpForTheWidestChannel) {
  const ProgramResult recorded =
      RunProgram({"record", "--threads", "1", "--channel", "999999999", "--pattern", "160x120@25",
                  "--duration", "1s", "--start", "2024-05-01T12:00:00Z"},
                 folder_.path());
  ASSERT_EQ(recorded.exitCode, 0) << Describe(recorded);
  const ProgramResult info = RunProgram({"info"}, folder_.path());
  ASSERT_EQ(info.exitCode, 0) << Describe(info);
  // The first-time column starts at one offset in every row.
  std::vector<size_t> starts;
  size_t at = 0;
  while (at < info.out.size()) {
    const size_t end = info.out.find('\n', at);
    const std::string line = info.out.substr(at, end - at);
    // The header and the rows are recognised by different texts. find gives the leftmost match and
    // the break stops after one, so a line adds a single offset even if it shows a second time
    // further right.
    for (const char* mark : {"first (UTC)", "2024-05-01T"}) {
      if (const size_t found = line.find(mark); found != std::string::npos) {
        starts.push_back(found);
        break;
      }
    }
    at = end + 1;
  }
  // One header and two channel rows. It has to be an ASSERT, since the lines below index the
  // vector.
  ASSERT_EQ(starts.size(), 3u) << info.out;
  EXPECT_EQ(starts[0], starts[1]) << info.out;
  EXPECT_EQ(starts[0], starts[2]) << info.out;
  // Nine digits plus one is 10, so the column must start at offset 11 or later: the widest channel
  // number may not run into the time.
  EXPECT_GT(starts[0], std::string("999999999").size() + 1) << info.out;
}

TEST_F(ZelstreamOptionsTest, ASettingsFileIsReadWholeOrRefused) {
  const fs::path folder = folder_.path();
  std::ofstream(folder / "bad.reg") << "Windows Registry Editor Version 5.00\n\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik\\Zel\\ZelTCServer]\n"
                                       "\"NumRecords\"=dword:00000020\n"
                                       "\"PresendMinLvl\"=dword:zz\n";
  std::ofstream(folder / "noheader.reg") << "\"NumRecords\"=dword:00000020\n";
  // 2 << 20 is 2097152 bytes, twice the 1 MiB limit.
  std::ofstream(folder / "big.reg") << std::string(2 << 20, ';');
  // Nothing ever writes to this pipe, so a program that opened it for reading would wait forever.
  // /dev/zero below is the opposite case, a file without an end. Both have to be refused by their
  // type before any read, and the 10 second limit turns a hang into a failure.
  ASSERT_EQ(RunShell("mkfifo pipe.reg", folder).exitCode, 0);
  fs::create_directories(folder / "folder.reg");
  ExpectUsageErrors(
      {
          {{"info", "--settings", "bad.reg"},
           "--settings 'bad.reg' line 5 does not parse (dword value needs 1 to 8 hexadecimal "
           "digits): \"PresendMinLvl\"=dword:zz"},
          {{"play", "--channel", "1", "--settings", "noheader.reg"}, "line 1 does not parse"},
          {{"info", "--settings", "/dev/zero"}, "is not a regular file (a device or other file)"},
          {{"info", "--settings", "pipe.reg"}, "is not a regular file (a pipe)"},
          {{"info", "--settings", "folder.reg"}, "is not a regular file (a folder)"},
          {{"info", "--settings", "big.reg"}, "a settings file is at most 1 MiB"},
          {{"info", "--settings", "missing.reg"}, "--settings 'missing.reg': no such file"},
      },
      folder, 10);
  // The counterpart to the refusals: a valid file must be accepted, or a check that rejected
  // everything would pass. The path starts from the source folder because the program runs in the
  // temporary one.
  const ProgramResult good = RunProgram(
      {"info", "--settings", std::string(ZEL_SOURCE_DIR) + "/platform/settings.example.reg"},
      folder);
  EXPECT_EQ(good.exitCode, 0) << Describe(good);
}

}  // namespace
}  // namespace Zelstream::Testing
