// The store after recorder processes were killed with SIGKILL at random points while they
// wrote: it opens, holds only whole samples (exactly those written, in the order written, with
// nothing lost before the last one kept), and every BackLink points to a key frame of the same
// channel that is there. Each round two recorders write one channel each, go on where the
// store's channel ends, and are killed after a random time; the store is checked after every
// round.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/live_test_support.h"
#include "media/tools/sample.h"
#include "outside/zel_dbi.h"
#include "reliability/case_watchdog.h"
#include "reliability/stored_rows.h"

namespace Zel::Reliability {
namespace {

constexpr int kRounds = 20;
constexpr int64_t kChannels[] = {1, 2};
// Samples each recorder is given per round: more than it writes before the latest kill.
constexpr std::size_t kSamplesPerRound = 1500;
// A recorder is killed between these many milliseconds after its start: from while it opens
// the store (and, in the first round, makes it) to deep in its writing.
constexpr int kEarliestKillMs = 5;
constexpr int kLatestKillMs = 250;
constexpr std::chrono::seconds kTestLimit{600};

// Sample n of `channel`, 40 ms apart: channel 1 camera-sized pictures, so that a kill often
// lands inside a large write; channel 2 small ones, so that it lands between many writes.
std::vector<uint8_t> SequenceSample(int64_t channel, std::size_t n) {
  const std::vector<std::vector<uint8_t>>& clip =
      channel == 1 ? LiveTesting::LargeClip() : LiveTesting::TestClip();
  return LiveTesting::Restamped(clip[n % clip.size()], LiveTesting::kFirstTime +
                                                           static_cast<uint64_t>(channel) * 7 +
                                                           n * LiveTesting::kPictureSpacing);
}

// Runs the crash recorder on `samples` into `connection`; it kills itself with SIGKILL after
// `killAfterMs`. Returns kKilled when it was killed, else its exit status (0 when it wrote
// everything first, 124 when it hung and was ended after a minute).
constexpr int kKilled = 137;

int RecordUntilKilled(const std::string& connection, int64_t channel,
                      const std::vector<std::vector<uint8_t>>& samples, int killAfterMs) {
  const LiveTesting::SamplesFile file(samples);
  const std::string command = "exec timeout 60 '" + std::string(ZEL_CRASH_RECORDER) + "' '" +
                              connection + "' " + std::to_string(channel) + " '" +
                              file.path().string() + "' " + std::to_string(killAfterMs);
  const int status = std::system(command.c_str());
  if (status < 0) return -1;
  if ((status & 0x7F) == 9) return kKilled;
  return (status & 0x7F) == 0 ? (status >> 8) & 0xFF : -1;
}

// The store library's last failure on this thread, as text.
std::string LastStoreFailure() {
  ZelDBIError error{};
  if (ZelDBIGetLastError(&error) == 0 || error.description == nullptr) return "no error record";
  std::string text;
  for (const char16_t* c = error.description; *c != 0; ++c) {
    text += *c < 0x80 ? static_cast<char>(*c) : '?';
  }
  return text;
}

class StoreCrashTest : public ::testing::Test {
 protected:
  void TearDown() override { Testing::RemoveStoreFiles(path_); }

