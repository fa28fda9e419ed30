// The recording transfer: recorded pictures of a time range, chunk by chunk or time-lapse.
#include <exception>
#include <optional>
#include <string>

#include "database/sample_query.h"
#include "foundation/orlib_date_time.h"
#include "foundation/trace.h"
#include "frame/zel_media_streamer.h"
#include "transfer/first_sample.h"
#include "transfer/transfer_handles.h"
#include "transfer/transfer_step.h"

namespace Zel {
namespace {

// Pictures of a transfer go to the client's callback; without one nobody would receive them.
bool HasClient(const ZelMediaStreamer& streamer) {
  return static_cast<bool>(streamer.CopyCallback());
}

// Opens the transfer from `start` (before `end` when given) and issues its first fetch. False
// when no sample lies in the range. When the text or the new handles cannot be made, the
// transfer open before, if any, stays as it was.
bool OpenTransfer(ZelMediaStreamer& streamer, Orlib::TOrlibDateTime start,
                  const Orlib::TOrlibDateTime* end, uint32_t intervalSeconds, uint32_t chunk,
                  uint32_t option) {
  // Everything that can fail before the store is asked happens before the old transfer is
  // replaced.
  const std::u16string idQuery = TransferIdQuery(streamer.channelId, start, end);
  TransferHandles handles;
  handles.Make(streamer.server);
  handles.Install(streamer);

  // A time-lapse transfer takes one key frame per fetch; chunk 0 lets the library choose the
  // batch size of a plain one.
  streamer.transferRequest =
      MakeFetchRequest(intervalSeconds != 0 ? 1 : chunk,
                       static_cast<uint32_t>(streamer.tSQlMinTransferTimeout), option);
  streamer.transferChunk = chunk != 0 ? chunk : 1;
  streamer.transferTime = start.value;
  streamer.transferBaseTime = start.value;
  streamer.transferSteps = 0;
  streamer.transferBookmark.clear();
  const uint64_t first = streamer.transferPackets[0];
  // Until the first fetch is issued, TransferNext accepts on the packet that has never been
  // asked for anything and finds the end at once, whatever failed before.
  streamer.transferCurrentPacket = streamer.transferPackets[1];

  const std::optional<int64_t> firstSampleId = FindFirstSampleId(first, idQuery, INFINITE);
  if (!firstSampleId) return false;
  OpenTransferSamples(streamer, streamer.transferDataSet, *firstSampleId, end);
  FetchFirstBatch(streamer, first);
  streamer.transferCurrentPacket = first;
  // A transfer is a stream of its own: on the transcoding way its first picture is due at once
  // and encoded as a key frame, whatever the encoder encoded before.
  streamer.RestartEncoding(true);
  return true;
}

}  // namespace

uint32_t ZelMediaStreamer::BeginTransfer(const uint64_t* start, const uint64_t* end,
                                         uint32_t intervalSeconds, uint32_t chunk,
                                         uint32_t option) {
  if (start == nullptr) return 0;
  try {
    if (!HasClient(*this)) return 0;
    const Orlib::TOrlibDateTime until{end != nullptr ? *end : 0};
    if (!OpenTransfer(*this, Orlib::TOrlibDateTime{*start}, end != nullptr ? &until : nullptr,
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
  return TransferNext(intervalSeconds);
}

uint8_t ZelMediaStreamer::TransferNext(uint32_t intervalSeconds) {
  try {
    // No transfer open (none begun, or ended), or nobody to receive the pictures.
    if (transferDataSet == 0 || !HasClient(*this)) return 0;
    transferDelivered = 0;
    while (transferDelivered < transferChunk) {
      switch (TransferStep(*this, intervalSeconds)) {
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

void ZelMediaStreamer::EndTransfer() {
  GiveBackTransferHandles(*this);
  transferCurrentPacket = 0;
  transferBookmark.clear();
}

}  // namespace Zel
