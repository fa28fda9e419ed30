// Handing an accepted batch of recorded samples to the frame pipeline.
#pragma once

#include <cstdint>

#include "outside/zel_dbi.h"

namespace Zel {

class ZelMediaStreamer;

// DeliveryInfo.flags set for recorded pictures.
inline constexpr uint32_t kFlagReverseGroup = 1;         // a picture of a reverse group
inline constexpr uint32_t kFlagReverseGroupEnd = 3;      // the last picture of a reverse group
inline constexpr uint32_t kFlagEndOfData = 0x40;         // the batch reached the end of the data
inline constexpr uint32_t kFlagTransferChunkEnd = 0x80;  // the transfer's chunk is complete

// Hands on up to result.count records of `packet` on the calling thread (the worker in
// playback, the client's thread in the transfer). For each readable record it notes the
// sample's identity (deliveryInfo.sampleId and keySampleId, lastDeliveredSampleId,
// transferDelivered) and its bookmark (restartBookmark), then by the play mode read once for
// the batch: gathers it into reverseGroup (modes 3 and 5) and hands the group on in decode
// order when its key frame arrives; drops it when fast forward (mode 4) thins it by time; or
// hands it on at once. A record whose SampleData is missing or fails the sample checks is
// skipped ("#EP") and the rest of the batch is handed on. A failed SampleId read or bookmark
// throws DBIException: pictures handed on stay handed on, the record in hand is given back,
// the reverse group keeps what it gathered. `inDecodeOrder`: the batch is a key frame and the
// pictures that follow it (a back-link range); in modes 3 and 5 it is handed on as one group,
// as it came.
void DeliverRecords(ZelMediaStreamer& streamer, uint64_t packet, const ZelAcceptResult& result,
                    bool inDecodeOrder = false);

// Fast-forward thinning: true when a picture `timeStamp` is due after the one handed on at
// `lastTime`, that is (timeStamp - lastTime + 20) / playSpeed > frameInterval. A speed that
// is not a positive finite number never thins.
bool DueInFastForward(uint64_t timeStamp, uint64_t lastTime, double playSpeed,
                      uint64_t frameInterval) noexcept;

}  // namespace Zel
