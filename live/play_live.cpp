// Live playback of the streamer's channel, run by the worker in live mode.
#include <exception>
#include <optional>

#include "foundation/orlib_exception.h"
#include "frame/mutex_lock.h"
#include "frame/zel_media_streamer.h"
#include "live/live_stream_owner.h"
#include "platform/debug_output.h"
#include "platform/sync.h"

namespace Zel {
namespace {

// Why a live run ended.
enum class LiveEnd { ModeChanged, Stopped, ConnectionChanged, Failed };

// One live run on a created stream: open, start, and the loop that hands every picture from
// the first key frame on to the pipeline. Worker thread only; failures pass out to PlayLive.
class LiveRun {
 public:
  LiveRun(ZelMediaStreamer& streamer, uint64_t stream, HANDLE connectionEvent) noexcept
      : streamer_(streamer), stream_(stream), connectionEvent_(connectionEvent) {}

  LiveEnd Play();

 private:
  void SendQueuedParameters();
  void SendFrameInterval();
  std::optional<LiveEnd> EndWithoutWaiting() const noexcept;
  void FetchAndDeliver();

  ZelMediaStreamer& streamer_;
  const uint64_t stream_;
  const HANDLE connectionEvent_;
  StreamParameters sent_{};  // what the stream holds, as this run last gave it
  bool waitingForKeyFrame_ = true;
  LiveDataRecord record_{};
};

LiveEnd LiveRun::Play() {
  sent_ = OpenParameters(streamer_.frameInterval.load(), true);
  const LiveOpenRequest request = ChannelPicturesRequest(streamer_.channelId);
  HANDLE dataEvent = nullptr;
  Orlib::CheckDBIResult(
      ZelLiveStream_Open(stream_, &request, nullptr, &dataEvent, &kLiveOpenMode, &sent_));
  Orlib::CheckDBIResult(ZelLiveStream_Start(stream_));

  // The data event comes first, so that queued pictures are served before anything else; the
  // test without waiting at the top of each pass keeps a stop, a connection change or a mode
  // change from waiting behind a stream that never runs dry.
  const HANDLE waits[] = {dataEvent, streamer_.wakeEvent.get(), connectionEvent_,
                          streamer_.stopEvent.get()};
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
        if (streamer_.playMode.load() != PlayMode::Live) return LiveEnd::ModeChanged;
        break;
      case WAIT_OBJECT_0 + 2:
        return LiveEnd::ConnectionChanged;
      case WAIT_OBJECT_0 + 3:
        return LiveEnd::Stopped;
      default:
        return LiveEnd::Failed;
    }
  }
}

void LiveRun::SendQueuedParameters() {
  if (!streamer_.streamParamPending.load()) return;
  MutexLock lock(streamer_.streamParamMutex.get());
  if (!lock.owned()) Orlib::ThrowLastError("ZelMediaStreamer::PlayLive streamParamMutex");
  Orlib::CheckDBIResult(ZelLiveStream_ModifyStreamParameter(stream_, &streamer_.streamParams));
  // Cleared only after the stream took the change: a failed send stays pending.
  streamer_.streamParamPending.exchange(false);
  const uint32_t interval = sent_.frameInterval;
  sent_ = streamer_.streamParams;
  if (sent_.frameInterval == 0) sent_.frameInterval = interval;
}

void LiveRun::SendFrameInterval() {
  // A new frame interval reaches the recorder like a parameter change, the client's values
  // kept as they were last given.
  const uint32_t interval = streamer_.frameInterval.load();
  if (interval == sent_.frameInterval) return;
  StreamParameters change = sent_;
  change.frameInterval = interval;
  Orlib::CheckDBIResult(ZelLiveStream_ModifyStreamParameter(stream_, &change));
  sent_.frameInterval = interval;
}

std::optional<LiveEnd> LiveRun::EndWithoutWaiting() const noexcept {
  // A wake is taken here as the wait below would take it, so that none is left over for the
  // routine the worker runs after a mode change.
  const HANDLE events[] = {streamer_.stopEvent.get(), connectionEvent_, streamer_.wakeEvent.get()};
  switch (WaitForMultipleObjects(3, events, FALSE, 0)) {
    case WAIT_TIMEOUT:
      return std::nullopt;
    case WAIT_OBJECT_0:
      return LiveEnd::Stopped;
    case WAIT_OBJECT_0 + 1:
      return LiveEnd::ConnectionChanged;
    case WAIT_OBJECT_0 + 2:
      if (streamer_.playMode.load() != PlayMode::Live) return LiveEnd::ModeChanged;
      return std::nullopt;
    default:
      return LiveEnd::Failed;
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
      Orlib::ComPtr<IZelMediaStreamerCallbackEx> holder = streamer_.CopyCallbackHolder();
      if (holder) streamer_.DeliverFrame(record_.frame, 0, std::move(holder));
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
// the stream exists every way out tears it down. stopEvent is signalled when the run ends for
// a stop, a connection change or a failure, so that the worker ends; after a mode change it
// is left alone, so that the worker goes on to play the requested mode.
void ZelMediaStreamer::PlayLive() {
  if (!CopyCallback()) return;
  if (server == 0) return;
  uint8_t connected = 0;
  HANDLE connectionEvent = nullptr;
  Orlib::CheckDBIResult(ZelServer_Connected(server, &connected, &connectionEvent));
  if (connected == 0) return;

  LiveStreamOwner stream = LiveStreamOwner::Create(server);
  // The stream opens with fresh parameters: a change queued before now is dropped.
  streamParamPending.exchange(false);
  LiveEnd end = LiveEnd::Failed;
  try {
    end = LiveRun(*this, stream.get(), connectionEvent).Play();
  } catch (...) {
    OutputDebugStringW(u"ZelMediaStreamer::PlayLive exception\n");
  }
  TearDown(server, stream);
  if (end != LiveEnd::ModeChanged) SetEvent(stopEvent.get());
}

}  // namespace Zel
