// The exported factory: makes a streamer for a recording-server connection and a channel.
#include <exception>
#include <string>

#include "foundation/Utils/ComPointerUtils.h"
#include "frame/zel_media_streamer.h"
#include "frame/zel_media_streamer_api.h"
#include "platform/debug_output.h"
#include "platform/export.h"

namespace {

using StreamerObject = Orlib::ComWrapper<Zel::ZelMediaStreamer, Zel::IZelMediaStreamer>;

void ReportCreationFailure(const char* message) noexcept {
  try {
    std::string text = "CreateZelMediaStreamerObject failed: ";
    text += message;
    text += '\n';
    OutputDebugStringA(text.c_str());
  } catch (...) {
    OutputDebugStringA("CreateZelMediaStreamerObject failed\n");
  }
}

}  // namespace

extern "C" ZEL_EXPORT int32_t CreateZelMediaStreamerObject(Zel::IZelMediaStreamer** destination,
                                                           uint64_t server, int64_t channelId) {
  // The caller cannot catch our exceptions: a construction failure becomes E_FAIL.
  Orlib::ComPtr<Zel::IZelMediaStreamer> streamer;
  try {
    // Zero-filled storage, the streamer built in it, the marshaler aggregated, the factory's
    // reference taken.
    streamer = Orlib::CreateZeroFilled<StreamerObject>(server, channelId);
  } catch (const std::exception& failure) {
    ReportCreationFailure(failure.what());
  } catch (...) {
    ReportCreationFailure("unknown exception");
  }
  if (!streamer) {
    if (destination != nullptr) *destination = nullptr;
    return E_FAIL;
  }
  // A null destination reports "destination != nullptr"; the factory's reference then goes
  // with `streamer` and the object is destroyed again.
  return streamer.CopyTo(destination);
}
