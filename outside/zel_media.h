// The C interface of the media processor libZelMediaProcessor: the video decoder with its
// renderer and decompressor callbacks, and the video encoders.
//
// Handles are uint64_t values, 0 meaning none. Functions return int32_t, 0 for success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "outside/sample_records.h"
#include "platform/com.h"
#include "platform/export.h"
#include "platform/win_types.h"

// Encoder kinds of VideoEncoder_Create.
inline constexpr uint32_t kVideoEncoderDefault = 0;        // H.264
inline constexpr uint32_t kVideoEncoderJpeg = 0x4745504A;  // the bytes 'J','P','E','G'

// Sample codec types.
inline constexpr uint8_t kCodecMpeg4Part2 = 3;
inline constexpr uint8_t kCodecJpeg = 6;
inline constexpr uint8_t kCodecH265 = 8;
inline constexpr uint8_t kCodecH264 = 9;

// One decoded picture as handed to a decompressor callback: NV12 planes, valid during the call.
struct ZelDecodedPicture {
  const uint8_t* luma;    // width x height luma samples, lumaPitch bytes per row
  const uint8_t* chroma;  // interleaved Cb/Cr, height / 2 rows of chromaPitch bytes
  uint32_t lumaPitch;
  uint32_t chromaPitch;
  uint32_t width;
  uint32_t height;
  uint64_t timeStamp;   // the sample's PictureInfo timeStamp
  uint32_t identifier;  // the identifier given at registration
  uint32_t keyFrame;    // 1 when the picture was a key frame
};

// The decoder calls registered objects with each decoded picture, on the decoding thread.
struct IZelDecompressorCallback : public IUnknown {
  virtual HRESULT OnDecodedPicture(const ZelDecodedPicture* picture) = 0;

 protected:
  ~IZelDecompressorCallback() = default;
};

// {6B1D4C52-8E0A-4F3B-9C27-5A1E0D7F3B41}
inline constexpr GUID IID_IZelDecompressorCallback = {
    0x6B1D4C52, 0x8E0A, 0x4F3B, {0x9C, 0x27, 0x5A, 0x1E, 0x0D, 0x7F, 0x3B, 0x41}};

