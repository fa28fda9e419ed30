// The recording transfer and the recorded key-frame peek: the operations behind their slots.
#pragma once

#include <cstdint>

#include "frame/play_control.h"
#include "frame/zel_media_streamer_api.h"
#include "pipeline/frame_pipeline.h"
#include "transfer/transfer_state.h"

namespace Zel {

// What the transfer works with, all owned by the streamer. The server reference is held by
// the caller for the length of the call.
struct TransferParts {
  uint64_t server;                 // recording-server handle
  int64_t channelId;               // the channel transferred
  int32_t tSQlMinTransferTimeout;  // ms, minimum transfer time-out of every fetch
  FramePipeline& pipeline;
  PlayControl& control;  // the client callback; the play mode that labels the pictures
  TransferState& state;
};

// The slots, on the caller's thread; none lets a failure out. Results as the slots give them.
uint32_t BeginTransfer(const TransferParts& parts, const uint64_t* start, const uint64_t* end,
                       uint32_t intervalSeconds, uint32_t chunk, uint32_t option);
uint8_t TransferNext(const TransferParts& parts, uint32_t intervalSeconds);
void EndTransfer(TransferState& state) noexcept;
void PeekRecordedIFrame(const TransferParts& parts, const uint64_t* time,
                        IZelMediaStreamerCallbackEx* receiver, uint32_t waitLimitMs);

}  // namespace Zel
