// The recording transfer: recorded pictures of a time range, chunk by chunk or time-lapse.
#include "transfer/transfer.h"

#include <exception>
#include <optional>
#include <string>

#include "database/sample_query.h"
#include "foundation/orlib_date_time.h"
#include "foundation/trace.h"
#include "transfer/first_sample.h"
#include "transfer/transfer_handles.h"
#include "transfer/transfer_step.h"

namespace Zel {
namespace {

// Opens the transfer from `start` (before `end` when given) and issues its first fetch. False
// when no sample lies in the range. When the text or the new handles cannot be made, the
// transfer open before, if any, stays as it was.
bool OpenTransfer(const TransferParts& parts, Orlib::TOrlibDateTime start,
                  const Orlib::TOrlibDateTime* end, uint32_t intervalSeconds, uint32_t chunk,
                  uint32_t option) {
  TransferState& transfer = parts.state;
  // Everything that can fail before the store is asked happens before the old transfer is
  // replaced.
  const std::u16string idQuery = TransferIdQuery(parts.channelId, start, end);
  TransferHandles handles;
  handles.Make(parts.server);
  handles.Install(transfer);

  // A time-lapse transfer takes one key frame per fetch; chunk 0 lets the library choose the
  // batch size of a plain one.
  transfer.transferRequest =
      MakeFetchRequest(intervalSeconds != 0 ? 1 : chunk,
                       static_cast<uint32_t>(parts.tSQlMinTransferTimeout), option);
  transfer.transferChunk = chunk != 0 ? chunk : 1;
  transfer.transferTime = start.value;
  transfer.transferBaseTime = start.value;
  transfer.transferSteps = 0;
  transfer.transferBookmark.clear();
  const uint64_t first = transfer.transferPackets[0];
  // Until the first fetch is issued, TransferNext accepts on the packet that has never been
  // asked for anything and finds the end at once, whatever failed before.
  transfer.transferCurrentPacket = transfer.transferPackets[1];

  const std::optional<int64_t> firstSampleId = FindFirstSampleId(first, idQuery, INFINITE);
  if (!firstSampleId) return false;
  OpenTransferSamples(parts.channelId, transfer.fields, transfer.transferDataSet, *firstSampleId,
                      end);
  FetchFirstBatch(transfer, first);
  transfer.transferCurrentPacket = first;
  // A transfer is a stream of its own: on the transcoding way its first picture is due at once
  // and encoded as a key frame, whatever the encoder encoded before.
  parts.pipeline.RestartEncoding(true);
  return true;
}

}  // namespace

uint32_t BeginTransfer(const TransferParts& parts, const uint64_t* start, const uint64_t* end,
                       uint32_t intervalSeconds, uint32_t chunk, uint32_t option) {
  if (start == nullptr) return 0;
  try {
    // Pictures of a transfer go to the client's callback; without one nobody would receive
    // them.
    if (!parts.control.CopyCallback()) return 0;
    const Orlib::TOrlibDateTime until{end != nullptr ? *end : 0};
    if (!OpenTransfer(parts, Orlib::TOrlibDateTime{*start}, end != nullptr ? &until : nullptr,
                      intervalSeconds, chunk, option)) {
      return 0;
    }
  } catch (const std::exception& failure) {
    Orlib::Trace("Exception %s\r\n", failure.what());
    return 0;
  } catch (...) {
    Orlib::Trace("Exception %s\r\n", "unknown exception");
    return 0;
  }
  return TransferNext(parts, intervalSeconds);
}

uint8_t TransferNext(const TransferParts& parts, uint32_t intervalSeconds) {
  TransferState& transfer = parts.state;
  try {
    // No transfer open (none begun, or ended), or nobody to receive the pictures.
    if (transfer.transferDataSet == 0 || !parts.control.CopyCallback()) return 0;
    const Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver = parts.control.CopyCallbackHolder();
    // The label of this call's pictures: the play mode in force when it began.
    const int32_t playMode = parts.control.Mode();
    transfer.transferDelivered = 0;
    while (transfer.transferDelivered < transfer.transferChunk) {
      switch (TransferStep(parts, receiver, playMode, intervalSeconds)) {
        case TransferStepResult::kDelivered:
          break;
        case TransferStepResult::kNothingYet:
          // The position is kept; the next call asks again instead of waiting here.
          return 1;
        case TransferStepResult::kFinished:
          return 0;
      }
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

void EndTransfer(TransferState& transfer) noexcept {
  GiveBackTransferHandles(transfer);
  transfer.transferCurrentPacket = 0;
  transfer.transferBookmark.clear();
}

}  // namespace Zel
