// Ownership of one live stream handle of the recording store, and the records the component
// exchanges with it.
#pragma once

#include <cstdint>
#include <utility>

#include "outside/zel_dbi.h"

namespace Zel {

// The value the fifth argument of ZelLiveStream_Open points to.
inline constexpr uint32_t kLiveOpenMode = 3;

// What the component streams: the pictures of one channel.
inline LiveOpenRequest ChannelPicturesRequest(int64_t channelId) noexcept {
  return LiveOpenRequest{sizeof(LiveOpenRequest), 1, channelId};
}

// The parameters a stream is opened with: a continuous stream for live playback, a single
// picture for a peek; the viewer's frame interval in both.
inline StreamParameters OpenParameters(uint32_t frameInterval, bool continuous) noexcept {
  return StreamParameters{
      sizeof(StreamParameters), 0, 0, 0, 1, continuous ? uint8_t{1} : uint8_t{0}, 0, frameInterval};
}

// Sets the fields the caller fills before every ZelLiveStream_GetData.
inline void PrepareLiveFetch(LiveDataRecord& record) noexcept {
  record.structSize = sizeof(LiveDataRecord);
  record.requestKind = 8;
}

// True when a fetched record carries a picture that can be handed on.
inline bool CarriesPicture(const LiveDataRecord& record) noexcept {
  return record.frame.header != nullptr && record.frame.payload != nullptr &&
         record.frame.picture != nullptr;
}

// Owns a live stream handle from its creation and destroys it exactly once: by Destroy or on
// destruction. The result of ZelLiveStream_Destroy is not looked at.
class LiveStreamOwner {
 public:
  // Creates a live stream on `server`; throws DBIException when the store refuses.
  static LiveStreamOwner Create(uint64_t server);

  LiveStreamOwner(LiveStreamOwner&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  LiveStreamOwner& operator=(LiveStreamOwner&&) = delete;
  LiveStreamOwner(const LiveStreamOwner&) = delete;
  LiveStreamOwner& operator=(const LiveStreamOwner&) = delete;
  ~LiveStreamOwner() { Destroy(); }

  uint64_t get() const noexcept { return handle_; }
  void Destroy() noexcept;

 private:
  explicit LiveStreamOwner(uint64_t handle) noexcept : handle_(handle) {}

  uint64_t handle_ = 0;
};

}  // namespace Zel
