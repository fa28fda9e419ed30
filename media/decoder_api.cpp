// The exported VideoDecoder_* functions: handle checks, one lock per decoder, and no exception
// across the C boundary.
#include <exception>
#include <memory>

#include "media/annotated_mutex.h"
#include "media/decompressor_callbacks.h"
#include "media/handle_table.h"
#include "media/picture_renderer.h"
#include "media/video_decoder.h"
#include "outside/zel_media.h"
#include "platform/no_destructor.h"

namespace Zel::Media {
namespace {

// One decoder handle. `mutex` serialises decoding, rendering and the settings; the callbacks
// have their own lock so that they can be registered while a picture decodes. The callbacks
// run with `mutex` held, on the decoding thread; they may call the decoder's other functions
// (the mutex is recursive) but not decode with it: that would replace the picture they are
// being handed.
struct DecoderObject {
  // Members are destroyed in reverse order, so the callbacks go first and the mutex outlives the
  // decoder and the renderer it guards.
  RecursiveMutex mutex;
  VideoDecoder decoder ZEL_GUARDED_BY(mutex);
  PictureRenderer renderer ZEL_GUARDED_BY(mutex);
  // True while the callbacks run. A callback's call back into the decoder comes on the thread that
  // already holds the recursive mutex, so the lock would let it through; this flag is what makes
  // DecompressImage, QueueImage and TakeImage refuse it.
  bool notifying ZEL_GUARDED_BY(mutex) = false;
  DecompressorCallbacks callbacks;
};

// Never destroyed: other libraries' static destructors may still destroy their handles.
HandleTable<DecoderObject>& Decoders() {
  // Built on first use, which the language makes safe when several threads arrive at once.
  static Platform::NoDestructor<HandleTable<DecoderObject>> table;
  return table.get();
}

// Looks the handle up, runs the body on its decoder and turns the resulting Status into the C
// return value. The shared pointer held here keeps the decoder alive for the whole call, even if
// another thread destroys the handle meanwhile. Bodies take the lock themselves, so it is released
// before that pointer can let go of the object and its mutex.
template <typename Body>
int32_t WithDecoder(uint64_t handle, Body body) {
  try {
    std::shared_ptr<DecoderObject> object = Decoders().Find(handle);
    if (!object) return static_cast<int32_t>(StatusCode::kInvalidHandle);
    return body(*object).value();
  } catch (...) {
    return static_cast<int32_t>(StatusCode::kLibraryError);
  }
}

// Hands the decoded picture to the callbacks in NV12; called with the decoder's lock held.
void NotifyCallbacks(DecoderObject& object, uint64_t timeStamp) ZEL_REQUIRES(object.mutex) {
  const AVFrame* picture = object.decoder.picture();
  // Checked before the conversion, so that a decoder without callbacks doesn't pay for NV12 on
  // every picture.
  if (picture == nullptr || object.callbacks.empty()) return;
  ZelDecodedPicture decoded{};
  // A failed conversion only skips the callbacks: the caller still gets the status of the decode
  // itself.
  if (!object.renderer.ToNv12(*picture, &decoded).ok()) return;
  decoded.timeStamp = timeStamp;
  decoded.keyFrame = object.decoder.lastWasKeyFrame() ? 1 : 0;
  object.notifying = true;
  object.callbacks.Notify(decoded);
  object.notifying = false;
}

}  // namespace
}  // namespace Zel::Media

using Zel::Media::DecoderObject;
using Zel::Media::RecursiveMutexLock;
using Zel::Media::Status;
using Zel::Media::StatusCode;

