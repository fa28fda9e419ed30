// TranscodeFrame: decode every picture, render and encode the due ones; and the transcoding
// state the database playback sets when it jumps.
#include <utility>

#include "frame/zel_media_streamer.h"
#include "outside/zel_media.h"
#include "pipeline/frame_interval.h"
#include "pipeline/stream_statistics.h"

namespace Zel {
namespace {

// Draws the decoded picture into the output buffer and remembers it as the last rendered one.
void RenderPicture(ZelMediaStreamer& streamer, const FrameRef& frame, int64_t sampleId)
    ZEL_REQUIRES(streamer.deliverLock, streamer.codecLock) {
  int32_t width = 0;
  int32_t height = 0;
  VideoDecoder_RenderImage(streamer.decoder, &frame, &width, &height);
  RenderBuffer& rendered = *streamer.renderBuffer;
  rendered.sampleId = sampleId;
  rendered.renderedWidth = width;
  rendered.renderedHeight = height;
  rendered.headerCopy = *frame.header;
  rendered.pictureCopy = *frame.picture;
  rendered.frame = FrameRef{0, 0, nullptr, &rendered.headerCopy, &rendered.pictureCopy};
}

}  // namespace

bool ZelMediaStreamer::TranscodeFrame(const FrameRef& frame, int64_t sampleId,
                                      Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) {
  Platform::CriticalSectionLock serial(deliverLock);
  // Held for the whole picture, the client's OnFrame included, so that no bit rate, frame
  // interval or encoder changes in the middle of it.
  Platform::CriticalSectionLock codec(codecLock);
  if (decoder == 0 || encoder == 0 || !renderBuffer) return false;
  currentHeader = *frame.header;
  currentPicture = *frame.picture;
  const uint64_t time = currentPicture.timeStamp;
  const bool due = IsDue(time, lastDeliveredTime, frameInterval.load());
  // Every picture is decoded, due or not, so that differential pictures keep decoding.
  VideoDecoder_DecompressImage(decoder, &frame);
  RenderInfo info{};
  VideoDecoder_GetRenderInfo(decoder, &info);
  deliveryInfo.width = info.width;
  deliveryInfo.height = info.height;
  if (due || renderDemand.load() != 0) RenderPicture(*this, frame, sampleId);
  // The limit of a database jump holds back recorded pictures only: live pictures, peeks and
  // the transfer (sample id 0) neither wait for it nor lift it.
  if (deliverFromSampleId != 0 && sampleId != 0) {
    if (sampleId < deliverFromSampleId) return true;
    deliverFromSampleId = 0;
  }
  if (!due) return true;
  NoteTranscoding(*this);
  // Settled before the client is called, so that a client that fails leaves the spacing and
  // the key-frame request as a successful delivery does.
  const bool forceKeyFrame = std::exchange(outputChanged, false);
  lastDeliveredTime = time;
  EncodeAndDeliver(std::move(receiver), forceKeyFrame);
  return true;
}

void ZelMediaStreamer::RestartEncoding(bool dueAtOnce) noexcept {
  Platform::CriticalSectionLock serial(deliverLock);
  outputChanged = true;
  if (dueAtOnce) lastDeliveredTime = 0;
}

void ZelMediaStreamer::SetDeliverFrom(int64_t sampleId) noexcept {
  Platform::CriticalSectionLock serial(deliverLock);
  deliverFromSampleId = sampleId;
}

}  // namespace Zel
