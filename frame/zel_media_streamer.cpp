// The streamer's construction, its settings and its destruction; the process's empty bookmark.
#include "frame/zel_media_streamer.h"

#include <string>

#include "foundation/orlib_exception.h"
#include "frame/registry_settings.h"
#include "outside/zel_dbi.h"
#include "platform/debug_output.h"

namespace Zel {
namespace {

// Made at load, freed at unload, never filled.
const std::vector<uint8_t> emptyBookmark;

// A setting as it is read and the smallest value that keeps playback going.
struct SettingRule {
  const char16_t* name;
  int32_t ZelMediaStreamer::*member;
  int32_t minimum;
};

constexpr SettingRule kSettings[] = {
    {u"NumRecords", &ZelMediaStreamer::NumRecords, 1},
    {u"tWaitLocationCommand", &ZelMediaStreamer::tWaitLocationCommand, 0},
    {u"tSQlMinTransferTimeout", &ZelMediaStreamer::tSQlMinTransferTimeout, 0},
    {u"PresendMinLvl", &ZelMediaStreamer::PresendMinLvl, 1},
    {u"PresendMaxLvl", &ZelMediaStreamer::PresendMaxLvl, 1},
};

void ReportOutOfRange(const char16_t* name, int32_t value, int32_t defaultValue) noexcept {
  try {
    std::string text = "ZelMediaStreamer: setting ";
    for (const char16_t* c = name; *c != u'\0'; ++c) text += static_cast<char>(*c);
    text += " = " + std::to_string(value) + " is out of range, using " +
            std::to_string(defaultValue) + "\n";
    OutputDebugStringA(text.c_str());
  } catch (...) {
    OutputDebugStringA("ZelMediaStreamer: a setting is out of range, using its default\n");
  }
}

// Takes the streamer's reference on the server before anything else is made: a failure then
// ends the construction with no decoder or encoder made.
uint64_t ReferenceServer(uint64_t server) {
  if (server != 0) Orlib::CheckDBIResult(ZelServer_AddRef(server));
  return server;
}

}  // namespace

const std::vector<uint8_t>& EmptyBookmark() noexcept { return emptyBookmark; }

ZelMediaStreamer::ZelMediaStreamer(uint64_t serverHandle, int64_t channel)
    : channelId(channel), server(ReferenceServer(serverHandle)) {
  ReadSettings();
  live.streamParamPending.store(false);
}

void ZelMediaStreamer::ReadSettings() noexcept {
  const RegistryRoot root{HKEY_LOCAL_MACHINE, kSettingsRootAccess};
  for (const SettingRule& setting : kSettings) {
    int32_t& value = this->*setting.member;
    const int32_t defaultValue = value;
    ReadRegistryDword(root, registryKeyPath.c_str(), setting.name, value, defaultValue);
    // A fetch of no records, a level that never resumes or a negative time would stall
    // playback: such a value gives way to the default.
    if (value < setting.minimum) {
      ReportOutOfRange(setting.name, value, defaultValue);
      value = defaultValue;
    }
  }
}

ZelMediaStreamer::~ZelMediaStreamer() {
  try {
    StopAndGiveBack();
  } catch (const std::exception& failure) {
    // The worker could not be stopped; nobody can be told but the debugger.
    OutputDebugStringA("ZelMediaStreamer destruction: ");
    OutputDebugStringA(failure.what());
    OutputDebugStringA("\n");
  } catch (...) {
    OutputDebugStringA("ZelMediaStreamer destruction: unknown exception\n");
  }
  // The remaining members go in reverse order of declaration: the worker thread object, the
  // live state, the transfer's packets and data set, the database playback state with its
  // reverse group's block references, the play control's callbacks and events, the pipeline's
  // codecs (given back already), render buffer and locks, keyFrameFilter and registryKeyPath.
}

}  // namespace Zel
