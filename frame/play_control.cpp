// The play control: the request taken whole, the locate hand-shake and the status
// notifications.
#include "frame/play_control.h"

#include <utility>

#include "frame/slot_failure.h"

namespace Zel {

// Both ids must be non-zero to wait, so a request with sample id 0 goes straight on. The event is
// manual-reset and stays set until the next Request, so a locate served between the check and the
// wait still ends the wait at once.
void PlayControl::WaitForPendingLocate(int64_t sampleId, uint32_t waitLocateMs) const noexcept {
  if (sampleId != 0 && locateSampleId.load() != 0) {
    WaitForSingleObject(locateDoneEvent.get(), waitLocateMs);
  }
}

PlayRequest PlayControl::Current() const {
  // Request writes these values under the same lock; without it the mode of one request could be
  // paired with the text of another.
  Platform::CriticalSectionLock lock(positionLock);
  return PlayRequest{playMode.load(), playSpeed.load(), positionText, locateSampleId.load(),
                     serial_.load()};
}

bool PlayControl::HasPositionText() const {
  Platform::CriticalSectionLock lock(positionLock);
  return !positionText.empty();
}

void PlayControl::ClearPositionText(uint64_t serial) {
  Platform::CriticalSectionLock lock(positionLock);
  // Request raises the serial under this lock, so no newer text slips in between comparison and
  // clear. A request that is not taken keeps the serial, but its text is empty, so no position is
  // lost.
  if (serial_.load() == serial) positionText.clear();
}

bool PlayControl::SetPlayModeFrom(int32_t served, int32_t next) noexcept {
  return playMode.compare_exchange_strong(served, next);
}

bool PlayControl::SetPlayModeFrom(int32_t served, int32_t next, uint64_t servedSerial) noexcept {
  Platform::CriticalSectionLock lock(positionLock);
  // The mode alone cannot tell two requests apart: if Pause was served as serial 7 and the client
  // asks for Pause again, the serial is 8 and the change is refused.
  if (serial_.load() != servedSerial) return false;
  return playMode.compare_exchange_strong(served, next);
}

void PlayControl::CompleteLocate(int64_t served) noexcept {
  if (served == 0) return;
  // With 5 served but 6 already stored by a client, the exchange fails: 6 stays pending and the
  // event is not signalled.
  if (locateSampleId.compare_exchange_strong(served, 0)) SetEvent(locateDoneEvent.get());
}

void PlayControl::SetCallbacks(Orlib::ComPtr<IZelMediaStreamerCallback> client,
                               Orlib::ComPtr<IZelMediaStreamerCallbackEx> holder) {
  {
    // The worker copies both pointers under the same lock; the old ones are released after
    // it, outside, since a release may run the client's code.
    Platform::CriticalSectionLock lock(callbackLock);
    callback.Swap(client);
    callbackHolder.Swap(holder);
  }
}

void PlayControl::ReleaseCallback() noexcept {
  Orlib::ComPtr<IZelMediaStreamerCallback> released;
  {
    Platform::CriticalSectionLock lock(callbackLock);
    released = std::move(callback);
  }
  released.Reset();
}

Orlib::ComPtr<IZelMediaStreamerCallback> PlayControl::CopyCallback() const {
  Platform::CriticalSectionLock lock(callbackLock);
  return callback;
}

Orlib::ComPtr<IZelMediaStreamerCallbackEx> PlayControl::CopyCallbackHolder() const {
  Platform::CriticalSectionLock lock(callbackLock);
  return callbackHolder;
}

void PlayControl::NotifyStatus(uint32_t status) noexcept {
  // The copy holds its own reference, so the client outlives the call even if ReleaseCallback runs
  // meanwhile, and OnStatus runs without callbackLock held.
  const Orlib::ComPtr<IZelMediaStreamerCallback> client = CopyCallbackNoThrow();
  if (client.ExpectNotEmpty()) NotifyStatusTo(client, status);
}

void PlayControl::NotifyStatusIfRegistered(uint32_t status) noexcept {
  const Orlib::ComPtr<IZelMediaStreamerCallback> client = CopyCallbackNoThrow();
  if (client) NotifyStatusTo(client, status);
}

Orlib::ComPtr<IZelMediaStreamerCallback> PlayControl::CopyCallbackNoThrow() const noexcept {
  // The callers are noexcept, so an exception from the lock would end the process; here it counts
  // as no client registered.
  try {
    return CopyCallback();
  } catch (...) {
    return nullptr;
  }
}

void PlayControl::NotifyStatusTo(const Orlib::ComPtr<IZelMediaStreamerCallback>& client,
                                 uint32_t status) noexcept {
  // The client's own failure is its business; it must not end the worker.
  GuardSlot("OnStatus", [&client, status] { client->OnStatus(status); });
}

}  // namespace Zel
