// One step of a recording transfer: take the batch that was fetched, ask for the next one,
// hand the batch to the client.
#pragma once

#include <cstdint>

#include "transfer/transfer.h"

namespace Zel {

// What a step found.
enum class TransferStepResult {
  kDelivered,   // a batch was handed on and the next one is being fetched
  kNothingYet,  // an empty batch that is not the end: no fetch is outstanding now, the next
                // step asks again from the same position
  kFinished,    // the end of the data was reached, or nothing could be taken
};

// The fetches of a transfer, into `packet` of the open transfer.
// The first batch: the sample query from its first row, with transferRequest.
void FetchFirstBatch(TransferState& state, uint64_t packet);
// The batch after transferBookmark: with transferRequest (intervalSeconds 0), or the next key
// frame at or after transferTime, one record (time-lapse).
void FetchNextBatch(TransferState& state, uint64_t packet, uint32_t intervalSeconds);

// Takes the outstanding fetch of transferCurrentPacket (waiting for it; the library answers
// every fetch in bounded time), fetches the next batch into the other packet and hands the
// batch to DeliverRecords in the transfer's own delivery context, which counts
// transferDelivered and flags the pictures; `playMode` labels them. After an empty batch that
// is not the end, transferCurrentPacket is none and transferBookmark keeps the position: the
// next step issues that fetch again first. With intervalSeconds not 0 each step moves the
// time-lapse clock by the Time of the batch's key frame. Runs on the client's thread; throws
// what the store, the date range or DeliverRecords throw.
TransferStepResult TransferStep(const TransferParts& parts,
                                const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver,
                                int32_t playMode, uint32_t intervalSeconds);

}  // namespace Zel
