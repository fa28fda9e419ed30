// Tests that run the built zelstream program as a user would: command lines with their exit
// codes and key output, recordings checked through info, playback in every mode, and the
// files it writes checked with ffprobe.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Every recording of the shared store starts here.
constexpr const char* kStart = "2024-05-01T12:00:00Z";

// A store shared by the tests that only read it:
//   channel 1: 320x240 H.264, 25 pictures per second, a key frame every second, 8 s;
//   channel 2: 160x120 MJPEG, 10 pictures per second, 3 s;
//   channel 3: 640x480 H.264, 4 s;
//   channel 4: 160x120 H.264, 2 s, a pause of 4 s, 2 s more.
class ZelstreamProgramTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, and makes the shared store with the program
  // itself. No --store is given, so the pictures land in the default store of the folder. Tests
  // that use this fixture may write output files there, but must not add pictures or channels,
  // since many expected counts rest on exactly these five recordings.
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    // The order matters for channel 4: a recording that starts before the end of its channel is
    // refused, so the part at second 6 has to follow the part at second 0. Channels 3 and 4 leave
    // out --gop, and their later expectations rely on the default putting key frames further apart
    // than one second.
    const Args recordings[] = {
        {"--channel", "1", "--pattern", "320x240@25", "--duration", "8s", "--gop", "25", "--start",
         kStart},
        {"--channel", "2", "--pattern", "160x120@10", "--duration", "3s", "--codec", "mjpeg",
         "--start", kStart},
        {"--channel", "3", "--pattern", "640x480@25", "--duration", "4s", "--start", kStart},
        {"--channel", "4", "--pattern", "160x120@25", "--duration", "2s", "--start", kStart},
        {"--channel", "4", "--pattern", "160x120@25", "--duration", "2s", "--start",
         "2024-05-01T12:00:06Z"},
    };
    // One encoder thread: FFmpeg's own threads synchronise through atomics that a
    // ThreadSanitizer build of ours cannot see.
    for (const Args& recording : recordings) {
      // The common arguments come first and the subcommand must lead them; each recording then
      // adds its own options behind.
      Args args = {"record", "--threads", "1"};
      args.insert(args.end(), recording.begin(), recording.end());
      const ProgramResult result = RunProgram(args, folder_->path());
      ASSERT_EQ(result.exitCode, 0) << Describe(result);
    }
  }
  // Runs once after the last test of the suite. The null pointer makes a late use of the folder
  // fail at once instead of reaching a deleted object.
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  // Runs the program in the shared folder, so relative names on a command line and the paths built
  // by In() mean the same files.
  static ProgramResult Run(const Args& args) { return RunProgram(args, folder_->path()); }
  static fs::path In(const std::string& name) { return folder_->path() / name; }

  // Static because the suite-wide set-up and tear-down are static and each test gets a fixture
  // object of its own. It is a pointer so that the folder is made when the suite starts, not when
  // the test program loads.
  static TempFolder* folder_;
};

TempFolder* ZelstreamProgramTest::folder_ = nullptr;

// One command line that must fail, with the exit code and the message it must give.
struct CommandCase {
  Args args;
  int exitCode;
  std::string error;  // a piece of the one line on standard error
};

// Runs every case in the folder and checks the shape of a failure as well as its text: exit code,
// one line on standard error, nothing on standard output. The checks are EXPECT, not ASSERT, so
// one wrong case does not hide the ones after it.
void ExpectCases(const std::vector<CommandCase>& cases, const fs::path& folder) {
  for (const CommandCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    // The whole command line goes into the trace, because the checks below are the same for every
    // case and would not tell which one failed.
    SCOPED_TRACE("zelstream " + line);
    const ProgramResult result = RunProgram(c.args, folder);
    EXPECT_EQ(result.exitCode, c.exitCode) << Describe(result);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << Describe(result);
    // Counting line ends pins three things: the message is there, it ends with a newline, and no
    // usage text or second message follows it. Empty output counts 0 and fails too.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << "the error is one line:\n"
        << result.err;
    EXPECT_TRUE(result.out.empty()) << "nothing on standard output:\n" << result.out;
  }
}

