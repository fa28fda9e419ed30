// The fetches of database playback: FetchNext, FetchPosition, ResolveDifferential and the fast
// modes' TimeStepCondition.
#include "database/fetch_steps.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "database/sample_query.h"
#include "foundation/orlib_exception.h"
#include "foundation/trace.h"
#include "frame/zel_media_streamer_api.h"

namespace Zel {
namespace {

// A step this long leaves the date range from any time.
constexpr int64_t kStepBeyondRange = int64_t{1} << 48;

constexpr double kMillisecondsPerSpeedUnit = 40.0;

// Capacity of the trace's locale texts, in bytes with the terminator.
constexpr std::size_t kLocaleTextCapacity = 256;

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

// How far apart the SampleIds of the run's pictures lie on average (the channel's pictures
// share the ids with the store's other channels); 1 when the run tells nothing.
int64_t SampleIdSpacing(const DecodedRun& run) {
  if (run.pictures < 2 || run.lastSampleId <= run.keySampleId) return 1;
  return std::max<int64_t>(1, (run.lastSampleId - run.keySampleId) / (run.pictures - 1));
}

}  // namespace

HANDLE FetchNext(uint64_t packet, uint64_t dataSet, int32_t kind, const FetchRequest& request,
                 const std::u16string& condition, const std::vector<uint8_t>& bookmark) {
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

HANDLE FetchPosition(DatabasePlaybackState& state, uint64_t packet, uint64_t dataSet, int32_t mode,
                     const std::u16string& positionText, std::u16string_view keyFrameFilter,
                     const FetchRequest& loopRequest) {
  const FetchRequest request = MakeFetchRequest(1, 0);
  state.seekPending = true;
  HANDLE wait = kNoFetch;
  if (!positionText.empty()) {
    Orlib::Trace("\r\nW(%ws,%d) ", positionText.c_str(), static_cast<int>(loopRequest.maxRecords));
    // The text goes to the store's parser as a condition; it is never part of SQL text.
    Orlib::CheckDBIResult(ZelDataPacket_FetchW(packet, dataSet, &wait, positionText.c_str(),
                                               kZelFetchLast, &request, 0, nullptr));
    state.restartBookmark.clear();
    return wait;
  }
  const bool first = mode == PlayMode::BeginOfData;
  Orlib::Trace(first ? "W(BOD) " : "W(EOD) ");
  const std::u16string filter(keyFrameFilter);
  Orlib::CheckDBIResult(ZelDataPacket_FetchW(packet, dataSet, &wait, filter.c_str(),
                                             first ? kZelFetchFirst : kZelFetchLast, &request, 0,
                                             nullptr));
  return wait;
}

BackLinkRange ResolveDifferential(DatabasePlaybackState& state, uint64_t packet, uint64_t dataSet,
                                  bool limitDelivery, DecodedRun decoded) {
  const SampleFields& fields = state.fields;
  uint32_t differentialType = 0;
  int64_t sampleId = 0;
  int64_t backlink = 0;
  uint8_t hasType = 0;
  uint8_t hasId = 0;
  uint8_t hasBacklink = 0;
  Orlib::CheckDBIResult(ZelDataPacket_AsDWord(packet, 0, fields.differentialTypeField.columnNumber,
                                              &differentialType, &hasType));
  Orlib::CheckDBIResult(
      ZelDataPacket_AsInt64(packet, 0, fields.sampleIdField.columnNumber, &sampleId, &hasId));
  Orlib::CheckDBIResult(
      ZelDataPacket_AsInt64(packet, 0, fields.backlinkField.columnNumber, &backlink, &hasBacklink));
  BackLinkRange range;
  if (differentialType == 0) {
    range.keyFrame = hasType != 0 && hasId != 0;
    range.target = sampleId;
    return range;
  }
  // Without all three values, or with a back link that does not lead back, there is no range
  // to fetch: the batch is handed on as it is.
  if (hasType == 0 || hasId == 0 || hasBacklink == 0 || backlink > sampleId) return range;

  Orlib::Trace("R");
  // The pictures from the key frame up to this one are decoded, not shown.
  if (limitDelivery) state.deliverFromSampleId = sampleId;
  range.backlink = backlink;
  range.target = sampleId;
  range.goesOn = decoded.known() && decoded.keySampleId == backlink &&
                 decoded.lastSampleId >= backlink && decoded.lastSampleId < sampleId &&
                 sampleId - decoded.lastSampleId <= kGoOnMostPictures * SampleIdSpacing(decoded);
  range.condition =
      BackLinkRangeCondition(range.goesOn ? decoded.lastSampleId + 1 : backlink, sampleId);
  Orlib::Trace("W(%ws)", range.condition.c_str());
  const FetchRequest request = MakeFetchRequest(kBackLinkRangeFirstBatch, 0);
  Orlib::CheckDBIResult(ZelDataPacket_FetchW(packet, dataSet, &range.wait, range.condition.c_str(),
                                             kZelFetchFirst, &request, 0, nullptr));
  state.resolvePending = true;
  return range;
}

int64_t TimeStepMilliseconds(double playSpeed, bool forward) {
  // NaN fails this test too: no such speed reaches the conversion below.
  if (!std::isfinite(playSpeed) || !(playSpeed > 0.0)) return 0;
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

std::u16string TimeStepCondition(DatabasePlaybackState& state, uint64_t packet, bool forward,
                                 double playSpeed, std::u16string_view keyFrameFilter) {
  Orlib::TOrlibDateTime time;
  uint8_t present = 0;
  Orlib::CheckDBIResult(ZelDataPacket_AsDateTime(packet, 0, state.fields.timeField.columnNumber,
                                                 &time.value, &present));
  if ((!std::isfinite(playSpeed) || !(playSpeed > 0.0)) && !state.speedTraced) {
    state.speedTraced = true;
    Orlib::Trace("FF: speed %g is no positive finite number: every key frame is shown\n",
                 playSpeed);
  }
  const int64_t step = TimeStepMilliseconds(playSpeed, forward);
  const Orlib::TOrlibDateTime target = StepTime(time, step, forward);
  std::u16string condition = TimeStepText(keyFrameFilter, forward, target);
  Orlib::Trace("FF:%s->%s\n", LocaleText(time).c_str(), LocaleText(target).c_str());
  return condition;
}

}  // namespace Zel
