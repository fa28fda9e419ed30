// The streamer's construction: its five settings from the settings file, out-of-range values,
// and the members it starts with.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/test_client.h"
#include "frame/zel_media_streamer.h"

namespace Zel::Testing {
namespace {

// Field order matters: the expected values below are written as {numRecords, waitLocation,
// minTransferTimeout, presendMin, presendMax}, so moving a field would silently compare the wrong
// settings.
struct Settings {
  int32_t numRecords;
  int32_t waitLocation;
  int32_t minTransferTimeout;
  int32_t presendMin;
  int32_t presendMax;
};

// A streamer without server, its settings as constructed, and what the debugger got.
Settings Construct(const std::vector<std::string>& lines, std::string* debugText = nullptr) {
  // The file and the capture must exist before the streamer is made, because the settings are read
  // and out-of-range values reported during construction.
  SettingsFile file(lines);
  DebugCapture debug;
  IZelMediaStreamer* made = nullptr;
  EXPECT_EQ(CreateZelMediaStreamerObject(&made, 0, 3), S_OK);
  if (made == nullptr) return {};
  auto* streamer = static_cast<ZelMediaStreamer*>(made);
  // The members are copied out while the reference is held, as the Release below may destroy the
  // object.
  const Settings settings{streamer->NumRecords, streamer->tWaitLocationCommand,
                          streamer->tSQlMinTransferTimeout, streamer->PresendMinLvl,
                          streamer->PresendMaxLvl};
  if (debugText != nullptr) *debugText = debug.text();
  made->Release();
  return settings;
}

bool operator==(const Settings& a, const Settings& b) {
  return a.numRecords == b.numRecords && a.waitLocation == b.waitLocation &&
         a.minTransferTimeout == b.minTransferTimeout && a.presendMin == b.presendMin &&
         a.presendMax == b.presendMax;
}

// An empty list leaves the file with its heading but no key, so these five numbers are the
// defaults that the other tests fall back on.
TEST(StreamerSettings, DefaultsWithoutKey) {
  EXPECT_TRUE(Construct({}) == (Settings{32, 1000, 1000, 25, 125}));
}

TEST(StreamerSettings, AllFiveAreRead) {
  // Each line uses another value form. The dword is hexadecimal, so 00000010 gives 16, and the
  // quoted text "250" is read as decimal. The bytes 0a,00,00,00 are little-endian and give 10,
  // while hex(5) is big-endian, so 00,00,00,c8 gives 200.
  const Settings read =
      Construct({"\"NumRecords\"=dword:00000010", "\"tWaitLocationCommand\"=\"250\"",
                 "\"tSQlMinTransferTimeout\"=hex(b):00,00,00,00,00,00,00,00",
                 "\"PresendMinLvl\"=hex:0a,00,00,00", "\"PresendMaxLvl\"=hex(5):00,00,00,c8"});
  // The transfer timeout of 0 is taken as a value and does not fall back to 1000.
  EXPECT_TRUE(read == (Settings{16, 250, 0, 10, 200}));
}

// The lower limits differ by setting: NumRecords rejects 0 and accepts 1, while
// tWaitLocationCommand accepts 0 and rejects -1. The dword ffffffff counts as out of range because
// it is read as the signed number -1.
TEST(StreamerSettings, OutOfRangeValuesGiveWayToTheDefault) {
  struct Case {
    const char* line;
    Settings expected;
    // Null marks a value that is accepted, for which no report may appear.
    const char* report;
  };
  const Case cases[] = {
      {"\"NumRecords\"=dword:00000000", {32, 1000, 1000, 25, 125}, "NumRecords = 0"},
      {"\"NumRecords\"=\"-5\"", {32, 1000, 1000, 25, 125}, "NumRecords = -5"},
      {"\"PresendMinLvl\"=dword:00000000", {32, 1000, 1000, 25, 125}, "PresendMinLvl = 0"},
      {"\"PresendMaxLvl\"=\"-1\"", {32, 1000, 1000, 25, 125}, "PresendMaxLvl = -1"},
      {"\"tWaitLocationCommand\"=dword:ffffffff",
       {32, 1000, 1000, 25, 125},
       "tWaitLocationCommand = -1"},
      {"\"tSQlMinTransferTimeout\"=\"-20\"",
       {32, 1000, 1000, 25, 125},
       "tSQlMinTransferTimeout = -20"},
      {"\"NumRecords\"=dword:00000001", {1, 1000, 1000, 25, 125}, nullptr},
      {"\"tWaitLocationCommand\"=dword:00000000", {32, 0, 1000, 25, 125}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string debug;
    EXPECT_TRUE(Construct({c.line}, &debug) == c.expected);
    // A report ends with a line break, so counting line breaks counts reports. Any other line
    // written during construction would be counted too and fail the case.
    const std::size_t reports =
        std::count_if(debug.begin(), debug.end(), [](char ch) { return ch == '\n'; });
    if (c.report == nullptr) {
      EXPECT_EQ(debug.find("out of range"), std::string::npos);
    } else {
      // For the first case the text looked for is "setting NumRecords = 0 is out of range".
      EXPECT_NE(debug.find(std::string("setting ") + c.report + " is out of range"),
                std::string::npos)
          << debug;
      // Said once.
      EXPECT_EQ(reports, 1u) << debug;
    }
  }
}

TEST(StreamerSettings, StartingMembers) {
  IZelMediaStreamer* made = nullptr;
  // A server of 0 and a negative channel do not stop the construction; both are kept as given.
  ASSERT_EQ(CreateZelMediaStreamerObject(&made, 0, -4), S_OK);
  auto* streamer = static_cast<ZelMediaStreamer*>(made);
  // SettingsFile writes its values under this same key, so a change here must be made there as
  // well, or the settings tests would see only defaults.
  EXPECT_EQ(streamer->registryKeyPath, u"SOFTWARE\\Brenvik\\Zel\\ZelTCServer");
  EXPECT_EQ(streamer->channelId, -4);
  EXPECT_EQ(streamer->server, 0u);
  EXPECT_EQ(streamer->keyFrameFilter, u" with Samples.DifferentialType=0 ");
  // The 33 characters include the space at each end.
  EXPECT_EQ(streamer->keyFrameFilter.size(), 33u);
  EXPECT_NE(streamer->pipeline.decoder, 0u);
  EXPECT_NE(streamer->pipeline.encoder, 0u);
  ASSERT_NE(streamer->pipeline.renderBuffer, nullptr);
  EXPECT_EQ(streamer->pipeline.renderBuffer->pitch, 0);
  EXPECT_EQ(streamer->pipeline.renderBuffer->buffer, nullptr);
  EXPECT_EQ(streamer->pipeline.frameInterval.load(), 40u);
  // The size and version fields are filled in by the construction, while the fields that describe
  // a request start at zero.
  EXPECT_EQ(streamer->live.streamParams.structSize, 24u);
  EXPECT_EQ(streamer->live.streamParams.value1, 0u);
  EXPECT_FALSE(streamer->live.streamParamPending.load());
  // ApplyPlayMode ignores a request for None, so this is the state before the first mode is taken.
  EXPECT_EQ(streamer->playControl.playMode.load(), PlayMode::None);
  EXPECT_EQ(streamer->database.flowMasks, (std::array<uint32_t, 3>{1, 2, 4}));
  EXPECT_EQ(streamer->transfer.transferRequest.structSize, 32u);
  EXPECT_EQ(streamer->transfer.transferRequest.version, 1u);
  EXPECT_EQ(streamer->transfer.transferRequest.maxRecords, 0u);
  EXPECT_EQ(streamer->transfer.transferDataSet, 0u);
  EXPECT_FALSE(streamer->playControl.HasPositionText());
  EXPECT_TRUE(streamer->database.restartBookmark.empty());
  // The thread is made by the first play mode that needs it, not by the construction.
  EXPECT_FALSE(streamer->worker.has_value());
  EXPECT_EQ(streamer->playControl.CopyCallback().Get(), nullptr);
  EXPECT_EQ(streamer->playControl.CopyCallbackHolder().Get(), nullptr);
  for (HANDLE event :
       {streamer->playControl.locateDoneEvent.get(), streamer->pipeline.outputSizeEvent.get(),
        streamer->pipeline.zoomEvent.get(), streamer->playControl.wakeEvent.get(),
        streamer->database.flowEvent.get(), streamer->playControl.stopEvent.get()}) {
    ASSERT_NE(event, nullptr);
    // A wait of zero milliseconds only polls: WAIT_TIMEOUT means that the event exists and is not
    // signalled. An event that started signalled could end a later wait too early.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  }
  EXPECT_TRUE(EmptyBookmark().empty());
  // Zero shows that the factory's reference was the only one.
  EXPECT_EQ(made->Release(), 0u);
}

TEST(StreamerSettings, StopGivesBackCodecsAndRenderBuffer) {
  IZelMediaStreamer* made = nullptr;
  ASSERT_EQ(CreateZelMediaStreamerObject(&made, 0, 1), S_OK);
  auto* streamer = static_cast<ZelMediaStreamer*>(made);
  // No play mode was set, so there is no worker here. The reference is still held, which is why
  // the members can be read after Stop.
  made->Stop();
  EXPECT_EQ(streamer->pipeline.decoder, 0u);
  EXPECT_EQ(streamer->pipeline.encoder, 0u);
  EXPECT_EQ(streamer->pipeline.renderBuffer, nullptr);
  // The events and the settings stay until the destruction.
  EXPECT_NE(streamer->playControl.wakeEvent.get(), nullptr);
  EXPECT_EQ(streamer->NumRecords, 32);
  EXPECT_EQ(made->Release(), 0u);
}

}  // namespace
}  // namespace Zel::Testing
