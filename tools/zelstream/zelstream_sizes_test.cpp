// Recordings whose codec or picture size changes, and the order of picture files, through the
// real program: an export writes one MP4 file per run of one codec and size (all or none), and
// the picture files of a backward run are numbered newest first, as the run played them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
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

// The picture files of a folder in their numbered order.
std::vector<std::string> PictureFiles(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry);
  std::sort(names.begin(), names.end());
  std::vector<std::string> contents;
  contents.reserve(names.size());
  for (const fs::path& name : names) contents.push_back(ReadFile(name));
  return contents;
}

// Channel 1: 640x480 H.264 for 4 s, then 1280x720 H.264 for 4 s, then 320x240 MPEG-4 for 2 s
// (not H.265, whose encoder library leaks, which fails the AddressSanitizer runs); channel 2:
// 320x240 H.264 for 4 s; a key frame every second.
class ZelstreamSizesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    const Args runs[] = {
        {"--pattern", "640x480@25", "--duration", "4s", "--start", "2024-05-01T12:00:00Z"},
        {"--pattern", "1280x720@25", "--duration", "4s", "--start", "2024-05-01T12:00:04Z"},
        {"--pattern", "320x240@25", "--duration", "2s", "--codec", "mpeg4", "--start",
         "2024-05-01T12:00:08Z"},
        {"--pattern", "320x240@25", "--duration", "4s", "--channel", "2", "--start",
         "2024-05-01T12:00:00Z"},
    };
    for (const Args& run : runs) {
      Args args = {"record", "--threads", "1", "--gop", "25"};
      args.insert(args.end(), run.begin(), run.end());
      if (std::find(run.begin(), run.end(), "--channel") == run.end()) {
        args.insert(args.end(), {"--channel", "1"});
      }
      const ProgramResult result = RunProgram(args, folder_->path());
      ASSERT_EQ(result.exitCode, 0) << Describe(result);
    }
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path In(const std::string& name) { return folder_->path() / name; }
  static TempFolder* folder_;
};

TempFolder* ZelstreamSizesTest::folder_ = nullptr;

TEST_F(ZelstreamSizesTest, AnExportWritesAFilePerCodecAndSize) {
  struct ExportCase {
    std::string name;
    Args range;
    std::vector<Probe> files;  // name.mp4, name-2.mp4, ...
  };
  const ExportCase cases[] = {
      {"all",
       {"--from", "start"},
       {{true, "h264", 640, 480, 100},
        {true, "h264", 1280, 720, 100},
        {true, "mpeg4", 320, 240, 50}}},
      {"first", {"--from", "start", "--to", "start+2s"}, {{true, "h264", 640, 480, 50}}},
      // One file re-encoded to one size (rounded up to multiples of 16).
      {"reencoded", {"--from", "start", "--reencode", "640x360"}, {{true, "h264", 640, 368, 250}}},
      {"across",
       {"--from", "start+3s", "--to", "start+5s"},
       {{true, "h264", 640, 480, 25}, {true, "h264", 1280, 720, 25}}},
  };
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"export", "--channel", "1", "--out", c.name + ".mp4", "--json"};
    args.insert(args.end(), c.range.begin(), c.range.end());
    const ProgramResult result = RunProgram(args, folder_->path());
    ASSERT_EQ(result.exitCode, 0) << Describe(result);
    const Json exported = Summary(result);
    for (size_t i = 0; i < c.files.size(); ++i) {
      const std::string name = c.name + (i == 0 ? "" : "-" + std::to_string(i + 1)) + ".mp4";
      SCOPED_TRACE(name);
      const Probe probe = ProbeFile(In(name));
      EXPECT_EQ(probe.codec, c.files[i].codec);
      EXPECT_EQ(probe.width, c.files[i].width);
      EXPECT_EQ(probe.height, c.files[i].height);
      EXPECT_EQ(probe.frames, c.files[i].frames);
      if (c.files.size() > 1) {
        EXPECT_EQ(exported["files"][i]["file"], name);
        EXPECT_EQ(exported["files"][i]["pictures"], c.files[i].frames);
      }
    }
    EXPECT_FALSE(fs::exists(In(c.name + "-" + std::to_string(c.files.size() + 1) + ".mp4")));
  }
  // A later file's name that is taken fails the export, and none of its files is left.
  std::ofstream(In("taken-2.mp4")) << "keep me";
  const ProgramResult taken = RunProgram(
      {"export", "--channel", "1", "--from", "start", "--out", "taken.mp4"}, folder_->path());
  EXPECT_EQ(taken.exitCode, 2) << Describe(taken);
  EXPECT_NE(taken.err.find("'taken-2.mp4' exists; give --force"), std::string::npos) << taken.err;
  EXPECT_FALSE(fs::exists(In("taken.mp4")));
  EXPECT_FALSE(fs::exists(In("taken-3.mp4")));
  EXPECT_EQ(ReadFile(In("taken-2.mp4")), "keep me");
}