// Exit code 2 stands for a command line that is refused before any work starts. A missing --input
// or --settings file belongs here, while a missing store is a failure of the work and gives 1 in
// the next test. Some values are well formed but impossible, such as 30 February or a pattern with
// the odd width 321.
TEST_F(ZelstreamProgramTest, BadCommandLinesExitWithTwo) {
  // The file has to exist, or the cases that name it would stop at the missing input and never
  // reach the check of option combinations. Its content is no video, so those cases also show that
  // the options are judged before the file is read. The unnamed stream closes at the end of the
  // statement, which puts the byte on disk before the program runs.
  std::ofstream(In("any.mp4")) << "x";
  ExpectCases(
      {
          {{}, 2, "A subcommand is required"},
          {{"dance"}, 2, "unknown command 'dance'"},
          {{"play", "--channel", "1", "--bogus"}, 2, "--bogus"},
          {{"play", "--channel", "one"}, 2, "--channel"},
          {{"record"}, 2, "--channel is required"},
          {{"record", "--channel", "1"}, 2, "exactly one of --input and --pattern"},
          {{"record", "--channel", "1", "--pattern", "320x240", "--input", "any.mp4"},
           2,
           "exactly one of --input and --pattern"},
          {{"record", "--channel", "1", "--input", "missing.mp4"}, 2, "missing.mp4"},
          {{"record", "--channel", "1", "--input", "any.mp4", "--number-blocks"},
           2,
           "apply to --pattern only"},
          {{"record", "--channel", "1", "--pattern", "321x240"}, 2, "as a pattern"},
          {{"record", "--channel", "1", "--pattern", "320x240", "--duration", "5x"},
           2,
           "cannot read '5x' as a duration"},
          {{"record", "--channel", "1", "--pattern", "320x240", "--start", "start+1s"},
           2,
           "absolute time"},
          {{"play", "--channel", "1", "--from", "yesterday"},
           2,
           "cannot read 'yesterday' as a time"},
          {{"play", "--channel", "1", "--from", "2024-02-30T00:00:00Z"}, 2, "as a time"},
          {{"play", "--channel", "1", "--size", "640by360"}, 2, "as a picture size"},
          {{"play", "--channel", "1", "--zoom", "10,10,5,5"}, 2, "zoom rectangle"},
          {{"play", "--channel", "1", "--mode", "sideways"}, 2, "sideways"},
          {{"play", "--channel", "1", "--mode", "locate"}, 2, "needs --from or --sample"},
          {{"play", "--channel", "1", "--from", "start", "--sample", "3"}, 2, "not both"},
          {{"play", "--channel", "1", "--settings", "missing.reg"}, 2, "missing.reg"},
          {{"live", "--channel", "1"}, 2, "--count or --duration"},
          {{"export", "--channel", "1", "--from", "start+5s", "--to", "start+1s", "--out", "e.mp4"},
           2,
           "--to must lie after --from"},
          {{"snapshot", "--channel", "1", "--out", "x.jpg"}, 2, "exactly one of --at and --live"},
      },
      folder_->path());
  // The export with --to before --from must be refused before its output file is opened.
  EXPECT_FALSE(fs::exists(In("e.mp4")));
}

