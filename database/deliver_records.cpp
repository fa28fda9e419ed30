// Record delivery: every record of an accepted batch to the frame pipeline, at once, thinned
// or in reverse groups.
#include "database/deliver_records.h"

#include <cmath>
#include <exception>
#include <utility>

#include "database/reverse_group.h"
#include "database/sample_query.h"
#include "foundation/orlib_exception.h"
#include "foundation/trace.h"
#include "frame/zel_media_streamer.h"

namespace Zel {
namespace {

// Half the default frame interval: a picture a little early still counts as due.
constexpr int64_t kThinningSlack = 20;

bool GathersReverseGroups(int32_t mode) noexcept {
  return mode == PlayMode::Backward || mode == PlayMode::FastBackward;
}

void HandOn(ZelMediaStreamer& streamer, const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver,
            const FrameRef& frame, int64_t sampleId) {
  if (receiver) streamer.DeliverFrame(frame, sampleId, receiver);
}

// restartBookmark follows every record handled; the library is asked for it once, for the last
// one, when the batch ends, also when a failure ends it.
class RestartBookmark {
 public:
  RestartBookmark(ZelMediaStreamer& streamer, uint64_t packet) noexcept
      : streamer_(streamer), packet_(packet) {}
  RestartBookmark(const RestartBookmark&) = delete;
  RestartBookmark& operator=(const RestartBookmark&) = delete;
  ~RestartBookmark() {
    // Leaving by a failure: nothing may be thrown from here.
    if (pending_) {
      ZelDataPacket_Bookmark(packet_, last_, &StoreBookmark, &streamer_.restartBookmark);
    }
  }
  void Handled(uint32_t recordIndex) noexcept {
    last_ = recordIndex;
    pending_ = true;
  }
  // Takes it now; throws DBIException when the library fails.
  void Take() {
    if (!pending_) return;
    pending_ = false;
    TakeBookmark(packet_, last_, streamer_.restartBookmark);
  }