extern "C" {

ZEL_EXPORT int32_t VideoDecoder_Create(uint64_t* decoder) {
  if (decoder == nullptr) return static_cast<int32_t>(StatusCode::kInvalidArgument);
  try {
    *decoder = Zel::Media::Decoders().Insert(std::make_shared<DecoderObject>());
    return 0;
  } catch (...) {
    *decoder = 0;
    return static_cast<int32_t>(StatusCode::kLibraryError);
  }
}

// Only takes the handle out of the table, without the decoder's lock. If another thread is inside
// a call on this decoder, the object lives until that call drops its reference.
ZEL_EXPORT int32_t VideoDecoder_Destroy(uint64_t decoder) {
  try {
    std::shared_ptr<DecoderObject> object = Zel::Media::Decoders().Remove(decoder);
    return object ? 0 : static_cast<int32_t>(StatusCode::kInvalidHandle);
  } catch (...) {
    return static_cast<int32_t>(StatusCode::kLibraryError);
  }
}

ZEL_EXPORT int32_t VideoDecoder_DecompressImage(uint64_t decoder, const FrameRef* frame) {
  return Zel::Media::WithDecoder(decoder, [frame](DecoderObject& object) {
    // Tested after the handle lookup, so an unknown handle is reported first even when the frame
    // is null too.
    if (frame == nullptr) return Status::InvalidArgument("frame is null");
    RecursiveMutexLock lock(object.mutex);
    if (object.notifying) return Status::InvalidArgument("decoding from a decompressor callback");
    Status status = object.decoder.Decompress(*frame);
    // An all-zero reference, which resets the decoder, can succeed as well; it has no picture
    // description and so no time stamp to notify with.
    if (status.ok() && frame->picture != nullptr) {
      Zel::Media::NotifyCallbacks(object, frame->picture->timeStamp);
    }
    return status;
  });
}

ZEL_EXPORT int32_t VideoDecoder_QueueImage(uint64_t decoder, const FrameRef* frame) {
  return Zel::Media::WithDecoder(decoder, [frame](DecoderObject& object) {
    if (frame == nullptr) return Status::InvalidArgument("frame is null");
    RecursiveMutexLock lock(object.mutex);
    if (object.notifying) return Status::InvalidArgument("decoding from a decompressor callback");
    // The payload is copied into the run, so the caller may reuse its buffer on return. Callbacks
    // aren't told here but when TakeImage hands the picture back.
    return object.decoder.Queue(*frame);
  });
}

// Gives back at most one sample per call, so callers loop until `taken` is 0. A nonzero `taken`
// with an error status means that this sample failed, not that the queue is empty. For example,
// three samples queued from a key frame are all still held: without drain `taken` is 0, with drain
// three calls set it to 1 and the fourth to 0.
ZEL_EXPORT int32_t VideoDecoder_TakeImage(uint64_t decoder, uint32_t drain, uint32_t* taken,
                                          uint64_t* timeStamp) {
  uint32_t ignoredTaken = 0;
  uint64_t ignoredTime = 0;
  // Null outputs are replaced by locals, and both are cleared before the lookup, so that an
  // unknown handle also leaves zeros behind.
  uint32_t* cameBack = taken != nullptr ? taken : &ignoredTaken;
  uint64_t* time = timeStamp != nullptr ? timeStamp : &ignoredTime;
  *cameBack = 0;
  *time = 0;
  return Zel::Media::WithDecoder(decoder, [&](DecoderObject& object) {
    RecursiveMutexLock lock(object.mutex);
    if (object.notifying) return Status::InvalidArgument("decoding from a decompressor callback");
    bool came = false;
    Status status = object.decoder.Take(drain != 0, &came, time);
    *cameBack = came ? 1 : 0;
    // A failed sample still counts as taken and has its time stamp set, but there is no picture to
    // hand to the callbacks.
    if (came && status.ok()) Zel::Media::NotifyCallbacks(object, *time);
    return status;
  });
}

ZEL_EXPORT int32_t VideoDecoder_GetRenderInfo(uint64_t decoder, RenderInfo* info) {
  return Zel::Media::WithDecoder(decoder, [info](DecoderObject& object) {
    if (info == nullptr) return Status::InvalidArgument("info is null");
    RecursiveMutexLock lock(object.mutex);
    *info = object.decoder.info();
    return Status::Ok();
  });
}

ZEL_EXPORT int32_t VideoDecoder_AssignBuffer(uint64_t decoder, uint8_t* const planes[3],
                                             const uint32_t pitches[3], uint32_t lines) {
  return Zel::Media::WithDecoder(decoder, [&](DecoderObject& object) {
    // The lock RenderImage holds too, so the target can't change while another thread draws into
    // it.
    RecursiveMutexLock lock(object.mutex);
    return object.renderer.AssignBuffer(planes, pitches, lines);
  });
}

ZEL_EXPORT int32_t VideoDecoder_SetOutputSize(uint64_t decoder, uint32_t width, uint32_t height) {
  return Zel::Media::WithDecoder(decoder, [&](DecoderObject& object) {
    // `notifying` isn't tested here or in the other renderer calls: they don't decode, so a
    // callback may make them.
    RecursiveMutexLock lock(object.mutex);
    return object.renderer.SetOutputSize(width, height);
  });
}

ZEL_EXPORT int32_t VideoDecoder_SetZoom(uint64_t decoder, const int32_t* rectangle) {
  return Zel::Media::WithDecoder(decoder, [&](DecoderObject& object) {
    RecursiveMutexLock lock(object.mutex);
    return object.renderer.SetZoom(rectangle);
  });
}

ZEL_EXPORT int32_t VideoDecoder_RenderImage(uint64_t decoder, const FrameRef* /*frame*/,
                                            int32_t* width, int32_t* height) {
  int32_t ignoredWidth = 0;
  int32_t ignoredHeight = 0;
  int32_t* drawnWidth = width != nullptr ? width : &ignoredWidth;
  int32_t* drawnHeight = height != nullptr ? height : &ignoredHeight;
  *drawnWidth = *drawnHeight = 0;
  // The last decoded picture is drawn; the frame only names it (it may be a header copy).
  return Zel::Media::WithDecoder(decoder, [&](DecoderObject& object) {
    RecursiveMutexLock lock(object.mutex);
    const AVFrame* picture = object.decoder.picture();
    // The case before the first picture and after a reset; the drawn size stays 0 by 0.
    if (picture == nullptr) return Status(StatusCode::kNotReady, "no decoded picture");
    return object.renderer.Render(*picture, drawnWidth, drawnHeight);
  });
}

ZEL_EXPORT int32_t VideoDecoder_RegisterDecompressorCallback(uint64_t decoder, uint32_t identifier,
                                                             IZelDecompressorCallback* callback) {
  return Zel::Media::WithDecoder(decoder, [&](DecoderObject& object) {
    if (callback == nullptr) return Status::InvalidArgument("callback is null");
    // Taking `object.mutex` here would make the caller wait for another thread's decode and its
    // callbacks to end.
    object.callbacks.Register(identifier, callback);
    return Status::Ok();
  });
}

ZEL_EXPORT int32_t VideoDecoder_DeregisterDecompressorCallback(uint64_t decoder,
                                                               IZelDecompressorCallback* callback) {
  return Zel::Media::WithDecoder(decoder, [&](DecoderObject& object) {
    if (callback == nullptr) return Status::InvalidArgument("callback is null");
    // A callback is looked up by its pointer alone; the identifier given at registration isn't
    // needed.
    if (!object.callbacks.Deregister(callback)) {
      return Status::InvalidArgument("callback was not registered");
    }
    return Status::Ok();
  });
}

}  // extern "C"
