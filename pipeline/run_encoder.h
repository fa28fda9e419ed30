// The JPEG pictures of a catch-up run encoded on a helper thread while the streamer's worker
// draws the next ones; the worker hands them on in their order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Utils/ComPointerUtils.h"
#include "frame/zel_media_streamer_api.h"
#include "outside/sample_records.h"
#include "pipeline/render_buffer.h"

namespace Zel {

// One drawn picture of a run on its way to the client.
struct RunEncode {
  // A copy of the render buffer as the picture was drawn into it.
  AlignedBuffer planes;
  std::size_t capacity = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  uint32_t lines = 0;
  // What it is handed on with.
  SampleHeader header{};
  PictureInfo picture{};
  DeliveryInfo info{};
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver;
  // The encoding: asked for a key frame on the way in, whether it is one on the way out.
  uint8_t keyFrame = 0;
  int32_t status = 0;
  std::vector<uint8_t> encoded;
};

// A JPEG encoder of its own on a thread of its own, while a run has pictures to encode. The
// encoder stays from one run to the next with the playback's bit rate setting; the thread goes
// at the end of each run (Finish) or when the run is given up (Drop). Submit, Take, Finish and
// Drop come from one thread at a time (the pipeline's deliverLock); SetTargetBitrate from any.
class RunEncoder {
 public:
  RunEncoder() = default;
  RunEncoder(const RunEncoder&) = delete;
  RunEncoder& operator=(const RunEncoder&) = delete;
  ~RunEncoder();

  // Whether a picture can be encoded here now (the encoder and its thread can be had).
  bool Ready();
  // A picture's buffer, reused from one handed back when there is one.
  std::unique_ptr<RunEncode> NewPicture();
  // Queues a drawn picture; waits while too many are queued.
  void Submit(std::unique_ptr<RunEncode> picture);
  // The oldest queued picture once it is encoded (with `wait`, waits for it); null when
  // nothing is queued or, without `wait`, it is not encoded yet.
  std::unique_ptr<RunEncode> Take(bool wait);
  // Gives a taken picture's buffer back for reuse.
  void Recycle(std::unique_ptr<RunEncode> picture);
  bool pending();
  // No more pictures for now: the thread goes (the queue is empty).
  void Finish();
  // Every queued picture dropped unencoded (the one being encoded is finished first), the
  // thread gone.
  void Drop();
  // The playback's setting (VideoEncoder_SetTargetBitrate), kept for this encoder too.
  void SetTargetBitrate(uint32_t mode, uint32_t first, uint32_t second);
  // The playback's encoder was made anew: this one is too, with no setting, before it next
  // encodes.
  void ForgetSettings();
  // The encoder gone (the streamer stops); a later run makes it again.
  void Release();

 private:
  void Work();
  void StopThread();
  void RenewIfAsked();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<RunEncode>> queue_;  // in order; the encoded ones at the front
  std::size_t encoded_ = 0;                       // how many at the front are encoded
  bool stop_ = false;
  std::thread thread_;
  uint64_t encoder_ = 0;
  bool renew_ = false;  // ForgetSettings came
  bool haveBitrate_ = false;
  uint32_t bitrate_[3] = {};
  std::unique_ptr<RunEncode> spare_;  // a handed-back picture's buffer
};

}  // namespace Zel