  // Checks one channel of the store; returns how many samples it holds.
  std::size_t CheckChannel(uint64_t server, int64_t channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    std::vector<StoredRow> rows;
    std::string problem;
    EXPECT_TRUE(ReadChannelRows(server, channel, &rows, &problem)) << problem;
    int64_t lastKeyFrame = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const StoredRow& row = rows[i];
      SCOPED_TRACE("sample " + std::to_string(i) + ", SampleId " + std::to_string(row.sampleId));
      Media::Sample sample;
      const Media::Status parsed = Media::Sample::Parse(row.data, &sample);
      EXPECT_TRUE(parsed.ok()) << "a whole sample: " << parsed.message();
      EXPECT_EQ(row.data, SequenceSample(channel, i))
          << "the store holds exactly what was written, in order, with nothing lost between";
      if (i > 0) {
        EXPECT_GT(row.sampleId, rows[i - 1].sampleId);
      }
      const bool keyFrame = row.differentialType == 0;
      if (parsed.ok()) {
        EXPECT_EQ(keyFrame, sample.keyFrame());
        EXPECT_EQ(row.time & Media::kTimeStampMask, sample.timeStamp());
      }
      if (keyFrame) {
        EXPECT_EQ(row.backLink, row.sampleId) << "a key frame links to itself";
        lastKeyFrame = row.sampleId;
      } else {
        EXPECT_NE(lastKeyFrame, 0) << "a differential picture comes after a key frame";
        EXPECT_EQ(row.backLink, lastKeyFrame)
            << "the back link names the channel's key frame before it, which is there";
      }
      if (::testing::Test::HasFailure()) return rows.size();
    }
    return rows.size();
  }

  const std::filesystem::path path_ = LiveTesting::TemporaryPath(".db");
};

TEST_F(StoreCrashTest, RecordersKilledWhileWritingLeaveOnlyWholeSamples) {
  CaseWatchdog watchdog("the store crash test", kTestLimit);
  std::random_device entropy;
  const char* seedText = std::getenv("ZEL_CRASH_SEED");
  const unsigned seed =
      seedText != nullptr ? static_cast<unsigned>(std::stoul(seedText)) : entropy();
  std::printf("ZEL_CRASH_SEED=%u\n", seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> killAfter(kEarliestKillMs, kLatestKillMs);
  const std::string connection = "sqlite:" + path_.string() + "?create";

  std::size_t stored[2] = {0, 0};
  int killed = 0;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    int exits[2] = {-1, -1};
    int delays[2] = {killAfter(random), killAfter(random)};
    std::vector<std::thread> recorders;
    for (int c = 0; c < 2; ++c) {
      std::vector<std::vector<uint8_t>> samples;
      for (std::size_t n = stored[c]; n < stored[c] + kSamplesPerRound; ++n) {
        samples.push_back(SequenceSample(kChannels[c], n));
      }
      recorders.emplace_back([&, c, samples = std::move(samples)] {
        exits[c] = RecordUntilKilled(connection, kChannels[c], samples, delays[c]);
      });
    }
    for (std::thread& recorder : recorders) recorder.join();
    for (int c = 0; c < 2; ++c) {
      EXPECT_TRUE(exits[c] == kKilled || exits[c] == 0)
          << "the recorder was killed or wrote everything; exit status " << exits[c];
      if (exits[c] == kKilled) ++killed;
    }

    if (!std::filesystem::exists(path_)) {
      // Both were killed before either made the store: nothing to look at yet.
      EXPECT_EQ(stored[0] + stored[1], 0u) << "the store went away";
      continue;
    }
    uint64_t server = 0;
    ASSERT_NE(ZelServer_Open(("sqlite:" + path_.string()).c_str(), &server), 0)
        << "the store opens after its recorders were killed: " << LastStoreFailure();
    for (int c = 0; c < 2; ++c) {
      const std::size_t before = stored[c];
      stored[c] = CheckChannel(server, kChannels[c]);
      EXPECT_GE(stored[c], before) << "nothing written before is lost";
    }
    ZelServer_Destroy(server);
    uint64_t handles = 0;
    uint64_t blocks = 0;
    ZelDBITest_Counts(&handles, &blocks);
    EXPECT_EQ(handles, 0u);
    EXPECT_EQ(blocks, 0u);
  }
  std::error_code ignored;
  std::printf("%d of %d recorders killed while writing; %zu and %zu samples stored, %ju bytes\n",
              killed, 2 * kRounds, stored[0], stored[1],
              static_cast<uintmax_t>(std::filesystem::file_size(path_, ignored)));
  EXPECT_GT(stored[0] + stored[1], 0u) << "the recorders got to write";
}

}  // namespace
}  // namespace Zel::Reliability
