// Record delivery: every record of an accepted batch to the frame pipeline, at once, thinned
// or in reverse groups.
#include "database/deliver_records.h"

#include <cmath>
#include <exception>
#include <utility>

#include "database/reverse_group.h"
#include "foundation/orlib_exception.h"
#include "foundation/trace.h"

namespace Zel {
namespace {

// Half the default frame interval: a picture a little early still counts as due.
constexpr int64_t kThinningSlack = 20;

bool GathersReverseGroups(int32_t mode) noexcept {
  return mode == PlayMode::Backward || mode == PlayMode::FastBackward;
}

// How a picture stands in a run that the pipeline may decode on frame threads.
struct RunPlace {
  bool inRun = false;
  bool runEnd = false;
};

void HandOn(const DeliveryContext& context, const FrameRef& frame, const RecordStamp& stamp,
            bool decodeOnly, RunPlace run = {}) {
  if (!context.receiver) return;
  PictureOrigin origin;
  origin.playMode = context.mode;
  origin.sampleId = stamp.sampleId;
  origin.record = &stamp;
  origin.decodeOnly = decodeOnly;
  origin.inRun = run.inRun;
  origin.runEnd = run.runEnd;
  context.pipeline.DeliverFrame(frame, origin, context.receiver);
}

// restartBookmark follows every record handled; the library is asked for it once, for the last
// one, when the batch ends, also when a failure ends it. No bookmark is kept without a target.
class RestartBookmark {
 public:
  RestartBookmark(std::vector<uint8_t>* target, uint64_t packet) noexcept
      : target_(target), packet_(packet) {}
  RestartBookmark(const RestartBookmark&) = delete;
  RestartBookmark& operator=(const RestartBookmark&) = delete;
  ~RestartBookmark() {
    // Leaving by a failure: nothing may be thrown from here.
    if (pending_) ZelDataPacket_Bookmark(packet_, last_, &StoreBookmark, target_);
  }
  void Handled(uint32_t recordIndex) noexcept {
    last_ = recordIndex;
    pending_ = target_ != nullptr;
  }
  // Takes it now; throws DBIException when the library fails.
  void Take() {
    if (!pending_) return;
    pending_ = false;
    TakeBookmark(packet_, last_, *target_);
  }

 private:
  std::vector<uint8_t>* target_;
  uint64_t packet_;
  uint32_t last_ = 0;
  bool pending_ = false;
};

// Hands on the gathered group and gives back every block. Newest first (as backward fetches
// bring them, the key frame last): from the key frame to the newest differential picture,
// which is decode order; already in decode order (a back-link range): as they came, provided
// it starts with its key frame: a group that cannot be decoded is skipped.
void HandOnReverseGroup(const DeliveryContext& context, bool inDecodeOrder) {
  DatabasePlaybackState& state = *context.playback;
  std::vector<ReverseGroupEntry> group = std::move(state.reverseGroup);
  state.reverseGroup.clear();
  const std::size_t count = group.size();
  if (count == 0) return;
  const ReverseGroupEntry& head = group[inDecodeOrder ? 0 : count - 1];
  if (head.sample.picture().differentialType != 0) {
    Orlib::Trace("#KF(%lld)", static_cast<long long>(head.sampleId));
    return;
  }
  // Decoding starts again at this key frame: an encoder asks for a key frame too.
  context.pipeline.RestartEncoding(false);
  for (std::size_t n = 0; n < count; ++n) {
    ReverseGroupEntry& entry = group[inDecodeOrder ? n : count - 1 - n];
    const bool keyFrame = entry.sample.picture().differentialType == 0;
    if (keyFrame) state.keySampleId = entry.sampleId;
    const RecordStamp stamp{entry.sampleId, state.keySampleId,
                            n + 1 == count ? kFlagReverseGroupEnd : kFlagReverseGroup};
    const bool decodeOnly =
        state.deliverFromSampleId != 0 && entry.sampleId < state.deliverFromSampleId;
    // The group is decoded from its key frame for itself alone: the next one starts at its own.
    HandOn(context, entry.sample.frame(), stamp, decodeOnly, RunPlace{true, n + 1 == count});
  }
}

// When a failure ends a batch early in backward play, the records after it are lost (the
// follow-up fetch already runs past the batch). A newest-first group gathered so far would be
// completed across that gap by the next batch's key frame and could not decode: it is given
// back. A back-link range is whole up to the failure: it is handed on now, so that it never
// mixes with the next batch's group.
class ReverseGroupGuard {
 public:
  ReverseGroupGuard(const DeliveryContext& context, bool active) noexcept
      : context_(context), active_(active) {}
  ReverseGroupGuard(const ReverseGroupGuard&) = delete;
  ReverseGroupGuard& operator=(const ReverseGroupGuard&) = delete;
  ~ReverseGroupGuard() {
    if (!active_ || std::uncaught_exceptions() == 0) return;
    try {
      if (context_.inDecodeOrder) HandOnReverseGroup(context_, true);
    } catch (...) {
    }
    context_.playback->reverseGroup.clear();
  }

