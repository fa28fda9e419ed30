// Live playback and the live key-frame peek: the live state of a streamer and the operations
// the worker and the peek slot run.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/play_control.h"
#include "frame/zel_media_streamer_api.h"
#include "outside/zel_dbi.h"
#include "pipeline/frame_pipeline.h"
#include "platform/sync.h"

namespace Zel {

// The queued live stream parameter change, owned by the streamer. SetStreamParameter writes
// it from a client thread; the live playback sends it from the worker.
struct LiveState {
  // Queues a change: streamParams filled, streamParamPending set by atomic exchange.
  void SetStreamParameter(uint32_t value1, uint32_t value2) noexcept;

  Platform::UniqueHandle streamParamMutex{CreateMutexW(nullptr, FALSE, nullptr)};
  std::atomic<bool> streamParamPending{false};             // a change waits
  StreamParameters streamParams{24, 0, 0, 0, 0, 0, 0, 0};  // guarded by streamParamMutex
};

// What the live playback and the peek work with, all owned by the streamer. The server
// reference is held by the caller for the length of the call.
struct LiveParts {
  uint64_t server;    // recording-server handle
  int64_t channelId;  // the channel streamed
  FramePipeline& pipeline;
  PlayControl& control;
  LiveState& state;
};

// Why a live run ended.
enum class LiveEnd {
  kNotStarted,         // no client callback, no server or no connection: nothing was opened
  kModeChanged,        // the play mode is no longer Live
  kStopped,            // stopEvent
  kConnectionChanged,  // the store's connection changed state
  kFailed,             // a step failed (reported on the debugger output)
};

// Live playback, on the worker thread while the play mode is Live. Every way out after the
// stream's creation tears it down. A failure of the connection query or of the stream creation
// passes out.
LiveEnd PlayLive(const LiveParts& parts);

// The live key-frame peek, on the caller's thread with a live stream of its own: 1 a picture
// was fetched (and delivered when it was a key frame), 0 nothing could be fetched or a failure
// came first, -1 no picture came within the first wait. Never throws.
int32_t PeekLiveIFrame(const LiveParts& parts, const uint8_t* force,
                       IZelMediaStreamerCallbackEx* receiver, uint32_t timeoutMs) noexcept;

}  // namespace Zel
