// RunEncoder: a run's drawn JPEG pictures encoded in their order on a thread of its own.
#include "pipeline/run_encoder.h"

#include <utility>

#include "outside/zel_media.h"

namespace Zel {
namespace {

// Pictures queued at most: the worker draws faster than one thread encodes only under load,
// and each queued picture holds a copy of the render buffer.
constexpr std::size_t kMostQueued = 8;

}  // namespace

// Release joins the thread first; destroying a std::thread that is still joinable would terminate
// the process.
RunEncoder::~RunEncoder() { Release(); }

// The caller holds lock_. The request is cleared before the attempt, so when no encoder can be
// made encoder_ stays 0 and the next Ready tries again.
void RunEncoder::RenewIfAsked() {
  // Only while no encoding runs with the encoder: from the thread itself, or before it starts.
  if (!renew_) return;
  renew_ = false;
  if (encoder_ != 0) VideoEncoder_Destroy(encoder_);
  encoder_ = 0;
  uint64_t made = 0;
  if (VideoEncoder_Create(&made, kVideoEncoderJpeg) != 0 || made == 0) return;
  encoder_ = made;
  if (haveBitrate_) VideoEncoder_SetTargetBitrate(encoder_, bitrate_[0], bitrate_[1], bitrate_[2]);
}

bool RunEncoder::Ready() {
  const std::lock_guard<std::mutex> hold(lock_);
  // A running thread may be encoding with the encoder outside the lock, so the renewal is then
  // left to Work.
  if (!thread_.joinable()) RenewIfAsked();
  if (encoder_ == 0) {
    uint64_t made = 0;
    if (VideoEncoder_Create(&made, kVideoEncoderJpeg) != 0 || made == 0) return false;
    encoder_ = made;
    if (haveBitrate_)
      VideoEncoder_SetTargetBitrate(encoder_, bitrate_[0], bitrate_[1], bitrate_[2]);
  }
  if (thread_.joinable()) return true;
  // An earlier StopThread leaves the flag set, and the new thread would return at once.
  stop_ = false;
  try {
    thread_ = std::thread([this] { Work(); });
  } catch (...) {
    return false;
  }
  return true;
}

std::unique_ptr<RunEncode> RunEncoder::NewPicture() {
  std::unique_ptr<RunEncode> picture = std::move(spare_);
  if (!picture) picture = std::make_unique<RunEncode>();
  return picture;
}

void RunEncoder::Submit(std::unique_ptr<RunEncode> picture) {
  std::unique_lock<std::mutex> hold(lock_);
  // Encoded pictures waiting to be taken do not count: with 10 queued and 3 of them encoded, 7 < 8
  // lets another in. The thread must be running, or a full queue would never drain.
  changed_.wait(hold, [this] { return queue_.size() - encoded_ < kMostQueued; });
  queue_.push_back(std::move(picture));
  changed_.notify_all();
}

std::unique_ptr<RunEncode> RunEncoder::Take(bool wait) {
  std::unique_lock<std::mutex> hold(lock_);
  // Checked before waiting, since with nothing queued no encoding would come to end the wait.
  if (queue_.empty()) return nullptr;
  if (wait) changed_.wait(hold, [this] { return encoded_ > 0; });
  if (encoded_ == 0) return nullptr;
  std::unique_ptr<RunEncode> picture = std::move(queue_.front());
  queue_.pop_front();
  // Removing the front shifts the rest, so the count moves along: 5 queued with 2 encoded become 4
  // with 1, and queue_[encoded_] is still the same picture.
  --encoded_;
  changed_.notify_all();
  return picture;
}

// Lets go of the receiver now rather than at the next use, but keeps planes and capacity, so a
// next picture that fits needs no allocation.
void RunEncoder::Recycle(std::unique_ptr<RunEncode> picture) {
  picture->receiver = nullptr;
  picture->encoded.clear();
  spare_ = std::move(picture);
}

bool RunEncoder::pending() {
  const std::lock_guard<std::mutex> hold(lock_);
  return !queue_.empty();
}

void RunEncoder::Work() {
  std::unique_lock<std::mutex> hold(lock_);
  while (true) {
    changed_.wait(hold, [this] { return stop_ || encoded_ < queue_.size(); });
    // Stopping goes before queued work; whatever is not encoded yet stays in the queue.
    if (stop_) return;
    // Refers to the RunEncode itself, not to its slot, so Submit and Take may change the deque
    // while the lock is off.
    RunEncode& picture = *queue_[encoded_];
    RenewIfAsked();
    const uint64_t encoder = encoder_;
    hold.unlock();
    // The queued picture is this thread's alone until it is counted as encoded.
    const PlaneLayout planes = PlanesOf(picture.planes.get(), picture.pitch, picture.lines);
    const uint8_t* const source[3] = {planes.planes[0], planes.planes[1], planes.planes[2]};
    const uint8_t* encoded = nullptr;
    int32_t encodedSize = 0;
    picture.status =
        VideoEncoder_EncodePlanes(encoder, source, planes.pitches, picture.width, picture.height,
                                  &encoded, &encodedSize, &picture.keyFrame);
    if (picture.status == 0 && encoded != nullptr && encodedSize > 0) {
      picture.encoded.assign(encoded, encoded + encodedSize);
    }
    hold.lock();
    // Counted even when the encoding failed, so that Take returns the picture with its status
    // instead of waiting for it forever.
    ++encoded_;
    changed_.notify_all();
  }
}

void RunEncoder::StopThread() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock, so the thread cannot miss it between testing its condition and going to
    // sleep.
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RunEncoder::Finish() { StopThread(); }

void RunEncoder::Drop() {
  StopThread();
  // The thread is gone: nothing else touches the queue.
  std::deque<std::unique_ptr<RunEncode>> dropped;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Swapped out so that the pictures, and the receivers they hold, are destroyed after the lock
    // is released.
    dropped.swap(queue_);
    encoded_ = 0;
  }
}

void RunEncoder::SetTargetBitrate(uint32_t mode, uint32_t first, uint32_t second) {
  const std::lock_guard<std::mutex> hold(lock_);
  haveBitrate_ = true;
  bitrate_[0] = mode;
  bitrate_[1] = first;
  bitrate_[2] = second;
  if (encoder_ != 0) VideoEncoder_SetTargetBitrate(encoder_, mode, first, second);
}

void RunEncoder::ForgetSettings() {
  const std::lock_guard<std::mutex> hold(lock_);
  haveBitrate_ = false;
  renew_ = encoder_ != 0;
}

void RunEncoder::Release() {
  // Must come before the lock is taken: StopThread locks the same non-recursive mutex, and the
  // thread needs it to finish.
  Drop();
  const std::lock_guard<std::mutex> hold(lock_);
  if (encoder_ != 0) VideoEncoder_Destroy(encoder_);
  encoder_ = 0;
  renew_ = false;
}

}  // namespace Zel