 private:
  ZelMediaStreamer& streamer_;
  uint64_t packet_;
  uint32_t last_ = 0;
  bool pending_ = false;
};

// Hands on the gathered group and gives back every block. Newest first (as backward fetches
// bring them, the key frame last): from the key frame to the newest differential picture,
// which is decode order; already in decode order (a back-link range): as they came.
void HandOnReverseGroup(ZelMediaStreamer& streamer,
                        const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver,
                        bool inDecodeOrder) ZEL_REQUIRES(streamer.deliverLock) {
  // Decoding starts again at this key frame: an encoder asks for a key frame too.
  streamer.RestartEncoding(false);
  std::vector<ReverseGroupEntry>& group = streamer.reverseGroup;
  const std::size_t count = group.size();
  for (std::size_t n = 0; n < count; ++n) {
    ReverseGroupEntry& entry = group[inDecodeOrder ? n : count - 1 - n];
    streamer.deliveryInfo.sampleId = entry.sampleId;
    streamer.deliveryInfo.flags = n + 1 == count ? kFlagReverseGroupEnd : kFlagReverseGroup;
    HandOn(streamer, receiver, entry.sample.frame(), entry.sampleId);
  }
  group.clear();
}

}  // namespace

bool DueInFastForward(uint64_t timeStamp, uint64_t lastTime, double playSpeed,
                      uint64_t frameInterval) noexcept {
  if (!std::isfinite(playSpeed) || !(playSpeed > 0.0)) return true;
  const auto spacing = static_cast<int64_t>(timeStamp - lastTime + kThinningSlack);
  return static_cast<double>(spacing) / playSpeed > static_cast<double>(frameInterval);
}

void DeliverRecords(ZelMediaStreamer& streamer, uint64_t packet, const ZelAcceptResult& result,
                    bool inDecodeOrder) {
  if (result.count == 0) return;
  const int32_t mode = streamer.playMode.load();
  if (mode == PlayMode::Refresh) {
    Orlib::Trace("Play %d records for REFRESHH ####ERROR### OBSOLET\n",
                 static_cast<int>(result.count));
  }
  Orlib::Trace("RC:%d", static_cast<int>(result.count));
  const uint32_t sampleDataColumn = streamer.sampleDataField.columnNumber;
  const uint32_t sampleIdColumn = streamer.sampleIdField.columnNumber;
  // The receiver of this batch's pictures.
  const Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver = streamer.CopyCallbackHolder();
  RestartBookmark restart(streamer, packet);

  // When a failure ends a batch early in backward play, the records after it are lost (the
  // follow-up fetch already runs past the batch). A back-link range is a group of its own and
  // is whole up to the failure: it is handed on now, so that it never mixes with the next
  // batch's group. A newest-first group gathered so far would be completed across that gap by
  // the next batch's key frame and could not decode: it is given back instead.
  struct ReverseGroupGuard {
    ZelMediaStreamer& streamer;
    const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver;
    const bool active;
    const bool inDecodeOrder;
    ~ReverseGroupGuard() {
      if (!active || std::uncaught_exceptions() == 0) return;
      try {
        Platform::CriticalSectionLock delivering(streamer.deliverLock);
        if (inDecodeOrder && !streamer.reverseGroup.empty()) {
          HandOnReverseGroup(streamer, receiver, true);
        }
        streamer.reverseGroup.clear();
      } catch (...) {
        streamer.reverseGroup.clear();
      }
    }
  } reverseGroupGuard{streamer, receiver, GathersReverseGroups(mode), inDecodeOrder};

  for (uint32_t i = 0; i < result.count; ++i) {
    SampleBlock sample = ReadSample(packet, i, sampleDataColumn);
    if (!sample.valid()) {
      // The follow-up fetch already runs past this batch: the rest must still be handed on.
      Orlib::Trace("#EP");
      continue;
    }
    // The delivery record and the pictures it describes go together, also when a peek or a
    // transfer delivers on another thread.
    Platform::CriticalSectionLock delivering(streamer.deliverLock);
    PictureInfo& picture = sample.picture();
    const uint64_t timeStamp = picture.timeStamp;
    const bool keyFrame = picture.differentialType == 0;

    int64_t sampleId = 0;
    uint8_t present = 0;
    Orlib::CheckDBIResult(ZelDataPacket_AsInt64(packet, i, sampleIdColumn, &sampleId, &present));
    streamer.deliveryInfo.sampleId = sampleId;
    ++streamer.transferDelivered;
    if (keyFrame) streamer.deliveryInfo.keySampleId = sampleId;
    streamer.lastDeliveredSampleId.store(sampleId);
    restart.Handled(i);

    if (GathersReverseGroups(mode)) {
      // Clients may read the low 32 bits here; the full id travels with the entry.
      picture.position = static_cast<uint32_t>(static_cast<uint64_t>(sampleId));
      streamer.reverseGroup.push_back(ReverseGroupEntry{std::move(sample), sampleId});
      if (keyFrame && !inDecodeOrder) HandOnReverseGroup(streamer, receiver, false);
      continue;
    }
    if (mode == PlayMode::FastForward &&
        !DueInFastForward(timeStamp, streamer.lastFastForwardTime, streamer.playSpeed.load(),
                          streamer.frameInterval.load())) {
      continue;
    }
    uint32_t flags =
        streamer.transferDelivered == streamer.transferChunk ? kFlagTransferChunkEnd : 0;
    if (result.status == kZelAcceptEndOfData) flags |= kFlagEndOfData;
    streamer.deliveryInfo.flags = flags;
    HandOn(streamer, receiver, sample.frame(), sampleId);
    streamer.lastFastForwardTime = timeStamp;
  }
  if (inDecodeOrder && GathersReverseGroups(mode)) {
    Platform::CriticalSectionLock delivering(streamer.deliverLock);
    if (!streamer.reverseGroup.empty()) HandOnReverseGroup(streamer, receiver, true);
  }
  restart.Take();
}

}  // namespace Zel
