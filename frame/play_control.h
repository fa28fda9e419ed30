// The play control of one streamer: the client's play request (mode, speed, position text,
// locate id), the events that carry it to the worker, the locate hand-shake and the status
// notifications to the client callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/Utils/ComPointerUtils.h"
#include "frame/zel_media_streamer_api.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace Zel {

// One play request as the client made it, taken whole: never mixed with an earlier one.
struct PlayRequest {
  int32_t mode = 0;             // the play mode
  double speed = 0.0;           // speed factor of database playback
  std::u16string positionText;  // position of the request, empty for none
  int64_t locateSampleId = 0;   // sample to locate, 0 for none
  uint64_t serial = 0;          // counts the requests taken; 0 before the first
};

// Owned by the streamer; the modes (database, live, transfer) reach it through this interface.
// Client threads make requests and register callbacks; the worker reads the request, changes
// the mode only by compare-exchange and reports statuses. Thread-safe.
class PlayControl {
 public:
  PlayControl() = default;
  PlayControl(const PlayControl&) = delete;
  PlayControl& operator=(const PlayControl&) = delete;

  // A locate request while an earlier one is pending waits up to waitLocateMs for it to be
  // served; the outcome does not matter. Made before Request, outside the caller's locks.
  void WaitForPendingLocate(int64_t sampleId, uint32_t waitLocateMs) const noexcept;
  // SetPlayMode's request steps (the worker's start and stop stay with the streamer). Mode 0
  // and 19 are ignored. The request is stored whole; it is taken (the mode changed, or re-applied
  // because the mode is 8 or 9, the request has a position text, the mode is Pause, `reapply` says
  // so, or a fast mode gets a new speed) or only its speed, text and locate id are kept. Returns
  // true when taken; `beforeTaking` runs just before the mode is stored.
  template <class BeforeTaking>
  bool Request(int32_t mode, double speed, const char16_t* text, int64_t sampleId, bool reapply,
               BeforeTaking&& beforeTaking);

  // --- For the modes, on the worker thread -----------------------------------------------
  int32_t Mode() const noexcept { return playMode.load(); }
  double Speed() const noexcept { return playSpeed.load(); }
  uint64_t Serial() const noexcept { return serial_.load(); }
  // Counts every request that was not ignored, taken or not.
  uint64_t Requests() const noexcept { return requests_.load(); }
  // The present request, whole.
  PlayRequest Current() const;
  bool HasPositionText() const;
  // Clears the position text of request `serial` once it is used; a newer request's text stays.
  void ClearPositionText(uint64_t serial);
  // Changes playMode from `served` to `next` unless a client set another mode meanwhile;
  // true when changed. The modes set playMode only this way.
  bool SetPlayModeFrom(int32_t served, int32_t next) noexcept;
  // The same, and only while request `servedSerial` is the present one: a newer request, even
  // of the same mode, is never overwritten.
  bool SetPlayModeFrom(int32_t served, int32_t next, uint64_t servedSerial) noexcept;
  // Serves the locate of `served`: locateSampleId goes back to 0 only when it still names that
  // sample, and only then is locateDoneEvent signalled. 0 serves nothing.
  void CompleteLocate(int64_t served) noexcept;

  // --- The client callback -----------------------------------------------------------------
  // Installs a new client and holder; the old ones are released outside the lock.
  void SetCallbacks(Orlib::ComPtr<IZelMediaStreamerCallback> client,
                    Orlib::ComPtr<IZelMediaStreamerCallbackEx> holder);
  // Stop: the client goes (released outside the lock); the holder stays.
  void ReleaseCallback() noexcept;
  Orlib::ComPtr<IZelMediaStreamerCallback> CopyCallback() const;
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> CopyCallbackHolder() const;
  // The status to the client callback; with none registered reports the assertion
  // "current != 0" and drops the code. A client that throws is reported on the debugger.
  void NotifyStatus(uint32_t status) noexcept;
  // As NotifyStatus, but silent when no callback is registered.
  void NotifyStatusIfRegistered(uint32_t status) noexcept;

  // --- State, each named as the streamer's member it was ---------------------------------
  Platform::UniqueHandle locateDoneEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Platform::UniqueHandle wakeEvent{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // auto
  Platform::UniqueHandle stopEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};   // manual
  std::atomic<int32_t> playMode{PlayMode::None};
  std::atomic<double> playSpeed{0.0};                        // speed factor
  std::u16string positionText ZEL_GUARDED_BY(positionLock);  // next database position
  std::atomic<int64_t> locateSampleId{0};                    // pending locate, 0 for none
  Orlib::ComPtr<IZelMediaStreamerCallback> callback ZEL_GUARDED_BY(callbackLock);  // statuses
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> callbackHolder ZEL_GUARDED_BY(callbackLock);
  // The request (mode, speed, positionText, locateSampleId) is written and read whole under it.
  mutable Platform::CriticalSection positionLock{1000};
  mutable Platform::CriticalSection callbackLock{1000};  // callback and callbackHolder

 private:
  // CopyCallback, or null when the lock cannot be had.
  Orlib::ComPtr<IZelMediaStreamerCallback> CopyCallbackNoThrow() const noexcept;
  void NotifyStatusTo(const Orlib::ComPtr<IZelMediaStreamerCallback>& client,
                      uint32_t status) noexcept;

  std::atomic<uint64_t> serial_{0};    // requests taken
  std::atomic<uint64_t> requests_{0};  // requests made, taken or not
};

// Fast modes: key frames only, stepped by time.
inline bool IsFastMode(int32_t mode) noexcept {
  return mode == PlayMode::FastForward || mode == PlayMode::FastBackward;
}

template <class BeforeTaking>
bool PlayControl::Request(int32_t mode, double speed, const char16_t* text, int64_t sampleId,
                          bool reapply, BeforeTaking&& beforeTaking) {
  if (mode == PlayMode::None || mode == PlayMode::Ignored) return false;
  Platform::CriticalSectionLock lock(positionLock);
  requests_.fetch_add(1);
  ResetEvent(locateDoneEvent.get());
  locateSampleId.store(sampleId);
  positionText = text;
  const int32_t current = playMode.load();
  const double previousSpeed = playSpeed.exchange(speed);
  const bool speedChanged = IsFastMode(mode) && !(previousSpeed == speed);
  const bool reapplied = reapply || speedChanged || current == PlayMode::EndOfData ||
                         current == PlayMode::BeginOfData || !positionText.empty();
  if (mode == current && !reapplied && current != PlayMode::Pause) return false;
  beforeTaking();
  playMode.store(mode);
  serial_.fetch_add(1);
  return true;
}

}  // namespace Zel