extern "C" {

// --- Decoder -----------------------------------------------------------------------------

ZEL_EXPORT int32_t VideoDecoder_Create(uint64_t* decoder);
ZEL_EXPORT int32_t VideoDecoder_Destroy(uint64_t decoder);

// Decodes one compressed picture; the codec follows the sample's codecType and is recreated
// when it changes. An all-zero FrameRef resets the decoder. A damaged picture fails and the
// decoder recovers at the next key frame.
ZEL_EXPORT int32_t VideoDecoder_DecompressImage(uint64_t decoder, const FrameRef* frame);

// Describes the last decoded picture (width and height among others).
ZEL_EXPORT int32_t VideoDecoder_GetRenderInfo(uint64_t decoder, RenderInfo* info);

// The output buffer, 4:2:0: NV12 as planes {luma, chroma, chroma} (chroma: interleaved Cb/Cr,
// lines / 2 rows of pitches[1] bytes), or three planes {Y, Cb, Cr} (lines / 2 rows of
// pitches[1] and pitches[2] bytes); `lines`: the rows of the luma plane. No plane may overlap
// another.
ZEL_EXPORT int32_t VideoDecoder_AssignBuffer(uint64_t decoder, uint8_t* const planes[3],
                                             const uint32_t pitches[3], uint32_t lines);
// The size later renders draw at.
ZEL_EXPORT int32_t VideoDecoder_SetOutputSize(uint64_t decoder, uint32_t width, uint32_t height);
// The zoom for later renders: null for none, or {-left, top, right, bottom} in picture
// coordinates (the left edge arrives negated).
ZEL_EXPORT int32_t VideoDecoder_SetZoom(uint64_t decoder, const int32_t* rectangle);
// Draws the last decoded picture, cropped to the zoom, into the assigned buffer at the output
// size; reports the drawn size (0 x 0 when nothing was drawn).
ZEL_EXPORT int32_t VideoDecoder_RenderImage(uint64_t decoder, const FrameRef* frame, int32_t* width,
                                            int32_t* height);

// The decoder keeps its own reference on each registered callback.
ZEL_EXPORT int32_t VideoDecoder_RegisterDecompressorCallback(uint64_t decoder, uint32_t identifier,
                                                             IZelDecompressorCallback* callback);
ZEL_EXPORT int32_t VideoDecoder_DeregisterDecompressorCallback(uint64_t decoder,
                                                               IZelDecompressorCallback* callback);

// --- Catch-up decoding ----------------------------------------------------------------------
// For a run of pictures from a key frame that is decoded for its own sake (the way to one
// picture shown alone, a group shown once), the decoder may use libavcodec's frame threads,
// which give each picture back some pictures after it went in. VideoDecoder_QueueImage takes
// one sample of such a run; VideoDecoder_TakeImage gives back the oldest queued sample once it
// is decoded, and it is then the last decoded picture (VideoDecoder_GetRenderInfo,
// VideoDecoder_RenderImage and the decompressor callbacks see it). Every queued sample comes
// back once, in the order queued. A run of a few pictures, and samples that do not follow a
// queued key frame, decode on the calling thread. VideoDecoder_DecompressImage afterwards goes
// on from the last sample queued, as if every queued sample had been decoded by it; samples
// still queued are dropped by it and by a reset.

// Queues one sample; the payload is copied. Non-zero: nothing queued (a bad handle or
// argument). A damaged sample is queued and fails when taken.
ZEL_EXPORT int32_t VideoDecoder_QueueImage(uint64_t decoder, const FrameRef* frame);
// Takes the oldest queued sample: at once when it is decoded (drain 0), or waiting for it and
// ending the run (drain non-zero). *taken is 1 when a sample came back, with its timeStamp in
// *timeStamp and the result of its decoding as the status; 0 when none did (status 0).
ZEL_EXPORT int32_t VideoDecoder_TakeImage(uint64_t decoder, uint32_t drain, uint32_t* taken,
                                          uint64_t* timeStamp);

// --- Encoder -----------------------------------------------------------------------------

// kind kVideoEncoderDefault (H.264) or kVideoEncoderJpeg.
ZEL_EXPORT int32_t VideoEncoder_Create(uint64_t* encoder, uint32_t kind);
ZEL_EXPORT int32_t VideoEncoder_Destroy(uint64_t encoder);

// Encodes an NV12 picture (luma plane, chroma plane, both `pitch` bytes per row). On status 0
// *encoded and *encodedSize hold the result, valid until the next call; *keyFrame asks for a
// key frame on entry and says whether the result is one on return. Non-zero: nothing encoded.
ZEL_EXPORT int32_t VideoEncoder_Encode(uint64_t encoder, const uint8_t* luma, const uint8_t* chroma,
                                       uint32_t width, uint32_t height, uint32_t pitch,
                                       const uint8_t** encoded, int32_t* encodedSize,
                                       uint8_t* keyFrame);

// The same for a picture in three planes {Y, Cb, Cr}: width x height luma samples, width / 2
// x height / 2 of each chroma, each plane's rows pitches[i] bytes apart.
ZEL_EXPORT int32_t VideoEncoder_EncodePlanes(uint64_t encoder, const uint8_t* const planes[3],
                                             const uint32_t pitches[3], uint32_t width,
                                             uint32_t height, const uint8_t** encoded,
                                             int32_t* encodedSize, uint8_t* keyFrame);

// mode 1: average bit rate `a` kbit/s; mode 0: average `a` kbit/s with peak `b` kbit/s.
ZEL_EXPORT int32_t VideoEncoder_SetTargetBitrate(uint64_t encoder, uint32_t mode, uint32_t a,
                                                 uint32_t b);

}  // extern "C"