// Exit code 1 stands for a command line that is fine but whose work fails. The export from channel
// 4 asks for 2.5 s to 5 s, which lies wholly in the pause between the pictures at 1.96 s and 6 s.
// The live case fails because no recorder is adding pictures to channel 1, so its wait of one
// second runs out. The failed recording into channel 1 must add nothing, as other tests count on
// its 200 pictures.
TEST_F(ZelstreamProgramTest, FailuresExitWithOneAndLeaveNoOutput) {
  // This file exists, so the recording gets past the command line check and fails only when its
  // content is read.
  std::ofstream(In("notvideo.txt")) << "these are not the pictures you are looking for\n";
  fs::create_directories(In("full"));
  std::ofstream(In("full") / "keep.txt") << "x";
  ExpectCases(
      {
          {{"info", "--store", "missing.db"}, 1, "does not exist"},
          {{"play", "--store", "missing.db", "--channel", "1"}, 1, "does not exist"},
          {{"info", "--channel", "9"}, 1, "channel 9 has no recording"},
          {{"play", "--channel", "9"}, 1, "channel 9 has no recording"},
          {{"export", "--channel", "9", "--from", "start", "--out", "nine.mp4"},
           1,
           "channel 9 has no recording"},
          {{"snapshot", "--channel", "9", "--at", "start", "--out", "nine.jpg"},
           1,
           "channel 9 has no recording"},
          {{"export", "--channel", "1", "--from", "2030-01-01T00:00:00Z", "--to",
            "2030-01-01T00:00:10Z", "--out", "empty.mp4"},
           1,
           "has nothing recorded"},
          {{"export", "--channel", "4", "--from", "2024-05-01T12:00:02.5Z", "--to",
            "2024-05-01T12:00:05Z", "--out", "gap.mp4"},
           1,
           "has nothing recorded"},
          {{"play", "--channel", "1", "--mode", "locate", "--sample", "999999"},
           1,
           "nothing to play"},
          {{"record", "--channel", "1", "--input", "notvideo.txt"}, 1, "cannot record"},
          {{"export", "--channel", "1", "--from", "start", "--out", "no/such/folder/e.mp4"},
           1,
           "cannot write"},
          {{"play", "--channel", "1", "--trace", "no/such/folder/trace.log"}, 1, "trace file"},
          {{"live", "--channel", "1", "--count", "5", "--wait", "1s"}, 1, "no live picture"},
      },
      folder_->path());
  // The list holds missing.db because commands that only read must not create the store they were
  // pointed at.
  for (const char* left : {"missing.db", "nine.mp4", "nine.jpg", "empty.mp4", "gap.mp4"}) {
    EXPECT_FALSE(fs::exists(In(left))) << left;
  }
  // No temporary file is left beside the outputs either.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_->path())) {
    // Looks for the mark anywhere in the name, and only at the top level of the folder, since the
    // iterator does not go into subfolders. Files left there by other tests of this suite are
    // looked at as well.
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  }
}

// Help is a success: it exits with 0 and goes to standard output, unlike the refused command
// lines, which leave standard output empty.
TEST_F(ZelstreamProgramTest, EveryCommandHasHelp) {
  for (const char* command : {"record", "info", "live", "play", "export", "snapshot"}) {
    SCOPED_TRACE(command);
    const ProgramResult result = Run({command, "--help"});
    EXPECT_EQ(result.exitCode, 0) << Describe(result);
    EXPECT_NE(result.out.find(std::string("Usage: zelstream ") + command), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("--store"), std::string::npos);
  }
  // The rounding of transcoded sizes is said where sizes are asked for.
  EXPECT_NE(Run({"play", "--help"}).out.find("multiples of 16"), std::string::npos);
  EXPECT_NE(Run({"info", "--help"}).out.find("2 s"), std::string::npos);
  // Asking for help without a subcommand succeeds, whereas an empty command line is an error with
  // code 2.
  EXPECT_EQ(Run({"--help"}).exitCode, 0);
}

