// The frame pipeline of one streamer: its output settings, render buffer, decoder and encoder
// under their locks, statistics and frame interval, and the one entry through which every
// picture reaches the client, passed through or transcoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "foundation/Utils/ComPointerUtils.h"
#include "frame/zel_media_streamer_api.h"
#include "outside/sample_records.h"
#include "outside/zel_media.h"
#include "pipeline/render_buffer.h"
#include "pipeline/run_encoder.h"
#include "pipeline/stream_statistics.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace Zel {

// The record fields of DeliveryInfo that recorded pictures carry.
struct RecordStamp {
  int64_t sampleId = 0;     // the picture's SampleId
  int64_t keySampleId = 0;  // SampleId of the most recent key frame
  uint32_t flags = 0;       // DeliveryInfo.flags
};

// What the caller of DeliverFrame says about one picture.
struct PictureOrigin {
  int32_t playMode = 0;                 // DeliveryInfo.playMode: the mode the picture serves
  int64_t sampleId = 0;                 // the recorded picture's SampleId; 0 live and peeks
  const RecordStamp* record = nullptr;  // written into DeliveryInfo; null keeps what is there
  bool decodeOnly = false;  // on the transcoding way: decoded, neither rendered nor delivered
  // On the transcoding way: the picture belongs to a run from a key frame that is decoded for
  // its own sake (the way to a picture shown alone, a group shown once), so it may be decoded
  // on frame threads and handed on a few pictures late; `runEnd`: the run's last picture, after
  // which every picture of the run has been handed on.
  bool inRun = false;
  bool runEnd = false;
};

// A picture of a run on its way through the decoder: what it is handed on with.
struct RunPicture {
  SampleHeader header{};
  PictureInfo picture{};
  int64_t sampleId = 0;
  bool decodeOnly = false;
  DeliveryInfo info{};  // the delivery record as it was when the picture came in
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver;
};

// Owned by the streamer. Client threads change the settings (each call stores the request
// under the lock its consumer uses); pictures come from the worker (live and database
// playback) and from client threads (peeks, transfer), one DeliverFrame at a time under
// deliverLock. Every lock is recursive. A part that runs several steps in a row holds
// deliverLock around them, so that no picture of another thread comes in between.
class FramePipeline {
 public:
  // Makes the decoder, the default encoder and the zero-filled render buffer. Throws
  // std::bad_alloc when the render buffer cannot be had (the codecs made go back first).
  explicit FramePipeline(int64_t channelId);
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;
  ~FramePipeline();

  // --- The entry -------------------------------------------------------------------------
  // Hands one picture to the client, passed through or transcoded; takes over the callback
  // reference and releases it before it returns. Never lets a failure out.
  void DeliverFrame(const FrameRef& frame, const PictureOrigin& origin,
                    Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) noexcept;
  // A peeked key frame for `receiver`: on the transcoding way due whatever the frame interval
  // and encoded as a key frame; `forced`: encoded as a JPEG, by a JPEG encoder lent for this one
  // picture when the encoder in place is of another kind, so that the playback's encoder, its
  // bit rate and its pictures stay as they were. The playback's spacing goes on from its own
  // last picture. Never throws.
  void DeliverPeekedKeyFrame(const FrameRef& frame, int32_t playMode, bool forced,
                             Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) noexcept;

