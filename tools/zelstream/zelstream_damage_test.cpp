// A store whose sample payloads are damaged (random bytes over payload pages of a copy, the
// file's structure intact): every run counts the recorded pictures it could not deliver and
// says so, naming the first by its sample (exit 0 with a warning, exit 1 with --strict), and a
// snapshot of a damaged key frame says that it could not be decoded rather than that none exists.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/zelstream/program_runner.h"
#include "tools/zelstream/program_summary.h"

namespace Zelstream::Testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

constexpr size_t kPageSize = 4096;  // the page size of the stores the program makes

// Overwrites every sixth overflow page of the middle third of the file with random bytes,
// keeping each page's first 8 bytes (the link to the next page of its chain). B-tree pages
// begin with a kind byte that is never 0; overflow pages begin with a page number, whose
// first two bytes are 0 in a store of this size. Returns how many pages were damaged.
int DamagePayloadPages(const fs::path& file) {
  std::fstream store(file, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(store)),
                          std::istreambuf_iterator<char>());
  const size_t pages = bytes.size() / kPageSize;
  std::vector<size_t> overflow;
  for (size_t page = 1; page < pages; ++page) {
    if (bytes[page * kPageSize] == 0 && bytes[page * kPageSize + 1] == 0) overflow.push_back(page);
  }
  std::mt19937 random(17);
  int damaged = 0;
  for (size_t i = overflow.size() / 3; i < overflow.size() * 2 / 3; i += 6) {
    for (size_t at = 8; at < kPageSize; ++at) {
      bytes[overflow[i] * kPageSize + at] = static_cast<char>(random());
    }
    ++damaged;
  }
  store.seekp(0);
  store.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return damaged;
}

class ZelstreamDamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    const ProgramResult recorded = RunProgram(
        {"record", "--threads", "1", "--store", "clean.db", "--channel", "1", "--pattern",
         "320x240@25", "--duration", "30s", "--texture", "--start", "2024-05-01T12:00:00Z"},
        folder_->path());
    ASSERT_EQ(recorded.exitCode, 0) << Describe(recorded);
    fs::copy_file(folder_->path() / "clean.db", folder_->path() / "damaged.db");
    ASSERT_GT(DamagePayloadPages(folder_->path() / "damaged.db"), 0);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static TempFolder* folder_;
};

TempFolder* ZelstreamDamageTest::folder_ = nullptr;

TEST_F(ZelstreamDamageTest, EveryRunCountsThePicturesItCouldNotDeliver) {
  struct DamageCase {
    std::string store;
    Args args;
    int exitCode;
    bool undelivered;  // some recorded pictures are reported as not delivered
  };
  const DamageCase cases[] = {
      {"clean.db", {"--jpeg"}, 0, false},
      {"clean.db", {"--jpeg", "--strict"}, 0, false},
      {"damaged.db", {"--jpeg"}, 0, true},
      {"damaged.db", {"--jpeg", "--size", "160x120"}, 0, true},
      {"damaged.db", {"--jpeg", "--strict"}, 1, true},
      {"damaged.db", {"--jpeg", "--mode", "backward"}, 0, true},
      // Ended within a group of backward play, whose pictures come from its key frame on: the
      // rest of that group is not missing.
      {"clean.db", {"--mode", "backward", "--count", "60", "--strict"}, 0, false},
      {"clean.db", {"--jpeg", "--mode", "backward", "--count", "70", "--strict"}, 0, false},
      // Passed through, a picture is not decoded: its damage travels with it to the viewer.
      {"damaged.db", {}, 0, false},
  };
  for (const DamageCase& c : cases) {
    Args args = {"play", "--store", c.store, "--channel", "1", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    const ProgramResult result = RunProgram(args, folder_->path());
    EXPECT_EQ(result.exitCode, c.exitCode) << Describe(result);
    const Json play = Summary(result);
    const int pictures = play.value("pictures", 0);
    const int undelivered = play.value("undelivered", -1);
    if (!c.undelivered) {
      EXPECT_EQ(undelivered, 0);
      EXPECT_TRUE(result.err.empty()) << result.err;
      continue;
    }
    EXPECT_GT(undelivered, 0);
    if (c.args.size() == 1) {
      EXPECT_EQ(pictures + undelivered, 750);
    }
    EXPECT_NE(result.err.find("warning: " + std::to_string(undelivered) + " of " +
                              std::to_string(pictures + undelivered) +
                              " recorded pictures were not delivered"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("the first is sample " +
                              std::to_string(play["firstUndelivered"].value("sampleId", 0))),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("0 x 0"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("--strict") != std::string::npos, c.exitCode == 1) << result.err;
  }
}

TEST_F(ZelstreamDamageTest, ASnapshotOfADamagedKeyFrameSaysSo) {
  const Json play = Summary(RunProgram(
      {"play", "--store", "damaged.db", "--channel", "1", "--jpeg", "--json"}, folder_->path()));
  ASSERT_TRUE(play.contains("firstUndelivered")) << play.dump();
  const std::string damaged = play["firstUndelivered"]["time"];
  const std::string sample = std::to_string(play["firstUndelivered"]["sampleId"].get<int>());
  struct SnapshotCase {
    std::string store;
    int exitCode;
    std::string error;
  };
  const SnapshotCase cases[] = {
      {"clean.db", 0, ""},
      {"damaged.db", 1,
       "(sample " + sample + ", recorded at " + damaged + ") could not be decoded"},
  };
  for (const SnapshotCase& c : cases) {
    SCOPED_TRACE(c.store);
    fs::remove(folder_->path() / "still.jpg");
    const ProgramResult result = RunProgram(
        {"snapshot", "--store", c.store, "--channel", "1", "--at", damaged, "--out", "still.jpg"},
        folder_->path());
    EXPECT_EQ(result.exitCode, c.exitCode) << Describe(result);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << Describe(result);
    EXPECT_EQ(result.err.find("no recorded key frame"), std::string::npos) << result.err;
    EXPECT_EQ(fs::exists(folder_->path() / "still.jpg"), c.exitCode == 0);
  }
}

}  // namespace
}  // namespace Zelstream::Testing