// Uses a folder of its own, because it adds to a channel in two steps and needs a store that holds
// nothing else.
TEST(ZelstreamRecordTest, RecordThenInfoAsJson) {
  const TempFolder folder;
  const ProgramResult recorded =
      RunProgram({"record", "--threads", "1", "--store", "fresh.db", "--channel", "5", "--pattern",
                  "160x120@25", "--duration", "2s", "--gop", "10", "--start",
                  "2024-05-01T14:00:00+02:00", "--json"},
                 folder.path());
  ASSERT_EQ(recorded.exitCode, 0) << Describe(recorded);
  const Json record = Summary(recorded);
  // 2 s at 25 pictures per second make 50 pictures. With --gop 10 the key frames are pictures 0,
  // 10, 20, 30 and 40, which makes 5.
  EXPECT_EQ(record["pictures"], 50);
  EXPECT_EQ(record["keyFrames"], 5);
  // The start was given as 14:00 at +02:00 and must come back as 12:00 in UTC.
  EXPECT_EQ(record["first"], "2024-05-01T12:00:00.000Z");
  // The last time is the start of the last picture, not the end of the recording: 49 steps of 40
  // ms are 1.96 s.
  EXPECT_EQ(record["last"], "2024-05-01T12:00:01.960Z");
  EXPECT_TRUE(recorded.err.empty()) << recorded.err;

  const ProgramResult listed = RunProgram({"info", "--store", "fresh.db", "--json"}, folder.path());
  ASSERT_EQ(listed.exitCode, 0) << Describe(listed);
  const Json info = Summary(listed);
  // A new store must list the one channel recorded into and no others.
  ASSERT_EQ(info["channels"].size(), 1u);
  const Json& channel = info["channels"][0];
  EXPECT_EQ(channel["channel"], 5);
  EXPECT_EQ(channel["first"], "2024-05-01T12:00:00.000Z");
  EXPECT_EQ(channel["last"], "2024-05-01T12:00:01.960Z");
  EXPECT_EQ(channel["pictures"], 50);
  EXPECT_EQ(channel["keyFrames"], 5);
  // The normal step of 40 ms between pictures must not count as a gap.
  EXPECT_EQ(channel["gaps"], 0);
  // A loose lower bound of 64 bytes per picture, 3200 in all. The exact size depends on the
  // encoder, so the test asks only that the sum covers picture data and not just a count.
  EXPECT_GT(channel["bytes"].get<uint64_t>(), 50u * 64u);

  // A second recording without --start goes on right after the first.
  ASSERT_EQ(RunProgram({"record", "--threads", "1", "--store", "fresh.db", "--channel", "5",
                        "--pattern", "160x120@25", "--duration", "1s"},
                       folder.path())
                .exitCode,
            0);
  const Json after = Summary(RunProgram({"info", "--store", "fresh.db", "--json"}, folder.path()));
  // 50 pictures plus 25 of the added second. The unchanged first time below shows that the new
  // pictures were appended and did not replace the old ones.
  EXPECT_EQ(after["channels"][0]["pictures"], 75);
  EXPECT_EQ(after["channels"][0]["first"], "2024-05-01T12:00:00.000Z");
}

// Covers three failures: bad input without a store, bad input with a store, and a start that is
// too early.
TEST(ZelstreamRecordTest, FailedRecordLeavesTheStoreUntouched) {
  const TempFolder folder;
  // The name promises a video but the 4096 bytes are none, so the command line is accepted and the
  // failure comes while the input is read.
  std::ofstream(folder.path() / "notvideo.mp4") << std::string(4096, 'z');
  // Into a store that does not exist yet: none is made.
  ProgramResult failed =
      RunProgram({"record", "--channel", "1", "--input", "notvideo.mp4"}, folder.path());
  EXPECT_EQ(failed.exitCode, 1) << Describe(failed);
  // zelstream.db is the store used when --store is left out. A failed first recording must not
  // leave an empty one behind.
  EXPECT_FALSE(fs::exists(folder.path() / "zelstream.db"));

  // Into an existing store: its bytes stay as they were.
  ASSERT_EQ(RunProgram({"record", "--threads", "1", "--channel", "1", "--pattern", "160x120@25",
                        "--duration", "1s", "--start", kStart},
                       folder.path())
                .exitCode,
            0);
  // The whole file is kept, not just the figures from info, so a change that leaves the picture
  // counts alone would be noticed too.
  const std::string before = ReadFile(folder.path() / "zelstream.db");
  failed = RunProgram({"record", "--channel", "1", "--input", "notvideo.mp4"}, folder.path());
  EXPECT_EQ(failed.exitCode, 1) << Describe(failed);
  // A start before the end of the channel is refused before anything is written.
  failed = RunProgram({"record", "--threads", "1", "--channel", "1", "--pattern", "160x120@25",
                       "--duration", "1s", "--start", kStart},
                      folder.path());
  // The code is 1 and not 2 because the command line is valid; only the content of the store,
  // which already has pictures from that same start on, makes it impossible.
  EXPECT_EQ(failed.exitCode, 1) << Describe(failed);
  EXPECT_NE(failed.err.find("recorded in time order"), std::string::npos) << failed.err;
  // One comparison covers both failures above, since nothing was meant to be written between them.
  EXPECT_EQ(ReadFile(folder.path() / "zelstream.db"), before);
}

