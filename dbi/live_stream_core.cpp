// Live stream state: queueing, taking and giving back pictures.
#include "dbi/live_stream_core.h"

#include <algorithm>

#include "dbi/data_block.h"
#include "dbi/sample_check.h"

namespace Zel::DBI {

// Keeps one live stream's state behind a single mutex, as hub deliveries and client calls may come
// from different threads. Offer and QueueNow push pictures into the queue; Take pops the oldest,
// copies its bytes into a registered block and notes the block in handedOut_, and Give releases it
// again. Blocks not given back are released by the destructor.
LiveStreamCore::LiveStreamCore(int64_t channelId, const StreamParameters& parameters)
    : channelId_(channelId), parameters_(parameters) {}

LiveStreamCore::~LiveStreamCore() {
  MutexLock lock(mutex_);
  for (uint8_t* block : handedOut_)
    BlockRegistry::Instance().Release(block, BlockOwner::kLiveStream);
}

void LiveStreamCore::Start() {
  MutexLock lock(mutex_);
  started_ = true;
}

void LiveStreamCore::Stop() {
  MutexLock lock(mutex_);
  started_ = false;
}

void LiveStreamCore::MarkPeeking() {
  MutexLock lock(mutex_);
  peeking_ = true;
}

bool LiveStreamCore::receiving() const {
  MutexLock lock(mutex_);
  return started_ || peeking_;
}

void LiveStreamCore::Offer(const LivePicture& picture) {
  MutexLock lock(mutex_);
  // Checked under the same lock as the push, so no offered sample enters the queue after Stop has
  // returned.
  if (!started_) return;
  queue_.Push(picture);
  SignalLocked();
}

void LiveStreamCore::QueueNow(LivePicture picture) {
  MutexLock lock(mutex_);
  queue_.Push(std::move(picture));
  SignalLocked();
}

void LiveStreamCore::Discard() {
  MutexLock lock(mutex_);
  queue_.Clear();
  SignalLocked();
}

// Runs after each change of the queue, so the event is set exactly while pictures wait. A push
// needs both branches too, because an overflow can leave the queue empty.
void LiveStreamCore::SignalLocked() {
  if (queue_.empty()) {
    dataEvent_.Reset();
  } else {
    dataEvent_.Set();
  }
}

StreamParameters LiveStreamCore::parameters() const {
  MutexLock lock(mutex_);
  return parameters_;
}

void LiveStreamCore::Modify(const StreamParameters& parameters) {
  MutexLock lock(mutex_);
  // Saved before the assignment overwrites it, for the case of a new interval of 0.
  const uint32_t interval = parameters_.frameInterval;
  parameters_ = parameters;
  if (parameters.frameInterval == 0) parameters_.frameInterval = interval;
}

uint64_t LiveStreamCore::dropped() const {
  MutexLock lock(mutex_);
  return queue_.dropped();
}

Status LiveStreamCore::Take(LiveDataRecord* record, bool* got) {
  MutexLock lock(mutex_);
  std::optional<LivePicture> picture = queue_.Pop();
  SignalLocked();
  if (!picture) {
    *got = false;
    return Status::Ok();
  }
  *got = true;
  record->streamFlags = picture->flags;
  record->sampleId = picture->sampleId;
  record->timeStamp = picture->time;
  // Clears pointers left from an earlier use; a null header is how Give recognises a record
  // without a picture.
  record->frame = FrameRef{};
  SampleFacts facts;
  const std::span<const uint8_t> bytes(*picture->bytes);
  // A sample that another writer stored malformed is handed on without a picture.
  if (!CheckSample(bytes, &facts).ok()) return Status::Ok();
  uint8_t* block = BlockRegistry::Instance().Create(bytes, BlockOwner::kLiveStream);
  handedOut_.push_back(block);
  // A 96-byte sample with a 64-byte header gives a payload length of 32.
  record->frame.payloadLength = static_cast<uint32_t>(bytes.size() - facts.headerLength);
  record->frame.payload = block + facts.headerLength;
  record->frame.header = reinterpret_cast<SampleHeader*>(block);
  record->frame.picture = reinterpret_cast<PictureInfo*>(block + kSampleHeaderSize);
  return Status::Ok();
}

Status LiveStreamCore::Give(LiveDataRecord* record) {
  MutexLock lock(mutex_);
  auto* block = reinterpret_cast<uint8_t*>(record->frame.header);
  if (block == nullptr) {
    record->frame = FrameRef{};
    return Status::Ok();
  }
  // The pointer comes from the client, so it must be in this stream's list before anything is
  // released.
  auto found = std::find(handedOut_.begin(), handedOut_.end(), block);
  if (found == handedOut_.end()) {
    return Status::InvalidArgument("the record holds no picture taken from this live stream");
  }
  // Taken off the list first, so the destructor will not release the block a second time.
  handedOut_.erase(found);
  ZEL_DBI_RETURN_IF_ERROR(BlockRegistry::Instance().Release(block, BlockOwner::kLiveStream));
  record->frame = FrameRef{};
  return Status::Ok();
}

}  // namespace Zel::DBI
