// The delivery of a peeked live key frame through the frame pipeline.
#include "live/peek_delivery.h"

#include <optional>
#include <utility>

#include "outside/zel_media.h"
#include "platform/debug_output.h"
#include "platform/sync.h"

namespace Zel {
namespace {

// Lends the streamer a JPEG encoder of its own for one delivery, unless the encoder in place
// is a JPEG one, and puts the encoder in place back afterwards. The swaps are made under
// codecLock; an encoder that a settings call put in place meanwhile is kept, and the one it
// displaced is given back.
class JpegEncoderLoan {
 public:
  explicit JpegEncoderLoan(ZelMediaStreamer& streamer) noexcept : streamer_(streamer) {
    if (EncoderInPlaceIsJpeg()) return;
    uint64_t jpeg = 0;
    if (VideoEncoder_Create(&jpeg, kVideoEncoderJpeg) != 0 || jpeg == 0) {
      if (jpeg != 0) VideoEncoder_Destroy(jpeg);
      OutputDebugStringA(
          "ZelMediaStreamer::PeekLiveIFrame: no JPEG encoder could be made; the encoder in "
          "place is used\n");
      return;
    }
    Platform::CriticalSectionLock lock(streamer_.codecLock);
    if (streamer_.encoderKind == kVideoEncoderJpeg) {
      VideoEncoder_Destroy(jpeg);
      return;
    }
    jpeg_ = jpeg;
    lentTo_ = streamer_.encoder;
    lentKind_ = streamer_.encoderKind;
    streamer_.encoder = jpeg_;
    streamer_.encoderKind = kVideoEncoderJpeg;
  }
  JpegEncoderLoan(const JpegEncoderLoan&) = delete;
  JpegEncoderLoan& operator=(const JpegEncoderLoan&) = delete;

  ~JpegEncoderLoan() {
    if (jpeg_ == 0) return;
    Platform::CriticalSectionLock lock(streamer_.codecLock);
    if (streamer_.encoder == jpeg_) {
      streamer_.encoder = lentTo_;
      streamer_.encoderKind = lentKind_;
      VideoEncoder_Destroy(jpeg_);
    } else if (lentTo_ != 0) {
      // SetEncoderFlags replaced (and destroyed) the lent encoder meanwhile.
      VideoEncoder_Destroy(lentTo_);
    }
  }

  // True while the streamer encodes with the lent encoder.
  bool active() const noexcept { return jpeg_ != 0; }

 private:
  bool EncoderInPlaceIsJpeg() const noexcept {
    Platform::CriticalSectionLock lock(streamer_.codecLock);
    return streamer_.encoderKind == kVideoEncoderJpeg;
  }

  ZelMediaStreamer& streamer_;
  uint64_t jpeg_ = 0;      // the lent encoder, 0 while none is lent
  uint64_t lentTo_ = 0;    // the encoder it stands in for
  uint32_t lentKind_ = 0;  // and its kind
};

bool TookTranscodingWay(const ZelMediaStreamer& streamer) noexcept
    ZEL_REQUIRES(streamer.deliverLock) {
  return streamer.transcode && streamer.renderBuffer && streamer.renderBuffer->pitch != 0;
}

}  // namespace

void DeliverPeekedKeyFrame(ZelMediaStreamer& streamer, const FrameRef& frame, bool forced,
                           Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) noexcept {
  Platform::CriticalSectionLock delivering(streamer.deliverLock);
  const uint64_t playbackLastDelivered = streamer.lastDeliveredTime;
  const bool playbackOutputChanged = streamer.outputChanged;
  // Due against any earlier picture: the pipeline delivers when t - last + 20 > interval.
  streamer.lastDeliveredTime = frame.picture->timeStamp - streamer.frameInterval.load();
  streamer.outputChanged = true;
  bool lent = false;
  {
    std::optional<JpegEncoderLoan> loan;
    if (forced) {
      loan.emplace(streamer);
      lent = loan->active();
    }
    streamer.DeliverFrame(frame, 0, std::move(receiver));
  }
  // The playback's thinning goes on from its own last picture. When the playback's encoder
  // encoded the peeked picture, its next picture must be a key frame, since the playback's
  // client never saw the picture it would refer to.
  const bool sharedEncoderUsed = !lent && TookTranscodingWay(streamer);
  streamer.lastDeliveredTime = playbackLastDelivered;
  streamer.outputChanged = sharedEncoderUsed || playbackOutputChanged;
}

}  // namespace Zel