// Goes from generated pictures to an MP4 file and back into a second store, so it needs no sample
// video beside the tests.
TEST(ZelstreamRecordTest, RecordsAMediaFile) {
  const TempFolder folder;
  // A file of our own making: an export of a generated recording, packed again.
  ASSERT_EQ(RunProgram({"record", "--threads", "1", "--store", "a.db", "--channel", "1",
                        "--pattern", "320x240@25", "--duration", "2s", "--start", kStart},
                       folder.path())
                .exitCode,
            0);
  ASSERT_EQ(RunProgram({"export", "--store", "a.db", "--channel", "1", "--from", "start", "--out",
                        "clip.mp4"},
                       folder.path())
                .exitCode,
            0);
  const ProgramResult recorded =
      RunProgram({"record", "--store", "b.db", "--channel", "2", "--input", "clip.mp4", "--json"},
                 folder.path());
  ASSERT_EQ(recorded.exitCode, 0) << Describe(recorded);
  const Json record = Summary(recorded);
  EXPECT_EQ(record["pictures"], 50);
  // The clip was generated without --gop, and the default spacing leaves only its first picture a
  // key frame. A higher count would mean the stream changed on its way through the file.
  EXPECT_EQ(record["keyFrames"], 1);
  // Codec and size are not on the command line of this recording, so they must have been found in
  // the file.
  EXPECT_EQ(record["codec"], "H.264");
  EXPECT_EQ(record["width"], 320);
  EXPECT_EQ(record["height"], 240);
}

// Checks the list meant for reading and the JSON form. The count of 4 channels holds only while no
// test adds a channel to the shared store.
TEST_F(ZelstreamProgramTest, InfoShowsChannelsAndGaps) {
  const ProgramResult listed = Run({"info"});
  ASSERT_EQ(listed.exitCode, 0) << Describe(listed);
  EXPECT_NE(listed.out.find("4 channels"), std::string::npos) << listed.out;
  const Json info = Summary(Run({"info", "--json", "--channel", "4"}));
  ASSERT_EQ(info["channels"].size(), 1u);
  const Json& four = info["channels"][0];
  // Two parts of 2 s at 25 pictures per second, 50 each.
  EXPECT_EQ(four["pictures"], 100);
  EXPECT_EQ(four["gaps"], 1);
  // A gap runs from picture to picture, not from the end of one part to the start of the next:
  // 6.00 s less 1.96 s is 4.04 s, a little more than the pause of 4 s.
  EXPECT_DOUBLE_EQ(four["longestGapSeconds"].get<double>(), 4.04);
  EXPECT_EQ(four["longestGapAfter"], "2024-05-01T12:00:01.960Z");
}

