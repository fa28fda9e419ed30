// TranscodeFrame: decode every picture, render and encode the due ones; the runs decoded on
// frame threads and handed on late; and the transcoding state a jump of the playback resets.
#include <utility>

#include "outside/zel_media.h"
#include "pipeline/frame_interval.h"
#include "pipeline/frame_pipeline.h"

namespace Zel {
namespace {

// Draws the decoded picture into the output buffer and remembers it as the last rendered one.
void RenderPicture(FramePipeline& pipeline, const SampleHeader& header, const PictureInfo& picture,
                   int64_t sampleId) ZEL_REQUIRES(pipeline.deliverLock, pipeline.codecLock) {
  int32_t width = 0;
  int32_t height = 0;
  RenderBuffer& rendered = *pipeline.renderBuffer;
  rendered.headerCopy = header;
  rendered.pictureCopy = picture;
  rendered.frame = FrameRef{0, 0, nullptr, &rendered.headerCopy, &rendered.pictureCopy};
  VideoDecoder_RenderImage(pipeline.decoder, &rendered.frame, &width, &height);
  rendered.sampleId = sampleId;
  rendered.renderedWidth = width;
  rendered.renderedHeight = height;
}

}  // namespace

bool FramePipeline::TranscodeFrame(const FrameRef& frame, const PictureOrigin& origin,
                                   Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver,
                                   uint64_t lentEncoder) {
  Platform::CriticalSectionLock serial(deliverLock);
  // Held for the whole picture, the client's OnFrame included, so that no bit rate, frame
  // interval or encoder changes in the middle of it.
  Platform::CriticalSectionLock codec(codecLock);
  if (decoder == 0 || (encoder == 0 && lentEncoder == 0) || !renderBuffer) return false;
  if (origin.inRun && lentEncoder == 0) {
    TranscodeInRun(frame, origin, receiver);
    return true;
  }
  // Any other picture comes after the run's pictures: they are handed on first.
  if (RunPending()) TakeRunPictures(true);
  // Every picture is decoded, due or not, so that differential pictures keep decoding.
  VideoDecoder_DecompressImage(decoder, &frame);
  ShowDecoded(*frame.header, *frame.picture, origin.sampleId, origin.decodeOnly,
              std::move(receiver), lentEncoder);
  return true;
}

// The callers move their reference in, so taking it by value costs no extra reference count.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void FramePipeline::ShowDecoded(const SampleHeader& header, const PictureInfo& picture,
                                int64_t sampleId, bool decodeOnly,
                                Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver,
                                uint64_t lentEncoder, bool ofRun) {
  currentHeader = header;
  currentPicture = picture;
  const uint64_t time = picture.timeStamp;
  const bool due = IsDue(time, lastDeliveredTime, frameInterval.load());
  RenderInfo info{};
  VideoDecoder_GetRenderInfo(decoder, &info);
  deliveryInfo.width = info.width;
  deliveryInfo.height = info.height;
  // The lead-in of a jump (from a key frame up to the target) is decoded, neither drawn nor
  // encoded, whatever asks for every picture drawn: only the target, the first picture shown,
  // is drawn. The decompressor callbacks have each picture from the decoding.
  if (!decodeOnly && (due || renderDemand.load() != 0)) {
    RenderPicture(*this, header, picture, sampleId);
  }
  if (decodeOnly || !due) return;
  streamInfo.NoteTranscoding();
  // Settled before the client is called, so that a client that fails leaves the spacing and
  // the key-frame request as a successful delivery does.
  const bool forceKeyFrame = std::exchange(outputChanged, false);
  lastDeliveredTime = time;
  // A run's JPEG pictures are independent of one another: one is encoded on the run
  // encoder's thread while the next is drawn here.
  if (ofRun && lentEncoder == 0 && encoderKind == kVideoEncoderJpeg && runEncoder.Ready()) {
    EncodeLater(std::move(receiver), forceKeyFrame);
    return;
  }
  EncodeAndDeliver(std::move(receiver), forceKeyFrame, lentEncoder);
}

void FramePipeline::TranscodeInRun(const FrameRef& frame, const PictureOrigin& origin,
                                   const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver) {
  RunPicture entry;
  entry.header = *frame.header;
  entry.picture = *frame.picture;
  entry.sampleId = origin.sampleId;
  entry.decodeOnly = origin.decodeOnly;
  entry.info = deliveryInfo;
  entry.receiver = receiver;
  runPictures.push_back(std::move(entry));
  if (VideoDecoder_QueueImage(decoder, &frame) != 0) {
    // Not queued: decoded and shown as any other picture.
    RunPicture alone = std::move(runPictures.back());
    runPictures.pop_back();
    if (RunPending()) TakeRunPictures(true);
    VideoDecoder_DecompressImage(decoder, &frame);
    ShowDecoded(alone.header, alone.picture, alone.sampleId, alone.decodeOnly,
                std::move(alone.receiver), 0);
    return;
  }
  TakeRunPictures(origin.runEnd);
}

void FramePipeline::TakeRunPictures(bool drain) {
  while (!runPictures.empty()) {
    uint32_t taken = 0;
    uint64_t timeStamp = 0;
    VideoDecoder_TakeImage(decoder, drain ? 1 : 0, &taken, &timeStamp);
    if (taken == 0) break;
    // The decoder gives each queued picture back once, in order: this one is the oldest. A
    // picture that did not decode goes on as on one thread (nothing is drawn for it).
    RunPicture next = std::move(runPictures.front());
    runPictures.pop_front();
    const DeliveryInfo now = deliveryInfo;
    deliveryInfo = next.info;
    try {
      ShowDecoded(next.header, next.picture, next.sampleId, next.decodeOnly,
                  std::move(next.receiver), 0, true);
    } catch (...) {
      // A failure while handing on one picture (the client's own among them) drops that
      // picture only; the run's others still come.
    }
    if (!drain) deliveryInfo = now;
    HandOnEncoded(false);
  }
  // A drain gives every queued picture back; none can be left waiting.
  if (drain) runPictures.clear();
  HandOnEncoded(drain);
}

void FramePipeline::FinishRun() {
  if (!RunPending()) return;
  Platform::CriticalSectionLock codec(codecLock);
  if (decoder == 0 || !renderBuffer) {
    runPictures.clear();
    runEncoder.Drop();
    return;
  }
  TakeRunPictures(true);
}

void FramePipeline::RestartEncoding(bool dueAtOnce) noexcept {
  Platform::CriticalSectionLock serial(deliverLock);
  outputChanged = true;
  if (dueAtOnce) lastDeliveredTime = 0;
}

void FramePipeline::ResetDecoder() noexcept {
  Platform::CriticalSectionLock serial(deliverLock);
  Platform::CriticalSectionLock coding(codecLock);
  // A jump gives up the pictures of a run still in the decoder or being encoded.
  runPictures.clear();
  runEncoder.Drop();
  if (decoder == 0) return;
  // An all-zero reference resets the decoder; its result does not matter.
  const FrameRef none{};
  VideoDecoder_DecompressImage(decoder, &none);
}

}  // namespace Zel