  // --- Steps, also used by the database playback -----------------------------------------
  // Sizes the output buffer for width x height (multiples of 16, rows padded to 32 bytes);
  // grows the 32-byte-aligned allocation when needed and hands it to the decoder. When the
  // buffer cannot be had it stays unconfigured (pictures then pass through).
  void ConfigureOutputBuffer(uint32_t width, uint32_t height) noexcept;
  // Takes a pending zoom request to the decoder; width x height is the picture's own size.
  void ApplyZoom(uint32_t width, uint32_t height);
  // The last rendered picture drawn again at the current zoom and delivered as a key frame in
  // `playMode`. Nothing happens while the output buffer is unconfigured. Never throws.
  void ShowRenderedAgain(Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver,
                         int32_t playMode) noexcept;
  // sampleId of the last rendered picture, 0 for none.
  int64_t LastRenderedSampleId() noexcept;
  // sampleId of the last picture handed to the pipeline when the decoder took it (transcoding)
  // and it was a recorded one; 0 when the last picture was not (a peek, a live picture, one
  // passed through or dropped) or none came. While it names a picture, nothing else has
  // reached the decoder since.
  int64_t LastDecodedSampleId() noexcept;
  // Whether an output size request waits for the next key frame.
  bool OutputSizePending() const noexcept {
    return outputSizeRequested.load(std::memory_order_acquire);
  }
  // After a jump: the next encode is asked for a key frame; with dueAtOnce the next picture is
  // also due whatever the frame interval.
  void RestartEncoding(bool dueAtOnce) noexcept;
  // Resets the decoder (an all-zero reference), so that decoding starts at the next key frame.
  void ResetDecoder() noexcept;

  // --- Settings, from client threads ------------------------------------------------------
  void SetOutputSize(uint32_t width, uint32_t height);
  void SetZoom(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom);
  // VideoEncoder_SetTargetBitrate(mode, first, second) on the playback's encoder.
  void SetTargetBitrate(int32_t mode, uint32_t first, uint32_t second);
  void SetFrameInterval(uint32_t interval);
  uint32_t FrameInterval() const noexcept { return frameInterval.load(); }
  void RegisterDecompressorCallback(uint32_t identifier, IZelDecompressorCallback* callback);
  void DeregisterDecompressorCallback(IZelDecompressorCallback* callback);
  void SetEncoderFlags(uint32_t flags);
  StreamInfo GetStreamInfo() const noexcept { return streamInfo.Snapshot(); }
  // Stop: the codecs and the render buffer go; a picture in progress on another thread is
  // finished first. Afterwards every picture passes through. Idempotent.
  void GiveBack() noexcept;

  // --- Steps of DeliverFrame (pipeline/ only) ----------------------------------------------
  // DeliverFrame's work for one picture, encoding with `lentEncoder` when not 0; may throw
  // (the client's callbacks among others).
  void DeliverPicture(const FrameRef& frame, const PictureOrigin& origin,
                      const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver,
                      uint64_t lentEncoder);
  bool TranscodeFrame(const FrameRef& frame, const PictureOrigin& origin,
                      Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver, uint64_t lentEncoder);
  // A picture of a run: queued in the decoder, and every picture of the run it gives back
  // handed on (with `origin.runEnd`, all that are left).
  void TranscodeInRun(const FrameRef& frame, const PictureOrigin& origin,
                      const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver)
      ZEL_REQUIRES(deliverLock, codecLock);
  // A run's pictures still in the decoder handed on, before a picture that passes through.
  void FinishRun() ZEL_REQUIRES(deliverLock);
  // Hands on the run's pictures the decoder gives back (with `drain`, all of them).
  void TakeRunPictures(bool drain) ZEL_REQUIRES(deliverLock, codecLock);
  // The decoded picture rendered when it is due or asked for, and encoded and delivered when
  // due and not decodeOnly; a picture of a run (`ofRun`) going to the JPEG encoder is encoded
  // on the run encoder's thread and handed on later, in its order (EncodeLater).
  void ShowDecoded(const SampleHeader& header, const PictureInfo& picture, int64_t sampleId,
                   bool decodeOnly, Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver,
                   uint64_t lentEncoder, bool ofRun = false) ZEL_REQUIRES(deliverLock, codecLock);
  void EncodeAndDeliver(Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver, bool forceKeyFrame,
                        uint64_t lentEncoder);
  // The rendered picture copied for the run encoder (pipeline/run_hand_on.cpp).
  void EncodeLater(Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver, bool forceKeyFrame)
      ZEL_REQUIRES(deliverLock, codecLock);
  // The run encoder's pictures handed on in their order: those encoded, or (`all`) every one,
  // after which its thread goes.
  void HandOnEncoded(bool all) ZEL_REQUIRES(deliverLock, codecLock);
  // Whether pictures of a run are still in the decoder or the run encoder.
  bool RunPending() ZEL_REQUIRES(deliverLock) {
    return !runPictures.empty() || runEncoder.pending();
  }
  // The end of EncodeAndDeliver for an encoded picture: the statistics, the header rewritten
  // for what `coderKind` produced, and the client's call.
  void DeliverEncoded(int32_t status, const uint8_t* encoded, int32_t encodedSize, uint8_t keyFrame,
                      uint32_t width, uint32_t height, uint32_t coderKind, SampleHeader& header,
                      PictureInfo& picture, const DeliveryInfo& info,
                      const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver)
      ZEL_REQUIRES(codecLock);
  void SignalOutputSizeRequest() noexcept ZEL_REQUIRES(outputLock);
  void SignalZoomRequest() noexcept ZEL_REQUIRES(outputLock);
  bool OutputConfigured() const noexcept ZEL_REQUIRES(deliverLock) {
    return renderBuffer && renderBuffer->pitch != 0;
  }