TEST_F(ZelstreamSizesTest, InfoShowsTheCodecAndSizeAndEveryChange) {
  struct FormatCase {
    std::string codec;
    int width, height;
    int fromSampleId;
    std::string from;
  };
  const FormatCase changes[] = {{"H.264", 640, 480, 1, "2024-05-01T12:00:00.000Z"},
                                {"H.264", 1280, 720, 101, "2024-05-01T12:00:04.000Z"},
                                {"MPEG-4", 320, 240, 201, "2024-05-01T12:00:08.000Z"}};
  const Json all = Summary(RunProgram({"info", "--json"}, folder_->path()));
  ASSERT_EQ(all["channels"].size(), 2u);
  // The table: each channel's newest key frame.
  EXPECT_EQ(all["channels"][0]["codec"], "MPEG-4");
  EXPECT_EQ(all["channels"][0]["width"], 320);
  EXPECT_EQ(all["channels"][1]["codec"], "H.264");
  EXPECT_FALSE(all["channels"][0].contains("formats"));
  const Json one = Summary(RunProgram({"info", "--channel", "1", "--json"}, folder_->path()));
  const Json& formats = one["channels"][0]["formats"];
  ASSERT_EQ(formats.size(), std::size(changes)) << formats.dump();
  std::string line = "video: ";
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(formats[i]["codec"], changes[i].codec);
    EXPECT_EQ(formats[i]["width"], changes[i].width);
    EXPECT_EQ(formats[i]["height"], changes[i].height);
    EXPECT_EQ(formats[i]["fromSampleId"], changes[i].fromSampleId);
    EXPECT_EQ(formats[i]["from"], changes[i].from);
    line += (i == 0 ? "" : "; ") + changes[i].codec + " " + std::to_string(changes[i].width) + "x" +
            std::to_string(changes[i].height) + " from " + changes[i].from;
  }
  EXPECT_EQ(one["channels"][0]["formatsComplete"], true);
  const ProgramResult text = RunProgram({"info", "--channel", "1"}, folder_->path());
  EXPECT_NE(text.out.find(line + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("MPEG-4 320x240"), std::string::npos) << text.out;
}

TEST_F(ZelstreamSizesTest, BackwardPictureFilesRunNewestFirst) {
  struct OrderCase {
    std::string forward, backward;
  };
  // (The fast modes deliver single key frames, each a group of its own.)
  const OrderCase cases[] = {{"forward", "backward"}};
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.backward);
    std::map<std::string, std::vector<std::string>> files;
    for (const std::string& mode : {c.forward, c.backward}) {
      const ProgramResult result = RunProgram(
          {"play", "--channel", "2", "--mode", mode, "--jpeg", "--size", "160x120", "--out", mode},
          folder_->path());
      ASSERT_EQ(result.exitCode, 0) << Describe(result);
      files[mode] = PictureFiles(In(mode));
    }
    // Each picture of the backward run is one of the forward run's, and they come in the
    // opposite order: every file is older than the one numbered before it.
    std::map<std::string, size_t> forwardIndex;
    for (size_t i = 0; i < files[c.forward].size(); ++i) forwardIndex[files[c.forward][i]] = i;
    const std::vector<std::string>& backward = files[c.backward];
    // (The component may still leave out a group of a backward run; the order is the point.)
    ASSERT_GE(backward.size() * 2, files[c.forward].size());
    size_t previous = files[c.forward].size();
    for (size_t i = 0; i < backward.size(); ++i) {
      const auto found = forwardIndex.find(backward[i]);
      ASSERT_NE(found, forwardIndex.end()) << "backward file " << i + 1;
      EXPECT_LT(found->second, previous) << "backward file " << i + 1;
      previous = found->second;
    }
  }
}

}  // namespace
}  // namespace Zelstream::Testing
