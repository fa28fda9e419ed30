// The delivery of a peeked key frame (live or recorded) through the frame pipeline.
#include <utility>

#include "outside/zel_media.h"
#include "pipeline/frame_pipeline.h"
#include "platform/debug_output.h"

namespace Zel {
namespace {

// A JPEG encoder made for one peeked picture, given back when the delivery is over. Not made
// when the encoder in place is a JPEG one already.
class LentJpegEncoder {
 public:
  explicit LentJpegEncoder(bool inPlaceIsJpeg) noexcept {
    if (inPlaceIsJpeg) return;
    if (VideoEncoder_Create(&jpeg_, kVideoEncoderJpeg) != 0 || jpeg_ == 0) {
      if (jpeg_ != 0) VideoEncoder_Destroy(jpeg_);
      jpeg_ = 0;
      OutputDebugStringA(
          "ZelMediaStreamer::PeekLiveIFrame: no JPEG encoder could be made; the encoder in "
          "place is used\n");
    }
  }
  LentJpegEncoder(const LentJpegEncoder&) = delete;
  LentJpegEncoder& operator=(const LentJpegEncoder&) = delete;
  ~LentJpegEncoder() {
    if (jpeg_ != 0) VideoEncoder_Destroy(jpeg_);
  }
  uint64_t get() const noexcept { return jpeg_; }

 private:
  uint64_t jpeg_ = 0;
};

}  // namespace

void FramePipeline::DeliverPeekedKeyFrame(
    const FrameRef& frame, int32_t playMode, bool forced,
    Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) noexcept {
  if (!receiver.ExpectNotEmpty()) return;
  bool inPlaceIsJpeg = false;
  if (forced) {
    // Both stay so for the playback as well.
    encoderFlags.fetch_or(1);
    // At least one reason to render; the reasons other settings hold are kept.
    int32_t demand = renderDemand.load();
    while (demand < 1 && !renderDemand.compare_exchange_weak(demand, 1)) {
    }
    Platform::CriticalSectionLock lock(codecLock);
    inPlaceIsJpeg = encoderKind == kVideoEncoderJpeg;
  }
  const LentJpegEncoder lent(!forced || inPlaceIsJpeg);
  try {
    Platform::CriticalSectionLock delivering(deliverLock);
    // The playback's pictures still queued in the decoder go out first, on the playback's own
    // spacing and key-frame request, so that none of them takes the peek's.
    FinishRun();
    const uint64_t playbackLastDelivered = lastDeliveredTime;
    const bool playbackOutputChanged = outputChanged;
    // Due against any earlier picture: the pipeline delivers when t - last + 20 > interval.
    if (frame.picture != nullptr)
      lastDeliveredTime = frame.picture->timeStamp - frameInterval.load();
    outputChanged = true;
    PictureOrigin origin;
    origin.playMode = playMode;
    try {
      DeliverPicture(frame, origin, receiver, lent.get());
    } catch (...) {
      // As in DeliverFrame: the picture is dropped.
    }
    // The playback's thinning goes on from its own last picture. When the playback's encoder
    // encoded the peeked picture, its next picture must be a key frame, since the playback's
    // client never saw the picture it would refer to.
    const bool sharedEncoderUsed = lent.get() == 0 && transcode && OutputConfigured();
    lastDeliveredTime = playbackLastDelivered;
    outputChanged = sharedEncoderUsed || playbackOutputChanged;
  } catch (...) {
  }
  receiver.Reset();
}

}  // namespace Zel
