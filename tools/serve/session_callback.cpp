// The session's callback object: copies into the inbox, one wake per non-empty turn.
#include "tools/serve/session_callback.h"

namespace ZelServe {

// Carries a streamer's events from its threads to the session. OnFrame and OnStatus build an event
// and Push appends it under the lock, calling wake_ only for the first one since TakeAll last
// emptied the inbox.
HRESULT SessionCallback::QueryInterface(REFIID iid, void** object) {
  return Zelstream::QueryCallbackInterface(iid, object, this, nullptr);
}

HRESULT SessionCallback::OnFrame(int64_t, const SampleHeader* header, const PictureInfo* picture,
                                 const uint8_t* payload, uint32_t payloadLength,
                                 const Zel::DeliveryInfo* info) {
  try {
    StreamerEvent event;
    event.CopyFrom(header, picture, info);
    if (payload != nullptr) event.payload = payloads_->Copy(payload, payloadLength);
    // Counted before Push: otherwise a TakeAll in between could subtract the picture first and
    // wrap the unsigned count.
    ++waitingPictures_;
    Push(std::move(event));
  } catch (...) {
    // Out of memory: the picture is lost, the component goes on.
  }
  return S_OK;
}

HRESULT SessionCallback::OnStatus(uint32_t status) {
  try {
    StreamerEvent event;
    event.isStatus = true;
    event.status = status;
    Push(std::move(event));
  } catch (...) {
  }
  return S_OK;
}

void SessionCallback::Push(StreamerEvent event) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_.push_back(std::move(event));
    wake = !woken_ && !muted_;
    woken_ = woken_ || wake;
  }
  // Called with the lock released, so that a wake function may itself call TakeAll without a
  // deadlock.
  if (wake) wake_();
}

void SessionCallback::TakeAll(std::vector<StreamerEvent>& into) {
  into.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    into.swap(inbox_);
    woken_ = false;
  }
  size_t pictures = 0;
  for (const StreamerEvent& event : into) pictures += event.isStatus ? 0 : 1;
  waitingPictures_ -= pictures;
}

}  // namespace ZelServe
