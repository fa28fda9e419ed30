// The queue of pictures of one live stream: at most two seconds of pictures (by their time
// stamps); on overflow the oldest are dropped up to the next key frame, and differential
// pictures that arrive with no key frame to decode from are dropped until one comes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace Zel::DBI {

// One picture offered to live streams; the bytes are shared by every stream that queues it.
struct LivePicture {
  int64_t sampleId = 0;
  int64_t channelId = 0;
  uint64_t time = 0;  // store time value
  uint8_t differentialType = 0;
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // the whole sample
  uint32_t flags = 0;                                 // kLiveFlag* set when queued
};

// streamFlags of a live record.
inline constexpr uint32_t kLiveFlagKeyFrame = 1;   // the picture is a key frame
inline constexpr uint32_t kLiveFlagAfterDrop = 2;  // pictures were dropped just before it
inline constexpr uint32_t kLiveFlagPeek = 4;       // queued by ZelLiveStream_PeekPicture

class LiveQueue {
 public:
  static constexpr int64_t kSpanMs = 2000;
  // A bound on the count as well, for pictures whose time stamps do not advance.
  static constexpr size_t kMaxPictures = 4096;

  void Push(LivePicture picture);
  // The oldest picture, if any.
  std::optional<LivePicture> Pop();
  void Clear();

  bool empty() const { return pictures_.empty(); }
  size_t size() const { return pictures_.size(); }
  // Pictures dropped since the stream began.
  uint64_t dropped() const { return dropped_; }

 private:
  void DropOverflow();

  std::deque<LivePicture> pictures_;
  bool awaitingKeyFrame_ = false;
  bool dropPending_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace Zel::DBI
