// The transfer step: accept, fetch ahead into the other packet, deliver.
#include "transfer/transfer_step.h"

#include "database/deliver_records.h"
#include "database/sample_query.h"
#include "foundation/orlib_exception.h"
#include "outside/zel_dbi.h"
#include "transfer/time_lapse.h"

namespace Zel {
namespace {

// The reserved argument of ZelDataPacket_AcceptEx.
constexpr uint32_t kAcceptReserved = 0xFFFFFFFF;

// An empty vector's data() may be non-null, so a missing bookmark is turned into an explicit null
// to go with its length of 0.
const void* BookmarkBytes(const std::vector<uint8_t>& bookmark) noexcept {
  return bookmark.empty() ? nullptr : bookmark.data();
}

Orlib::TOrlibDateTime RecordTime(const TransferState& transfer, uint64_t packet) {
  Orlib::TOrlibDateTime time;
  uint8_t present = 0;
  Orlib::CheckDBIResult(ZelDataPacket_AsDateTime(packet, 0, transfer.fields.timeField.columnNumber,
                                                 &time.value, &present));
  return time;
}

void MoveTimeLapseClock(TransferState& transfer, Orlib::TOrlibDateTime recordTime,
                        uint32_t intervalSeconds) {
  TimeLapseClock clock{Orlib::TOrlibDateTime{transfer.transferTime},
                       Orlib::TOrlibDateTime{transfer.transferBaseTime}, transfer.transferSteps};
  AdvanceTimeLapse(clock, recordTime, intervalSeconds);
  transfer.transferTime = clock.time.value;
  transfer.transferBaseTime = clock.baseTime.value;
  transfer.transferSteps = clock.steps;
}

uint64_t OtherPacket(const TransferState& transfer, uint64_t packet) noexcept {
  return packet == transfer.transferPackets[0] ? transfer.transferPackets[1]
                                               : transfer.transferPackets[0];
}

}  // namespace

void FetchFirstBatch(TransferState& transfer, uint64_t packet) {
  HANDLE ready = nullptr;
  Orlib::CheckDBIResult(ZelDataPacket_FetchA(packet, transfer.transferDataSet, &ready, nullptr,
                                             kZelFetchFirst, &transfer.transferRequest, 0,
                                             nullptr));
}

void FetchNextBatch(TransferState& transfer, uint64_t packet, uint32_t intervalSeconds) {
  HANDLE ready = nullptr;
  const std::vector<uint8_t>& bookmark = transfer.transferBookmark;
  const auto bookmarkLength = static_cast<uint32_t>(bookmark.size());
  if (intervalSeconds == 0) {
    Orlib::CheckDBIResult(ZelDataPacket_FetchA(packet, transfer.transferDataSet, &ready, nullptr,
                                               kZelFetchOnward, &transfer.transferRequest,
                                               bookmarkLength, BookmarkBytes(bookmark)));
    return;
  }
  const std::u16string condition =
      TransferKeyFrameCondition(Orlib::TOrlibDateTime{transfer.transferTime});
  const FetchRequest oneKeyFrame = MakeFetchRequest(1, 0);
  Orlib::CheckDBIResult(ZelDataPacket_FetchW(packet, transfer.transferDataSet, &ready,
                                             condition.c_str(), kZelFetchOnward, &oneKeyFrame,
                                             bookmarkLength, BookmarkBytes(bookmark)));
}

TransferStepResult TransferStep(const TransferParts& parts,
                                const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver,
                                int32_t playMode, uint32_t intervalSeconds) {
  TransferState& transfer = parts.state;
  if (transfer.transferCurrentPacket == 0) {
    // The last batch came back empty without being the end: ask again for what it should
    // have brought, from the position kept since.
    const uint64_t packet = transfer.transferPackets[0];
    if (transfer.transferBookmark.empty()) {
      FetchFirstBatch(transfer, packet);
    } else {
      FetchNextBatch(transfer, packet, intervalSeconds);
    }
    transfer.transferCurrentPacket = packet;
  }

  const uint64_t current = transfer.transferCurrentPacket;
  ZelAcceptResult result{};
  uint32_t nothingTaken = 0;
  Orlib::CheckDBIResult(
      ZelDataPacket_AcceptEx(current, &result, &nothingTaken, kAcceptReserved, INFINITE));
  if (nothingTaken != 0) return TransferStepResult::kFinished;

  const uint64_t other = OtherPacket(transfer, current);
  if (result.count == 0) {
    if (result.status == kZelAcceptEndOfData) {
      transfer.transferCurrentPacket = other;
      return TransferStepResult::kFinished;
    }
    // Nothing is outstanding now; accepting again would only report an end that is not there.
    transfer.transferCurrentPacket = 0;
    return TransferStepResult::kNothingYet;
  }

  TakeBookmark(current, kZelBatchBookmark, transfer.transferBookmark);
  if (intervalSeconds != 0) {
    MoveTimeLapseClock(transfer, RecordTime(transfer, current), intervalSeconds);
  }
  FetchNextBatch(transfer, other, intervalSeconds);
  // The transfer's own context: it never touches the playback's position, reverse group or
  // thinning.
  const TransferCounters counters{transfer.transferDelivered, transfer.transferChunk,
                                  transfer.keySampleId};
  DeliveryContext context{parts.pipeline, receiver, transfer.fields, playMode};
  context.transfer = &counters;
  DeliverRecords(context, current, result);
  transfer.transferCurrentPacket = other;
  return result.status == kZelAcceptEndOfData ? TransferStepResult::kFinished
                                              : TransferStepResult::kDelivered;
}

}  // namespace Zel