  // --- State, each named as the streamer's member it was ---------------------------------
  const int64_t channelId;                           // first argument of every OnFrame
  uint64_t decoder = 0;                              // VideoDecoder handle
  uint64_t encoder = 0;                              // VideoEncoder handle of the playback
  uint32_t encoderKind = kVideoEncoderDefault;       // kind of the encoder in place
  std::unique_ptr<RenderBuffer> renderBuffer;        // decoder output
  Platform::CriticalSection codecLock{1000};         // decoder and encoder work and settings
  Platform::CriticalSection outputLock{1000};        // output size, zoom, decompressor callbacks
  Platform::CriticalSection deliverLock{1000};       // one DeliverFrame at a time
  ZoomRect activeZoom ZEL_GUARDED_BY(outputLock){};  // zoom in effect
  ZoomRect requestedZoom{};                          // zoom last requested (outputLock)
  bool outputChanged ZEL_GUARDED_BY(deliverLock) = false;  // next encode asks for a key frame
  bool transcode ZEL_GUARDED_BY(deliverLock) = false;      // current way: true = transcoding
  uint32_t renderWidth ZEL_GUARDED_BY(outputLock) = 0;     // given to the decoder
  uint32_t renderHeight ZEL_GUARDED_BY(outputLock) = 0;
  Platform::UniqueHandle outputSizeEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Platform::UniqueHandle zoomEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  uint32_t outputWidth = 0;  // requested output size (outputLock)
  uint32_t outputHeight = 0;
  std::atomic<int32_t> renderDemand{0};   // reasons to render pictures
  std::atomic<uint32_t> encoderFlags{0};  // bit 0 JPEG, bit 1 re-encode other codec types
  DeliveryInfo deliveryInfo ZEL_GUARDED_BY(deliverLock){};  // handed with every picture
  std::atomic<uint32_t> frameInterval{40};                  // minimum spacing of delivered pictures
  SampleHeader currentHeader ZEL_GUARDED_BY(codecLock){};   // the picture being encoded
  PictureInfo currentPicture ZEL_GUARDED_BY(codecLock){};
  uint64_t lastDeliveredTime ZEL_GUARDED_BY(deliverLock) = 0;   // timeStamp of the last due one
  int64_t lastDecodedSampleId ZEL_GUARDED_BY(deliverLock) = 0;  // see LastDecodedSampleId
  StreamStatistics streamInfo;                   // delivery statistics, read without lock
  std::atomic<bool> outputSizeRequested{false};  // outputSizeEvent's state, tested per picture
  std::atomic<bool> zoomRequested{false};        // zoomEvent's state, tested per picture
  bool encoderFailing ZEL_GUARDED_BY(codecLock) = false;  // the last encode failed (said once)
  std::deque<RunPicture> runPictures ZEL_GUARDED_BY(deliverLock);  // queued in the decoder
  RunEncoder runEncoder;  // a run's JPEG pictures on their way (deliverLock; settings any)
};

}  // namespace Zel
