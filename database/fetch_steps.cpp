// The fetches of database playback: FetchNext, FetchPosition, ResolveDifferential and the fast
// modes' TimeStepCondition.
#include "database/fetch_steps.h"

#include <cmath>
#include <utility>

#include "database/sample_query.h"
#include "foundation/orlib_exception.h"
#include "foundation/trace.h"
#include "frame/zel_media_streamer.h"

namespace Zel {
namespace {

// A step this long leaves the date range from any time.
constexpr int64_t kStepBeyondRange = int64_t{1} << 48;

constexpr double kMillisecondsPerSpeedUnit = 40.0;

// Capacity of the trace's locale texts, in bytes with the terminator.
constexpr std::size_t kLocaleTextCapacity = 256;

constexpr char16_t kBadSpeedMessage[] =
    u"TimeStepCondition(): the play speed is not a positive number.";

const void* BookmarkData(const std::vector<uint8_t>& bookmark) {
  return bookmark.empty() ? nullptr : bookmark.data();
}

uint32_t BookmarkLength(const std::vector<uint8_t>& bookmark) {
  return static_cast<uint32_t>(bookmark.size());
}

// The user's short date, a blank and the time, for the trace.
std::string LocaleText(Orlib::TOrlibDateTime time) {
  char text[kLocaleTextCapacity] = {};
  const std::size_t length = Orlib::TOrlibDateTime::SystemTimeToStr(
      text, sizeof(text), time.ToSystemTime(), Orlib::dtsmDateAndTime);
  return std::string(text, length);
}

}  // namespace

HANDLE FetchNext(uint64_t packet, uint64_t dataSet, int32_t kind, const FetchRequest& request,
                 std::u16string condition, const std::vector<uint8_t>& bookmark) {
  Orlib::Trace(kind == kZelFetchOnward ? ">" : "<");
  HANDLE wait = kNoFetch;
  if (!condition.empty()) {
    Orlib::Trace("W(%ws)", condition.c_str());
    Orlib::CheckDBIResult(ZelDataPacket_FetchW(packet, dataSet, &wait, condition.c_str(), kind,
                                               &request, BookmarkLength(bookmark),
                                               BookmarkData(bookmark)));
  } else {
    Orlib::CheckDBIResult(ZelDataPacket_FetchA(packet, dataSet, &wait, nullptr, kind, &request,
                                               BookmarkLength(bookmark), BookmarkData(bookmark)));
  }
  return wait;
}

HANDLE FetchPosition(ZelMediaStreamer& streamer, uint64_t packet, uint64_t dataSet, int32_t mode,
                     const FetchRequest& loopRequest) {
  const FetchRequest request = MakeFetchRequest(1, 0);
  streamer.seekPending = true;
  HANDLE wait = kNoFetch;
  {
    // Held until the text is cleared, so that a SetPlayMode that replaces it meanwhile is
    // neither lost nor half used.
    Platform::CriticalSectionLock lock(streamer.positionLock);
    if (!streamer.positionText.empty()) {
      Orlib::Trace("\r\nW(%ws,%d) ", streamer.positionText.c_str(),
                   static_cast<int>(loopRequest.maxRecords));
      // The text goes to the store's parser as a condition; it is never part of SQL text.
      Orlib::CheckDBIResult(ZelDataPacket_FetchW(packet, dataSet, &wait,
                                                 streamer.positionText.c_str(), kZelFetchLast,
                                                 &request, 0, nullptr));
      streamer.positionText.clear();
      streamer.restartBookmark.clear();
      return wait;
    }
  }
  const bool first = mode == PlayMode::BeginOfData;
  Orlib::Trace(first ? "W(BOD) " : "W(EOD) ");
  Orlib::CheckDBIResult(
      ZelDataPacket_FetchW(packet, dataSet, &wait, streamer.keyFrameFilter.c_str(),
                           first ? kZelFetchFirst : kZelFetchLast, &request, 0, nullptr));
  return wait;
}

HANDLE ResolveDifferential(ZelMediaStreamer& streamer, uint64_t packet, uint64_t dataSet) {
  uint32_t differentialType = 0;
  int64_t sampleId = 0;
  int64_t backlink = 0;
  uint8_t hasType = 0;
  uint8_t hasId = 0;
  uint8_t hasBacklink = 0;
  Orlib::CheckDBIResult(ZelDataPacket_AsDWord(
      packet, 0, streamer.differentialTypeField.columnNumber, &differentialType, &hasType));
  Orlib::CheckDBIResult(
      ZelDataPacket_AsInt64(packet, 0, streamer.sampleIdField.columnNumber, &sampleId, &hasId));
  Orlib::CheckDBIResult(ZelDataPacket_AsInt64(packet, 0, streamer.backlinkField.columnNumber,
                                              &backlink, &hasBacklink));
  if (differentialType == 0) return kNoFetch;
  // Without all three values, or with a back link that does not lead back, there is no range
  // to fetch: the batch is handed on as it is.
  if (hasType == 0 || hasId == 0 || hasBacklink == 0 || backlink > sampleId) return kNoFetch;

  Orlib::Trace("R");
  // The pictures from the key frame up to this one are decoded, not shown.
  streamer.SetDeliverFrom(sampleId);
  const std::u16string condition = BackLinkRangeCondition(backlink, sampleId);
  Orlib::Trace("W(%ws)", condition.c_str());
  const FetchRequest request = MakeFetchRequest(400, 0);
  HANDLE wait = kNoFetch;
  Orlib::CheckDBIResult(ZelDataPacket_FetchW(packet, dataSet, &wait, condition.c_str(),
                                             kZelFetchFirst, &request, 0, nullptr));
  streamer.resolvePending = true;
  return wait;
}

int64_t TimeStepMilliseconds(double playSpeed, bool forward) {
  // NaN fails this test too: no such speed reaches the conversion below.
  if (!(playSpeed > 0.0)) throw Orlib::EOrlibDateTime(kBadSpeedMessage);
  const double step = playSpeed * kMillisecondsPerSpeedUnit;
  if (!(step < static_cast<double>(kStepBeyondRange))) {
    // Beyond the date range from any time: the range error of the direction.
    StepTime(Orlib::TOrlibDateTime{}, kStepBeyondRange, forward);
    return kStepBeyondRange;
  }
  return static_cast<int64_t>(step);
}

Orlib::TOrlibDateTime StepTime(Orlib::TOrlibDateTime time, int64_t stepMs, bool forward) {
  if (forward) {
    time.AddMilliseconds(stepMs);
  } else {
    time.SubtractMilliseconds(stepMs);
  }
  return time;
}

std::u16string TimeStepCondition(ZelMediaStreamer& streamer, uint64_t packet, bool forward) {
  Orlib::TOrlibDateTime time;
  uint8_t present = 0;
  Orlib::CheckDBIResult(
      ZelDataPacket_AsDateTime(packet, 0, streamer.timeField.columnNumber, &time.value, &present));
  const int64_t step = TimeStepMilliseconds(streamer.playSpeed.load(), forward);
  const Orlib::TOrlibDateTime target = StepTime(time, step, forward);
  std::u16string condition = TimeStepText(streamer.keyFrameFilter, forward, target);
  Orlib::Trace("FF:%s->%s\n", LocaleText(time).c_str(), LocaleText(target).c_str());
  return condition;
}

}  // namespace Zel
