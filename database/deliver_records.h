// Handing an accepted batch of recorded samples to the frame pipeline, in a delivery context
// that its caller owns.
#pragma once

#include <cstdint>
#include <vector>

#include "database/playback_state.h"
#include "database/sample_query.h"
#include "foundation/Utils/ComPointerUtils.h"
#include "frame/zel_media_streamer_api.h"
#include "outside/zel_dbi.h"
#include "pipeline/frame_pipeline.h"

namespace Zel {

// DeliveryInfo.flags set for recorded pictures.
inline constexpr uint32_t kFlagReverseGroup = 1;         // a picture of a reverse group
inline constexpr uint32_t kFlagReverseGroupEnd = 3;      // the last picture of a reverse group
inline constexpr uint32_t kFlagEndOfData = 0x40;         // the batch reached the end of the data
inline constexpr uint32_t kFlagTransferChunkEnd = 0x80;  // the transfer's chunk is complete

// The transfer's counters: records delivered in the running call and the call's chunk.
struct TransferCounters {
  uint64_t& transferDelivered;
  uint64_t transferChunk;
  int64_t& keySampleId;  // the transfer's last key frame
};

// What DeliverRecords reads and may change, owned by its caller. The playback passes its own
// state (reverse group, restart bookmark, thinning, jump limit, last ids); the transfer its
// counters. A batch is handed on in the mode it was fetched for, never by the play mode in
// force when it is handed on.
struct DeliveryContext {
  FramePipeline& pipeline;
  const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver;  // gets the pictures (may be null)
  const SampleFields& fields;  // the columns of the batch's data set
  int32_t mode;                // the play mode the batch was fetched for
  // Database playback: its state; null for the transfer.
  DatabasePlaybackState* playback = nullptr;
  double playSpeed = 0.0;       // fast-forward thinning
  uint32_t frameInterval = 40;  // fast-forward thinning
  // The batch is a piece of a back-link range (a key frame and the pictures after it, in
  // recording order); `rangeComplete`: it is the range's last piece.
  bool inDecodeOrder = false;
  bool rangeComplete = true;
  // The batch answers a one-shot request: its pictures are decoded only for the picture shown,
  // so the way to it may be decoded on frame threads.
  bool oneShot = false;
  // The transfer: its counters; every record is handed on at once, with the flags 0x80 and
  // 0x40; no reverse group, thinning, jump limit or playback position is touched.
  const TransferCounters* transfer = nullptr;
};

// Hands on up to result.count records of `packet` on the calling thread (the worker in
// playback, the client's thread in the transfer). For each readable record it notes the
// sample's identity and, in playback, its bookmark (restartBookmark); then by the context's
// mode: gathers it into the reverse group (modes 3 and 5) and hands the group on in decode
// order when its key frame arrives (a back-link range: when the range is complete, and only
// when it starts with a key frame; otherwise the group is skipped with a trace); drops it when
// fast forward (mode 4) thins it by time; or hands it on at once. Pictures before the jump
// limit are decoded on the transcoding way, not shown; a reverse group, and a one-shot's way to
// its picture, go to the pipeline as runs that it may decode on frame threads. A record whose
// SampleData is missing or
// fails the sample checks is skipped ("#EP"). A failed SampleId read or bookmark throws
// DBIException: pictures handed on stay handed on, the record in hand is given back.
void DeliverRecords(const DeliveryContext& context, uint64_t packet, const ZelAcceptResult& result);

// Fast-forward thinning: true when a picture `timeStamp` is due after the one handed on at
// `lastTime`, that is (timeStamp - lastTime + 20) / playSpeed > frameInterval. A speed that
// is not a positive finite number never thins.
bool DueInFastForward(uint64_t timeStamp, uint64_t lastTime, double playSpeed,
                      uint64_t frameInterval) noexcept;

}  // namespace Zel
