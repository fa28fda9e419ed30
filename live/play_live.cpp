// Live playback of the streamer's channel, run by the worker in live mode.
#include <exception>
#include <optional>

#include "foundation/orlib_exception.h"
#include "live/live.h"
#include "live/live_stream_owner.h"
#include "live/mutex_lock.h"
#include "platform/debug_output.h"
#include "platform/sync.h"

namespace Zel {
namespace {

// One live run on a created stream: open, start, and the loop that hands every picture from
// the first key frame on to the pipeline. Worker thread only; failures pass out to PlayLive.
class LiveRun {
 public:
  LiveRun(const LiveParts& parts, uint64_t stream, HANDLE connectionEvent) noexcept
      : parts_(parts), stream_(stream), connectionEvent_(connectionEvent) {}

  LiveEnd Play();

 private:
  void SendQueuedParameters();
  void SendFrameInterval();
  std::optional<LiveEnd> EndWithoutWaiting() const noexcept;
  void FetchAndDeliver();

  const LiveParts& parts_;
  const uint64_t stream_;
  const HANDLE connectionEvent_;
  StreamParameters sent_{};  // what the stream holds, as this run last gave it
  bool waitingForKeyFrame_ = true;
  LiveDataRecord record_{};
};

LiveEnd LiveRun::Play() {
  sent_ = OpenParameters(parts_.pipeline.FrameInterval(), true);
  const LiveOpenRequest request = ChannelPicturesRequest(parts_.channelId);
  HANDLE dataEvent = nullptr;
  Orlib::CheckDBIResult(
      ZelLiveStream_Open(stream_, &request, nullptr, &dataEvent, &kLiveOpenMode, &sent_));
  Orlib::CheckDBIResult(ZelLiveStream_Start(stream_));

  // The data event comes first, so that queued pictures are served before anything else; the
  // test without waiting at the top of each pass keeps a stop, a connection change or a mode
  // change from waiting behind a stream that never runs dry.
  const HANDLE waits[] = {dataEvent, parts_.control.wakeEvent.get(), connectionEvent_,
                          parts_.control.stopEvent.get()};
  for (;;) {
    SendQueuedParameters();
    SendFrameInterval();
    if (const std::optional<LiveEnd> end = EndWithoutWaiting()) return *end;
    switch (WaitForMultipleObjects(4, waits, FALSE, INFINITE)) {
      case WAIT_OBJECT_0:
        FetchAndDeliver();
        break;
      case WAIT_OBJECT_0 + 1:
        // A wake in live mode only makes the loop run once more (parameters, interval).
        if (parts_.control.Mode() != PlayMode::Live) return LiveEnd::kModeChanged;
        break;
      case WAIT_OBJECT_0 + 2:
        return LiveEnd::kConnectionChanged;
      case WAIT_OBJECT_0 + 3:
        return LiveEnd::kStopped;
      default:
        return LiveEnd::kFailed;
    }
  }
}

void LiveRun::SendQueuedParameters() {
  LiveState& state = parts_.state;
  if (!state.streamParamPending.load()) return;
  MutexLock lock(state.streamParamMutex.get());
  if (!lock.owned()) Orlib::ThrowLastError("ZelMediaStreamer::PlayLive streamParamMutex");
  Orlib::CheckDBIResult(ZelLiveStream_ModifyStreamParameter(stream_, &state.streamParams));
  // Cleared only after the stream took the change: a failed send stays pending.
  state.streamParamPending.exchange(false);
  const uint32_t interval = sent_.frameInterval;
  sent_ = state.streamParams;
  if (sent_.frameInterval == 0) sent_.frameInterval = interval;
}

void LiveRun::SendFrameInterval() {
  // A new frame interval reaches the recorder like a parameter change, the client's values
  // kept as they were last given.
  const uint32_t interval = parts_.pipeline.FrameInterval();
  if (interval == sent_.frameInterval) return;
  StreamParameters change = sent_;
  change.frameInterval = interval;
  Orlib::CheckDBIResult(ZelLiveStream_ModifyStreamParameter(stream_, &change));
  sent_.frameInterval = interval;
}

std::optional<LiveEnd> LiveRun::EndWithoutWaiting() const noexcept {
  // A wake is taken here as the wait below would take it, so that none is left over for the
  // routine the worker runs after a mode change.
  const HANDLE events[] = {parts_.control.stopEvent.get(), connectionEvent_,
                           parts_.control.wakeEvent.get()};
  switch (WaitForMultipleObjects(3, events, FALSE, 0)) {
    case WAIT_TIMEOUT:
      return std::nullopt;
    case WAIT_OBJECT_0:
      return LiveEnd::kStopped;
    case WAIT_OBJECT_0 + 1:
      return LiveEnd::kConnectionChanged;
    case WAIT_OBJECT_0 + 2:
      if (parts_.control.Mode() != PlayMode::Live) return LiveEnd::kModeChanged;
      return std::nullopt;
    default:
      return LiveEnd::kFailed;
  }
}

void LiveRun::FetchAndDeliver() {
  PrepareLiveFetch(record_);
  uint8_t gotData = 0;
  Orlib::CheckDBIResult(ZelLiveStream_GetData(stream_, &gotData, &record_));
  if (gotData == 0) return;
  if (CarriesPicture(record_)) {
    if (!waitingForKeyFrame_ || record_.frame.picture->differentialType == 0) {
      waitingForKeyFrame_ = false;
      // The holder the client installed last receives the picture.
      Orlib::ComPtr<IZelMediaStreamerCallbackEx> holder = parts_.control.CopyCallbackHolder();
      PictureOrigin origin;
      origin.playMode = PlayMode::Live;
      if (holder) parts_.pipeline.DeliverFrame(record_.frame, origin, std::move(holder));
    }
  }
  Orlib::CheckDBIResult(ZelLiveStream_DoneData(stream_, &record_, 1, 0, 0));
}

void ReportTeardownFailure(const char* message) noexcept {
  OutputDebugStringW(u"ZelMediaStreamer::PlayLive  liveStream.Stop() exception: ");
  OutputDebugStringA(message);
}

// Stops (while the store is reachable) and closes the stream, then destroys it. A failure
// skips the remaining calls but never the destruction.
void TearDown(uint64_t server, LiveStreamOwner& stream) noexcept {
  try {
    uint8_t connected = 0;
    Orlib::CheckDBIResult(ZelServer_Connected(server, &connected, nullptr));
    if (connected != 0) Orlib::CheckDBIResult(ZelLiveStream_Stop(stream.get()));
    Orlib::CheckDBIResult(ZelLiveStream_Close(stream.get(), 1));
  } catch (const std::exception& failure) {
    ReportTeardownFailure(failure.what());
  } catch (...) {
    ReportTeardownFailure("Unknown exception");
  }
  stream.Destroy();
}

}  // namespace

// Returns at once, creating nothing, without a client callback, a server or a connection; a
// failure of the connection query or of the stream creation passes out to the worker. Once
// the stream exists every way out tears it down. The worker decides what the end means: after
// a mode change it goes on to play the requested mode, after a stop it ends, and after a
// connection change or a failure it ends unless a request came meanwhile.
LiveEnd PlayLive(const LiveParts& parts) {
  if (!parts.control.CopyCallback()) return LiveEnd::kNotStarted;
  if (parts.server == 0) return LiveEnd::kNotStarted;
  uint8_t connected = 0;
  HANDLE connectionEvent = nullptr;
  Orlib::CheckDBIResult(ZelServer_Connected(parts.server, &connected, &connectionEvent));
  if (connected == 0) return LiveEnd::kNotStarted;

  LiveStreamOwner stream = LiveStreamOwner::Create(parts.server);
  // The stream opens with fresh parameters: a change queued before now is dropped.
  parts.state.streamParamPending.exchange(false);
  LiveEnd end = LiveEnd::kFailed;
  try {
    end = LiveRun(parts, stream.get(), connectionEvent).Play();
  } catch (...) {
    OutputDebugStringW(u"ZelMediaStreamer::PlayLive exception\n");
  }
  TearDown(parts.server, stream);
  return end;
}

void LiveState::SetStreamParameter(uint32_t value1, uint32_t value2) noexcept {
  MutexLock lock(streamParamMutex.get());
  streamParams = StreamParameters{24, value1, value2, 0, 1, 1, 0, 0};
  streamParamPending.exchange(true);
}

}  // namespace Zel
