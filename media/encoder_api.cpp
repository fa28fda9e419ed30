// The exported VideoEncoder_* functions: handle checks, one lock per encoder, and no exception
// across the C boundary.
#include <memory>

#include "media/annotated_mutex.h"
#include "media/h264_encoder.h"
#include "media/handle_table.h"
#include "media/jpeg_encoder.h"
#include "media/video_encoder.h"
#include "outside/zel_media.h"
#include "platform/no_destructor.h"

namespace Zel::Media {
namespace {

// Turns opaque 64-bit handles into calls on a VideoEncoder. Create puts an encoder in the
// process-wide table, and encoding and bitrate calls look it up there, lock its mutex and forward
// to it. Both encode functions build a Picture420 and share EncodePicture, so they report results
// and failures alike. Destroy only takes the entry out of the table.
struct EncoderObject {
  Mutex mutex;
  std::unique_ptr<VideoEncoder> encoder ZEL_GUARDED_BY(mutex);
};

// Never destroyed: other libraries' static destructors may still destroy their handles.
HandleTable<EncoderObject>& Encoders() {
  // Built on first use, which C++ makes safe between threads. Callers reach it inside their try
  // blocks, so an exception while building it becomes kLibraryError.
  static Platform::NoDestructor<HandleTable<EncoderObject>> table;
  return table.get();
}

}  // namespace
}  // namespace Zel::Media

using Zel::Media::EncoderObject;
using Zel::Media::MutexLock;
using Zel::Media::Status;
using Zel::Media::StatusCode;

namespace {

// One picture through the encoder behind the handle.
int32_t EncodePicture(uint64_t encoder, const Zel::Media::Picture420& picture,
                      const uint8_t** encoded, int32_t* encodedSize, uint8_t* keyFrame) {
  // The outputs are cleared before any check, each behind its own null test, so every failure
  // below leaves a null pointer and size 0 in whichever outputs were given.
  if (encoded != nullptr) *encoded = nullptr;
  if (encodedSize != nullptr) *encodedSize = 0;
  // keyFrame is both request and answer, so the request must be read before the next line clears
  // it. With 1 passed in, forceKey is true, and the caller gets 1 back only if the encoder reports
  // a key frame.
  const bool forceKey = keyFrame != nullptr && *keyFrame != 0;
  if (keyFrame != nullptr) *keyFrame = 0;
  if (encoded == nullptr || encodedSize == nullptr) {
    return static_cast<int32_t>(StatusCode::kInvalidArgument);
  }
  try {
    // This shared_ptr keeps the object alive if another thread destroys the handle during the
    // encode. It is declared before the lock, so the mutex is released before the last reference
    // can go.
    std::shared_ptr<EncoderObject> object = Zel::Media::Encoders().Find(encoder);
    if (!object) return static_cast<int32_t>(StatusCode::kInvalidHandle);
    MutexLock lock(object->mutex);
    Zel::Media::EncodedPicture result;
    const Status status = object->encoder->Encode(picture, forceKey, &result);
    if (!status.ok()) return status.value();
    *encoded = result.data;
    *encodedSize = result.size;
    if (keyFrame != nullptr) *keyFrame = result.keyFrame ? 1 : 0;
    return 0;
  } catch (...) {
    return static_cast<int32_t>(StatusCode::kLibraryError);
  }
}

}  // namespace

extern "C" {

ZEL_EXPORT int32_t VideoEncoder_Create(uint64_t* encoder, uint32_t kind) {
  if (encoder == nullptr) return static_cast<int32_t>(StatusCode::kInvalidArgument);
  *encoder = 0;
  try {
    auto object = std::make_shared<EncoderObject>();
    // No other thread can reach the object before Insert; the lock is there because encoder is
    // declared as guarded by this mutex.
    MutexLock lock(object->mutex);
    if (kind == kVideoEncoderDefault) {
      object->encoder = Zel::Media::MakeH264Encoder();
    } else if (kind == kVideoEncoderJpeg) {
      object->encoder = Zel::Media::MakeJpegEncoder();
    } else {
      // Returns before Insert, so an unknown kind leaves the handle at 0 and nothing in the table.
      return static_cast<int32_t>(StatusCode::kUnsupported);
    }
    *encoder = Zel::Media::Encoders().Insert(std::move(object));
    return 0;
  } catch (...) {
    return static_cast<int32_t>(StatusCode::kLibraryError);
  }
}

ZEL_EXPORT int32_t VideoEncoder_Destroy(uint64_t encoder) {
  try {
    // The encoder's mutex is not taken, so this does not wait for a running encode.
    return Zel::Media::Encoders().Remove(encoder)
               ? 0
               : static_cast<int32_t>(StatusCode::kInvalidHandle);
  } catch (...) {
    return static_cast<int32_t>(StatusCode::kLibraryError);
  }
}

ZEL_EXPORT int32_t VideoEncoder_Encode(uint64_t encoder, const uint8_t* luma, const uint8_t* chroma,
                                       uint32_t width, uint32_t height, uint32_t pitch,
                                       const uint8_t** encoded, int32_t* encodedSize,
                                       uint8_t* keyFrame) {
  return EncodePicture(encoder, Zel::Media::Picture420::Nv12(luma, chroma, width, height, pitch),
                       encoded, encodedSize, keyFrame);
}

ZEL_EXPORT int32_t VideoEncoder_EncodePlanes(uint64_t encoder, const uint8_t* const planes[3],
                                             const uint32_t pitches[3], uint32_t width,
                                             uint32_t height, const uint8_t** encoded,
                                             int32_t* encodedSize, uint8_t* keyFrame) {
  Zel::Media::Picture420 picture;
  // With either array null the picture keeps its default planes and still goes through
  // EncodePicture, which clears the outputs and checks the handle.
  if (planes != nullptr && pitches != nullptr) {
    for (int plane = 0; plane < 3; ++plane) {
      picture.planes[plane] = planes[plane];
      picture.pitches[plane] = pitches[plane];
    }
  }
  picture.width = width;
  picture.height = height;
  return EncodePicture(encoder, picture, encoded, encodedSize, keyFrame);
}

ZEL_EXPORT int32_t VideoEncoder_SetTargetBitrate(uint64_t encoder, uint32_t mode, uint32_t a,
                                                 uint32_t b) {
  try {
    std::shared_ptr<EncoderObject> object = Zel::Media::Encoders().Find(encoder);
    if (!object) return static_cast<int32_t>(StatusCode::kInvalidHandle);
    // The same mutex is held during an encode, so a new bitrate takes effect between pictures, not
    // within one.
    MutexLock lock(object->mutex);
    return object->encoder->SetTargetBitrate(mode, a, b).value();
  } catch (...) {
    return static_cast<int32_t>(StatusCode::kLibraryError);
  }
}

}  // extern "C"