 private:
  const DeliveryContext& context_;
  const bool active_;
};

}  // namespace

bool DueInFastForward(uint64_t timeStamp, uint64_t lastTime, double playSpeed,
                      uint64_t frameInterval) noexcept {
  if (!std::isfinite(playSpeed) || !(playSpeed > 0.0)) return true;
  const auto spacing = static_cast<int64_t>(timeStamp - lastTime + kThinningSlack);
  return static_cast<double>(spacing) / playSpeed > static_cast<double>(frameInterval);
}

void DeliverRecords(const DeliveryContext& context, uint64_t packet,
                    const ZelAcceptResult& result) {
  if (result.count == 0) return;
  const int32_t mode = context.mode;
  if (mode == PlayMode::Refresh) {
    // The trace text is kept as it is, spelling included: readers of existing traces match it.
    Orlib::Trace("Play %d records for REFRESHH ####ERROR### OBSOLET\n",
                 static_cast<int>(result.count));
  }
  Orlib::Trace("RC:%d", static_cast<int>(result.count));
  const uint32_t sampleDataColumn = context.fields.sampleDataField.columnNumber;
  const uint32_t sampleIdColumn = context.fields.sampleIdField.columnNumber;
  DatabasePlaybackState* const playback = context.playback;
  const bool groups = playback != nullptr && GathersReverseGroups(mode);
  RestartBookmark restart(playback != nullptr ? &playback->restartBookmark : nullptr, packet);
  const ReverseGroupGuard guard(context, groups);

  for (uint32_t i = 0; i < result.count; ++i) {
    SampleBlock sample = ReadSample(packet, i, sampleDataColumn);
    if (!sample.valid()) {
      // The follow-up fetch already runs past this batch: the rest must still be handed on.
      Orlib::Trace("#EP");
      continue;
    }
    PictureInfo& picture = sample.picture();
    const uint64_t timeStamp = picture.timeStamp;
    const bool keyFrame = picture.differentialType == 0;

    int64_t sampleId = 0;
    uint8_t present = 0;
    Orlib::CheckDBIResult(ZelDataPacket_AsInt64(packet, i, sampleIdColumn, &sampleId, &present));
    restart.Handled(i);

    if (context.transfer != nullptr) {
      const TransferCounters& counters = *context.transfer;
      ++counters.transferDelivered;
      if (keyFrame) counters.keySampleId = sampleId;
      uint32_t flags =
          counters.transferDelivered == counters.transferChunk ? kFlagTransferChunkEnd : 0;
      if (result.status == kZelAcceptEndOfData) flags |= kFlagEndOfData;
      HandOn(context, sample.frame(), RecordStamp{sampleId, counters.keySampleId, flags}, false);
      continue;
    }
    if (playback == nullptr) continue;
    playback->lastDeliveredSampleId.store(sampleId);

    if (groups) {
      // Clients may read the low 32 bits here; the full id travels with the entry.
      picture.position = static_cast<uint32_t>(static_cast<uint64_t>(sampleId));
      playback->reverseGroup.push_back(ReverseGroupEntry{std::move(sample), sampleId});
      if (keyFrame && !context.inDecodeOrder) HandOnReverseGroup(context, false);
      continue;
    }
    if (mode == PlayMode::FastForward &&
        !DueInFastForward(timeStamp, playback->lastFastForwardTime, context.playSpeed,
                          context.frameInterval)) {
      continue;
    }
    if (keyFrame) playback->keySampleId = sampleId;
    const uint32_t flags = result.status == kZelAcceptEndOfData ? kFlagEndOfData : 0;
    const bool decodeOnly =
        playback->deliverFromSampleId != 0 && sampleId < playback->deliverFromSampleId;
    // A one-shot's way to its picture ends at the first picture shown.
    HandOn(context, sample.frame(), RecordStamp{sampleId, playback->keySampleId, flags}, decodeOnly,
           RunPlace{context.oneShot, context.oneShot && !decodeOnly});
    playback->lastFastForwardTime = timeStamp;
  }
  if (groups && context.inDecodeOrder && context.rangeComplete) HandOnReverseGroup(context, true);
  restart.Take();
}

}  // namespace Zel
