// The transfer of a time range into fragmented MP4 pieces.
#include "tools/serve/export_job.h"

#include <chrono>
#include <stdexcept>

#include "media/tools/sample.h"

namespace ZelServe {
namespace {

// Records per transfer call: one fragment each.
constexpr uint32_t kChunk = 32;
// 1000 ms / 40 ms gives 25 pictures per second.
constexpr uint64_t kTimelapseFrameMs = 40;

}  // namespace

ExportJob::ExportJob(uint64_t server, int64_t channelId, StoreTime from, StoreTime to,
                     uint32_t everySeconds)
    : from_(from), to_(to), every_(everySeconds) {
  // The writer's output collects in pending_ until Take. The callback holds this, so the job must
  // stay at one address while the writer lives.
  const Zel::Media::Status opened = writer_.OpenFragmented([this](std::span<const uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return true;
  });
  if (!opened.ok()) throw std::runtime_error(opened.message());
  streamer_ = std::make_unique<Zelstream::StreamerSession>(server, channelId, client_);
}

ExportJob::~ExportJob() {
  // Covers a job dropped before Finish. After Finish the flag is false, which also keeps this from
  // using the streamer that Finish released.
  if (transferOpen_) (*streamer_)->EndTransfer();
}

bool ExportJob::Step() {
  bool more = false;
  if (!begun_) {
    begun_ = true;
    // Set before the call, so that the destructor ends the transfer even if BeginTransfer throws.
    transferOpen_ = true;
    const uint64_t from = from_;
    const uint64_t to = to_;
    more = (*streamer_)->BeginTransfer(&from, &to, every_, kChunk, 0) != 0;
  } else {
    more = (*streamer_)->TransferNext(every_) != 0;
  }
  // Runs even when more is false, as the last call may have delivered pictures too. The flush then
  // puts this step's bytes within reach of Take.
  Drain();
  const Zel::Media::Status flushed = writer_.Flush();
  if (!flushed.ok()) throw std::runtime_error(flushed.message());
  return more;
}

void ExportJob::Drain() {
  // The transfer delivers on this thread, so the pictures are already queued and a wait of zero is
  // enough.
  while (std::optional<Zelstream::Picture> picture = client_.Next(std::chrono::milliseconds(0))) {
    Zel::Media::SampleDescription description;
    description.codecType = picture->header.codecType;
    description.timeStamp = picture->time();
    if (pictures_ == 0) firstTime_ = picture->time();
    // A time-lapse plays its key frames at an even rate, whatever their recorded spacing.
    if (every_ != 0) description.timeStamp = firstTime_ + pictures_ * kTimelapseFrameMs;
    description.width = picture->picture.width;
    description.height = picture->picture.height;
    description.keyFrame = picture->keyFrame();
    const Zel::Media::Sample sample = Zel::Media::Sample::Build(description, picture->payload);
    const Zel::Media::Status status = writer_.Write(sample);
    if (!status.ok()) throw std::runtime_error(status.message());
    ++pictures_;
  }
}

// Ends the transfer before releasing the streamer it runs on. Step must not be called afterwards,
// because streamer_ is then null.
void ExportJob::Finish() {
  if (transferOpen_) {
    (*streamer_)->EndTransfer();
    transferOpen_ = false;
  }
  streamer_.reset();
  // Without a picture nothing was written, so the writer is not closed and no bytes are added.
  if (pictures_ > 0) {
    const Zel::Media::Status closed = writer_.Close();
    if (!closed.ok()) throw std::runtime_error(closed.message());
  }
}

// Swapping hands the buffer over without a copy and leaves pending_ empty for the next step.
std::vector<uint8_t> ExportJob::Take() {
  std::vector<uint8_t> taken;
  taken.swap(pending_);
  return taken;
}

}  // namespace ZelServe
