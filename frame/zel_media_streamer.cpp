// The streamer's construction, its settings and its destruction; the process's empty bookmark.
#include "frame/zel_media_streamer.h"

#include <string>

#include "foundation/orlib_exception.h"
#include "frame/registry_settings.h"
#include "outside/zel_dbi.h"
#include "outside/zel_media.h"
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

}  // namespace

const std::vector<uint8_t>& EmptyBookmark() noexcept { return emptyBookmark; }

ZelMediaStreamer::ZelMediaStreamer(uint64_t serverHandle, int64_t channel)
    : channelId(channel), server(serverHandle) {
  // Everything up to here (texts, locks, events) is given back by the members' own
  // destructors if taking the server reference fails.
  if (server != 0) Orlib::CheckDBIResult(ZelServer_AddRef(server));
  try {
    VideoDecoder_Create(&decoder);
    VideoEncoder_Create(&encoder, kVideoEncoderDefault);
    renderBuffer = std::make_unique<RenderBuffer>();
  } catch (...) {
    // Only the render buffer's allocation can fail; the handles made so far go back with it.
    if (encoder != 0) VideoEncoder_Destroy(encoder);
    if (decoder != 0) VideoDecoder_Destroy(decoder);
    if (server != 0) ZelServer_Destroy(server);
    throw;
  }
  ReadSettings();
  streamParamPending.store(false);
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
    // Only a release on the worker thread gets here (it cannot join itself); nobody can be
    // told but the debugger.
    OutputDebugStringA("ZelMediaStreamer destruction: ");
    OutputDebugStringA(failure.what());
    OutputDebugStringA("\n");
  } catch (...) {
    OutputDebugStringA("ZelMediaStreamer destruction: unknown exception\n");
  }
  // The transfer's bookmark, packets and data set.
  transferBookmark.clear();
  for (uint64_t& packet : transferPackets) {
    if (const uint64_t handle = std::exchange(packet, 0)) ZelDataPacket_Destroy(handle);
  }
  transferCurrentPacket = 0;
  if (const uint64_t handle = std::exchange(transferDataSet, 0)) ZelDataSet_Destroy(handle);
  // The remaining members go in reverse order of declaration: bookmarks and positionText,
  // the worker thread object, stopEvent, callbackHolder then callback, flowEvent, wakeEvent,
  // zoomEvent, outputSizeEvent, locateDoneEvent, outputLock, codecLock, renderBuffer, the
  // reverse group's block references, keyFrameFilter and registryKeyPath.
}

}  // namespace Zel
