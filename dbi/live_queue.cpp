// Overflow handling of the live queue.
#include "dbi/live_queue.h"

namespace Zel::DBI {

void LiveQueue::Push(LivePicture picture) {
  const bool key = picture.differentialType == 0;
  if (!key && awaitingKeyFrame_) {
    ++dropped_;
    dropPending_ = true;
    return;
  }
  awaitingKeyFrame_ = false;
  if (key) picture.flags |= kLiveFlagKeyFrame;
  if (dropPending_) {
    picture.flags |= kLiveFlagAfterDrop;
    dropPending_ = false;
  }
  pictures_.push_back(std::move(picture));
  DropOverflow();
}

void LiveQueue::DropOverflow() {
  const auto span = [this] {
    return static_cast<int64_t>(pictures_.back().time) -
           static_cast<int64_t>(pictures_.front().time);
  };
  if (span() <= kSpanMs && pictures_.size() <= kMaxPictures) return;
  // Drop the oldest picture and everything up to the next key frame, as often as needed.
  while (!pictures_.empty() && (span() > kSpanMs || pictures_.size() > kMaxPictures)) {
    pictures_.pop_front();
    ++dropped_;
    while (!pictures_.empty() && pictures_.front().differentialType != 0) {
      pictures_.pop_front();
      ++dropped_;
    }
  }
  if (pictures_.empty()) {
    // The newest picture was differential and went with its predecessors.
    awaitingKeyFrame_ = true;
    dropPending_ = true;
  } else {
    pictures_.front().flags |= kLiveFlagAfterDrop;
  }
}

std::optional<LivePicture> LiveQueue::Pop() {
  if (pictures_.empty()) return std::nullopt;
  LivePicture picture = std::move(pictures_.front());
  pictures_.pop_front();
  return picture;
}

void LiveQueue::Clear() {
  pictures_.clear();
  awaitingKeyFrame_ = false;
  dropPending_ = false;
}

}  // namespace Zel::DBI