// Plays channel 1 in each mode and compares the count and the first and last picture delivered. In
// the backward modes the first picture delivered is therefore a late one.
TEST_F(ZelstreamProgramTest, PlaysInEveryMode) {
  // One set of play options and what its summary must say. The value -1 switches an exact check
  // off.
  struct PlayCase {
    Args args;
    int pictures;  // -1: at least minimum
    int minimum;
    int keyFrames;  // -1: any
    std::string first, last;
    int status;  // a status code that must have come, -1: none asked for
  };
  // The shared front of every expected time. Each case adds the last digit of the seconds and the
  // rest, which works because channel 1 is shorter than 10 s.
  const std::string t = "2024-05-01T12:00:0";
  // The times follow from 40 ms per picture and a key frame every second. Ten pictures from 3 s
  // end at 3 s plus 9 steps, 3.36 s. Fast forward delivers key frames only, so 8 s give 8 pictures
  // and the last is at 7 s, not 7.96 s. A start before the recording begins at its first picture.
  const PlayCase cases[] = {
      {{"--mode", "forward"}, 200, 0, 8, t + "0.000Z", t + "7.960Z", -1},
      {{"--mode", "forward", "--from", "start+3s", "--count", "10"},
       10,
       0,
       1,
       t + "3.000Z",
       t + "3.360Z",
       -1},
      {{"--mode", "forward", "--from", "2024-05-01T11:00:00Z", "--count", "1"},
       1,
       0,
       1,
       t + "0.000Z",
       t + "0.000Z",
       -1},
      // Backward starts with the group of the last picture and ends with the first group.
      {{"--mode", "backward"}, -1, 200, -1, t + "7.000Z", t + "0.960Z", -1},
      {{"--mode", "fast-forward", "--speed", "4"}, 8, 0, 8, t + "0.000Z", t + "7.000Z", -1},
      {{"--mode", "fast-backward", "--speed", "4"}, -1, 8, -1, t + "7.000Z", t + "0.000Z", -1},
      {{"--mode", "first"}, 1, 0, 1, t + "0.000Z", t + "0.000Z", 1},
      {{"--mode", "last"}, 1, 0, 1, t + "7.000Z", t + "7.000Z", 2},
      {{"--mode", "refresh"}, 1, 0, 1, t + "7.000Z", t + "7.000Z", 3},
      // The picture shown at 2.5 s is the one of 2.48 s, decoded from the key frame of 2 s.
      {{"--mode", "locate", "--from", "start+2.5s"}, 13, 0, 1, t + "2.000Z", t + "2.480Z", -1},
  };
  for (const PlayCase& c : cases) {
    Args args = {"play", "--channel", "1", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    const ProgramResult result = Run(args);
    // Fatal on purpose: after a failed run there is no summary worth reading. It also ends the
    // test, so later cases do not run.
    ASSERT_EQ(result.exitCode, 0) << Describe(result);
    const Json play = Summary(result);
    if (c.pictures >= 0) {
      EXPECT_EQ(play["pictures"], c.pictures);
    } else {
      EXPECT_GE(play["pictures"].get<int>(), c.minimum);
    }
    if (c.keyFrames >= 0) {
      EXPECT_EQ(play["keyFrames"], c.keyFrames);
    }
    EXPECT_EQ(play["first"], c.first);
    EXPECT_EQ(play["last"], c.last);
    // Playback must end by itself; these two reasons would mean that it gave up waiting or found
    // nothing, even if the counts happened to fit.
    EXPECT_NE(play["end"], "timeout");
    EXPECT_NE(play["end"], "no picture");
    // Other statuses may come before or after the wanted one, so the list is searched and its
    // order is not checked.
    if (c.status >= 0) {
      const std::vector<int> statuses = play["statuses"].get<std::vector<int>>();
      EXPECT_NE(std::find(statuses.begin(), statuses.end(), c.status), statuses.end());
    }
  }
}

// Stored pictures of 640x480 must arrive as JPEG files in the smaller size. The width of 320 is
// already a multiple of 16, while 180 lies between 11 and 12 times 16 and becomes 192.
TEST_F(ZelstreamProgramTest, TranscodesToSmallerJpegPictures) {
  const ProgramResult result = Run({"play", "--channel", "3", "--jpeg", "--size", "320x180",
                                    "--count", "10", "--out", "jpegs", "--json"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  const Json play = Summary(result);
  EXPECT_EQ(play["pictures"], 10);
  EXPECT_EQ(play["outputWidth"], 320);
  EXPECT_EQ(play["outputHeight"], 192);  // 180 rounded up to a multiple of 16
  EXPECT_EQ(play["width"], 320);
  EXPECT_EQ(play["height"], 192);
  // The count shows one file per picture and nothing else in the folder.
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(In("jpegs"))) {
    ++files;
    EXPECT_EQ(entry.path().extension(), ".jpg");
  }
  EXPECT_EQ(files, 10);
  // Names carry six digits and count from 1, so the tenth picture is 000010. Probing the last file
  // also shows that the size holds to the end.
  const Probe probe = ProbeFile(In("jpegs") / "000010.jpg");
  ASSERT_TRUE(probe.read);
  EXPECT_EQ(probe.codec, "mjpeg");
  EXPECT_EQ(probe.width, 320);
  EXPECT_EQ(probe.height, 192);
}

// Without --jpeg the stored H.264 goes into the file as it is. ffprobe must find all 50 pictures
// there, two groups of 25.
TEST_F(ZelstreamProgramTest, WritesAnElementaryStream) {
  const ProgramResult result = Run({"play", "--channel", "1", "--count", "50", "--out", "s.h264"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  const Probe probe = ProbeFile(In("s.h264"));
  ASSERT_TRUE(probe.read);
  EXPECT_EQ(probe.codec, "h264");
  EXPECT_EQ(probe.frames, 50);
  EXPECT_EQ(probe.width, 320);
}

TEST_F(ZelstreamProgramTest, ExportsATimeRangeAsMp4) {
  // From a key frame (1 s) to 5 s, exclusive: four seconds, 100 pictures.
  const ProgramResult result = Run({"export", "--channel", "1", "--from", "start+1s", "--to",
                                    "start+5s", "--out", "range.mp4", "--json"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  const Json exported = Summary(result);
  EXPECT_EQ(exported["pictures"], 100);
  // The key frames at 1, 2, 3 and 4 s. The one at 5 s is left out because the end is exclusive.
  EXPECT_EQ(exported["keyFrames"], 4);
  const Probe probe = ProbeFile(In("range.mp4"));
  ASSERT_TRUE(probe.read) << "ffprobe cannot read the export";
  EXPECT_EQ(probe.codec, "h264");
  EXPECT_EQ(probe.width, 320);
  EXPECT_EQ(probe.height, 240);
  EXPECT_EQ(probe.frames, 100);
  // 100 pictures of 40 ms. The narrow tolerance would catch a last picture without a duration,
  // which gives 3.96 s.
  EXPECT_NEAR(probe.duration, 4.0, 0.001);

  // Starting between key frames, the export begins at the key frame before.
  const Json early = Summary(Run({"export", "--channel", "1", "--from", "start+1.5s", "--to",
                                  "start+2s", "--out", "mid.mp4", "--json"}));
  EXPECT_EQ(early["first"], "2024-05-01T12:00:01.000Z");
  // From the key frame at 1 s up to but not including 2 s: 25 pictures, not the 13 that lie after
  // 1.5 s.
  EXPECT_EQ(early["pictures"], 25);

  // A time-lapse: one key frame per two seconds, played at 25 pictures per second.
  const Json lapse = Summary(Run({"export", "--channel", "1", "--from", "start", "--timelapse", "2",
                                  "--out", "lapse.mp4", "--json"}));
  // The key frames at 0, 2, 4 and 6 s, each one a key frame in the new file as well.
  EXPECT_EQ(lapse["pictures"], 4);
  EXPECT_EQ(lapse["keyFrames"], 4);
  const Probe lapseProbe = ProbeFile(In("lapse.mp4"));
  ASSERT_TRUE(lapseProbe.read);
  EXPECT_EQ(lapseProbe.frames, 4);
  // 4 pictures at 25 per second last 4 / 25 = 0.16 s, so the file must carry new times and not the
  // recorded ones.
  EXPECT_NEAR(lapseProbe.duration, 0.16, 0.001);
}

// Checks which key frame a snapshot is made from and the size of the file written.
TEST_F(ZelstreamProgramTest, SnapshotsAreJpegFilesOfTheRightSize) {
  struct SnapshotCase {
    Args args;
    std::string file;
    int width, height;
    std::string time;  // of the key frame
  };
  // A snapshot uses the key frame at or before the time asked for, so 2.5 s gives 2 s, and a time
  // before the recording gives its first picture. In MJPEG every picture is a key frame, so the
  // end of channel 2 is picture 29 at 2.9 s. Heights become multiples of 16: 120 turns into 128,
  // while 240 stays.
  const SnapshotCase cases[] = {
      {{"--channel", "1", "--at", "start+2.5s"}, "at.jpg", 320, 240, "2024-05-01T12:00:02.000Z"},
      {{"--channel", "1", "--at", "2024-05-01T11:00:00Z"},
       "before.jpg",
       320,
       240,
       "2024-05-01T12:00:00.000Z"},
      {{"--channel", "3", "--at", "start+1s", "--size", "320x180"},
       "small.jpg",
       320,
       192,
       "2024-05-01T12:00:00.000Z"},
      {{"--channel", "2", "--at", "end"}, "mjpeg.jpg", 160, 128, "2024-05-01T12:00:02.900Z"},
      {{"--channel", "1", "--live"}, "live.jpg", 320, 240, "2024-05-01T12:00:07.000Z"},
  };
  for (const SnapshotCase& c : cases) {
    Args args = {"snapshot", "--json", "--out", c.file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.file);
    const ProgramResult result = Run(args);
    ASSERT_EQ(result.exitCode, 0) << Describe(result);
    const Json snapshot = Summary(result);
    EXPECT_EQ(snapshot["first"], c.time);
    const Probe probe = ProbeFile(In(c.file));
    ASSERT_TRUE(probe.read) << "ffprobe cannot read " << c.file;
    // ffprobe reports a single JPEG picture under the codec name mjpeg.
    EXPECT_EQ(probe.codec, "mjpeg");
    EXPECT_EQ(probe.width, c.width);
    EXPECT_EQ(probe.height, c.height);
  }
}

// With --json a script must be able to parse standard output directly, so neither trace text nor
// messages may mix with the summary.
TEST_F(ZelstreamProgramTest, StandardOutputCarriesOnlyTheSummary) {
  const ProgramResult result =
      Run({"play", "--channel", "1", "--count", "30", "--json", "--trace", "trace.log"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_EQ(Summary(result)["pictures"], 30);
  // The component's progress marks went to the trace file instead.
  EXPECT_NE(ReadFile(In("trace.log")).find("Playdatabase"), std::string::npos);
  EXPECT_TRUE(result.err.empty()) << result.err;
}

// A recorder and a viewer work on one store at the same time, as two processes.
TEST(ZelstreamLiveTest, WatchesWhatARecorderWritesLive) {
  const TempFolder folder;
  // The store and the channel are made first, so the viewer cannot arrive before the recorder has
  // created them.
  ASSERT_EQ(RunProgram({"record", "--threads", "1", "--channel", "1", "--pattern", "160x120@25",
                        "--duration", "1s", "--start", kStart},
                       folder.path())
                .exitCode,
            0);
  // The recorder runs in the background, in real time, while the viewer watches.
  const std::string recorder =
      ShellQuote(ProgramPath()) +
      " record --threads 1 --channel 1 --pattern 160x120@25 --duration 4s --live"
      " >recorder.out 2>recorder.err; echo $? >recorder.code";
  // The subshell goes to the background and the call returns at once. Its exit code 0 says only
  // that the launch worked; the recorder's own code is read from the file later.
  ASSERT_EQ(RunShell("(" + recorder + ") &", folder.path()).exitCode, 0);
  // 25 pictures are a quarter of the 100 the recorder writes in 4 s, which leaves room for a
  // viewer that starts late.
  const ProgramResult watched =
      RunProgram({"live", "--channel", "1", "--count", "25", "--json"}, folder.path());
  // The recorder is waited for in any case, boundedly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // This wait must come before the fatal check of the viewer, which would leave the test and
  // destroy the folder while the recorder still writes into it.
  while (!fs::exists(folder.path() / "recorder.code") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(watched.exitCode, 0) << Describe(watched);
  const Json live = Summary(watched);
  EXPECT_EQ(live["pictures"], 25);
  EXPECT_GE(live["keyFrames"].get<int>(), 1);
  // The viewer stopped because it had its 25 pictures, not because the wait for new ones ran out.
  EXPECT_EQ(live["end"], "count");
  EXPECT_EQ(ReadFile(folder.path() / "recorder.code"), "0\n")
      << ReadFile(folder.path() / "recorder.err");
}

}  // namespace
}  // namespace Zelstream::Testing
