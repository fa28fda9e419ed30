// The transfer step: accept, fetch ahead into the other packet, deliver.
#include "transfer/transfer_step.h"

#include "database/deliver_records.h"
#include "database/sample_query.h"
#include "foundation/orlib_exception.h"
#include "frame/zel_media_streamer.h"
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

Orlib::TOrlibDateTime RecordTime(ZelMediaStreamer& streamer, uint64_t packet) {
  Orlib::TOrlibDateTime time;
  uint8_t present = 0;
  Orlib::CheckDBIResult(
      ZelDataPacket_AsDateTime(packet, 0, streamer.timeField.columnNumber, &time.value, &present));
  return time;
}

// The streamer's fields are written back only after AdvanceTimeLapse has returned. If it throws,
// all three keep their old values and still belong together.
void MoveTimeLapseClock(ZelMediaStreamer& streamer, Orlib::TOrlibDateTime recordTime,
                        uint32_t intervalSeconds) {
  TimeLapseClock clock{Orlib::TOrlibDateTime{streamer.transferTime},
                       Orlib::TOrlibDateTime{streamer.transferBaseTime}, streamer.transferSteps};
  AdvanceTimeLapse(clock, recordTime, intervalSeconds);
  streamer.transferTime = clock.time.value;
  streamer.transferBaseTime = clock.baseTime.value;
  streamer.transferSteps = clock.steps;
}

uint64_t OtherPacket(const ZelMediaStreamer& streamer, uint64_t packet) noexcept {
  return packet == streamer.transferPackets[0] ? streamer.transferPackets[1]
                                               : streamer.transferPackets[0];
}

}  // namespace

// The fetch is only issued here; the wait for its batch happens at the accept in TransferStep. No
// key frame condition is needed for time-lapse, because OpenTransfer has already limited
// transferRequest to one record.
void FetchFirstBatch(ZelMediaStreamer& streamer, uint64_t packet) {
  HANDLE ready = nullptr;
  Orlib::CheckDBIResult(ZelDataPacket_FetchA(packet, streamer.transferDataSet, &ready, nullptr,
                                             kZelFetchFirst, &streamer.transferRequest, 0,
                                             nullptr));
}

void FetchNextBatch(ZelMediaStreamer& streamer, uint64_t packet, uint32_t intervalSeconds) {
  HANDLE ready = nullptr;
  const std::vector<uint8_t>& bookmark = streamer.transferBookmark;
  const auto bookmarkLength = static_cast<uint32_t>(bookmark.size());
  if (intervalSeconds == 0) {
    Orlib::CheckDBIResult(ZelDataPacket_FetchA(packet, streamer.transferDataSet, &ready, nullptr,
                                               kZelFetchOnward, &streamer.transferRequest,
                                               bookmarkLength, BookmarkBytes(bookmark)));
    return;
  }
  // The condition is built from transferTime, so the clock must have been moved past the batch
  // just taken before this runs.
  const std::u16string condition =
      TransferKeyFrameCondition(Orlib::TOrlibDateTime{streamer.transferTime});
  // The interval comes with each call, so even a transfer begun as a plain one with chunk 10 takes
  // a single key frame here.
  const FetchRequest oneKeyFrame = MakeFetchRequest(1, 0);
  Orlib::CheckDBIResult(ZelDataPacket_FetchW(packet, streamer.transferDataSet, &ready,
                                             condition.c_str(), kZelFetchOnward, &oneKeyFrame,
                                             bookmarkLength, BookmarkBytes(bookmark)));
}

TransferStepResult TransferStep(ZelMediaStreamer& streamer, uint32_t intervalSeconds) {
  if (streamer.transferCurrentPacket == 0) {
    // The last batch came back empty without being the end: ask again for what it should
    // have brought, from the position kept since.
    const uint64_t packet = streamer.transferPackets[0];
    // Without a bookmark no batch has been taken yet, so the retry starts at the first row again.
    if (streamer.transferBookmark.empty()) {
      FetchFirstBatch(streamer, packet);
    } else {
      FetchNextBatch(streamer, packet, intervalSeconds);
    }
    // Set only once the fetch was issued: if that throws, the field stays 0 and the next step
    // tries the fetch again.
    streamer.transferCurrentPacket = packet;
  }

  const uint64_t current = streamer.transferCurrentPacket;
  ZelAcceptResult result{};
  uint32_t nothingTaken = 0;
  Orlib::CheckDBIResult(
      ZelDataPacket_AcceptEx(current, &result, &nothingTaken, kAcceptReserved, INFINITE));
  if (nothingTaken != 0) return TransferStepResult::kFinished;

  const uint64_t other = OtherPacket(streamer, current);
  if (result.count == 0) {
    if (result.status == kZelAcceptEndOfData) {
      // The other packet has no fetch outstanding at this point, so a further call accepts on it,
      // takes nothing and reports the end again.
      streamer.transferCurrentPacket = other;
      return TransferStepResult::kFinished;
    }
    // Nothing is outstanding now; accepting again would only report an end that is not there.
    streamer.transferCurrentPacket = 0;
    return TransferStepResult::kNothingYet;
  }

  // The order matters from here on. The bookmark and the moved clock determine what the next fetch
  // asks for, so both come first. The fetch goes into the other packet because the current one
  // still holds the records to deliver, and issuing it before delivery lets the next batch be
  // prepared while the client handles this one.
  TakeBookmark(current, kZelBatchBookmark, streamer.transferBookmark);
  if (intervalSeconds != 0) {
    MoveTimeLapseClock(streamer, RecordTime(streamer, current), intervalSeconds);
  }
  FetchNextBatch(streamer, other, intervalSeconds);
  DeliverRecords(streamer, current, result);
  // The packets take turns: after a batch from transferPackets[0] the next step accepts on
  // transferPackets[1], and the one after that on transferPackets[0] again.
  streamer.transferCurrentPacket = other;
  return result.status == kZelAcceptEndOfData ? TransferStepResult::kFinished
                                              : TransferStepResult::kDelivered;
}

}  // namespace Zel
