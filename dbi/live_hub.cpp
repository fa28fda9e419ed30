// Delivery of new samples to live streams without duplicates between the two paths.
#include "dbi/live_hub.h"

#include <algorithm>

namespace Zel::DBI {

void LiveHub::Attach(const std::shared_ptr<LiveStreamCore>& stream) {
  MutexLock lock(mutex_);
  streams_.push_back(stream);
}

void LiveHub::Detach(const LiveStreamCore* stream) {
  MutexLock lock(mutex_);
  std::erase_if(streams_, [stream](const auto& entry) { return entry.get() == stream; });
}

bool LiveHub::AnyAttached() const {
  MutexLock lock(mutex_);
  return !streams_.empty();
}

void LiveHub::Reserve(int64_t sampleId) {
  MutexLock lock(mutex_);
  reserved_.insert(sampleId);
}

void LiveHub::Unreserve(int64_t sampleId) {
  MutexLock lock(mutex_);
  reserved_.erase(sampleId);
}

void LiveHub::PublishLocal(const LivePicture& picture) {
  MutexLock lock(mutex_);
  DeliverLocked(picture);
}

void LiveHub::PublishPolled(const std::vector<LivePicture>& pictures, int64_t watermark) {
  MutexLock lock(mutex_);
  for (const LivePicture& picture : pictures) {
    if (reserved_.count(picture.sampleId) == 0) DeliverLocked(picture);
  }
  // Ids up to the watermark will not be polled again.
  reserved_.erase(reserved_.begin(), reserved_.upper_bound(watermark));
}

void LiveHub::DeliverLocked(const LivePicture& picture) {
  // A recorder copies the sample only while streams are attached; one that attached since has
  // missed it.
  if (!picture.bytes) return;
  for (const std::shared_ptr<LiveStreamCore>& stream : streams_) {
    if (stream->channelId() == picture.channelId) stream->Offer(picture);
  }
}

std::vector<StreamParameters> LiveHub::ParametersOf(int64_t channelId) const {
  MutexLock lock(mutex_);
  std::vector<StreamParameters> parameters;
  for (const std::shared_ptr<LiveStreamCore>& stream : streams_) {
    if (stream->channelId() == channelId && stream->receiving()) {
      parameters.push_back(stream->parameters());
    }
  }
  return parameters;
}

}  // namespace Zel::DBI
