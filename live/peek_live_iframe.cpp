// The live key-frame peek: one current live key frame for a callback given with the call.
#include <exception>

#include "foundation/orlib_exception.h"
#include "live/live.h"
#include "live/live_stream_owner.h"
#include "platform/debug_output.h"
#include "platform/sync.h"

namespace Zel {
namespace {

bool DataArrives(HANDLE dataEvent, uint32_t timeoutMs) noexcept {
  return WaitForSingleObject(dataEvent, timeoutMs) == WAIT_OBJECT_0;
}

// The peek on a created stream. `result` is set as the steps get through, so that a failure
// leaves the result of the steps before it: -1 once the first wait ran out, 1 once the
// picture was given back. Failures pass out; the caller destroys the stream.
void PeekOnStream(const LiveParts& parts, uint64_t stream, bool forced,
                  IZelMediaStreamerCallbackEx* receiver, uint32_t timeoutMs, int32_t& result) {
  const LiveOpenRequest request = ChannelPicturesRequest(parts.channelId);
  const StreamParameters parameters = OpenParameters(parts.pipeline.FrameInterval(), false);
  HANDLE dataEvent = nullptr;
  Orlib::CheckDBIResult(
      ZelLiveStream_Open(stream, &request, nullptr, &dataEvent, &kLiveOpenMode, &parameters));
  Orlib::CheckDBIResult(ZelLiveStream_PeekPicture(stream));

  LiveDataRecord record{};
  uint8_t gotData = 0;
  if (!DataArrives(dataEvent, timeoutMs)) {
    result = -1;
  } else {
    PrepareLiveFetch(record);
    Orlib::CheckDBIResult(ZelLiveStream_GetData(stream, &gotData, &record));
    if (gotData == 0 && DataArrives(dataEvent, timeoutMs)) {
      // The second fetch keeps the request word as the first one left it.
      record.structSize = sizeof(LiveDataRecord);
      Orlib::CheckDBIResult(ZelLiveStream_GetData(stream, &gotData, &record));
    }
  }
  if (gotData != 0) {
    if (CarriesPicture(record) && record.frame.picture->differentialType == 0) {
      parts.pipeline.DeliverPeekedKeyFrame(record.frame, parts.control.Mode(), forced,
                                           Orlib::ComPtr<IZelMediaStreamerCallbackEx>(receiver));
    }
    Orlib::CheckDBIResult(ZelLiveStream_DoneData(stream, &record, 1, 0, 0));
    result = 1;
  }
  Orlib::CheckDBIResult(ZelLiveStream_Close(stream, 1));
}

void ReportPeekFailure(const char* message) noexcept {
  OutputDebugStringW(u"ZelMediaStreamer::PeekLiveIFrame exception\n");
  OutputDebugStringA(message);
}

}  // namespace

// Runs on the caller's thread with a live stream of its own, opened, peeked, closed and
// destroyed within the call. 1: a picture was fetched (and delivered when it was a key
// frame); 0: nothing could be fetched, or a failure before the picture was given back; -1:
// no picture came within the first wait. A null callback is refused with 0, nothing opened.
int32_t PeekLiveIFrame(const LiveParts& parts, const uint8_t* force,
                       IZelMediaStreamerCallbackEx* receiver, uint32_t timeoutMs) noexcept {
  if (receiver == nullptr) return 0;
  const bool forced = force != nullptr && *force != 0;
  int32_t result = 0;
  try {
    LiveStreamOwner stream = LiveStreamOwner::Create(parts.server);
    PeekOnStream(parts, stream.get(), forced, receiver, timeoutMs, result);
  } catch (const std::exception& failure) {
    ReportPeekFailure(failure.what());
  } catch (...) {
    ReportPeekFailure("Unknown exception");
  }
  return result;
}

}  // namespace Zel
