// Play control: SetPlayMode, the worker thread's loop, the stopping of the worker, the locate
// hand-shake and the status notifications.
#include <string>

#include "foundation/trace.h"
#include "frame/slot_failure.h"
#include "frame/worker_thread.h"
#include "frame/zel_media_streamer.h"
#include "platform/debug_output.h"
#include "platform/sync.h"

namespace Zel {
namespace {

// How long the worker rests after a playback routine returned without its mode changing (no
// server connection, a failed set-up), so that it does not spin on a core.
constexpr DWORD kRestAfterReturnMs = 1000;

bool IsSignalled(const Platform::UniqueHandle& event) noexcept {
  return WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

// What the worker runs for a play mode.
enum class WorkerRoutine { Live, Idle, Database };

WorkerRoutine RoutineFor(int32_t mode, bool hasPositionText) noexcept {
  if (mode == PlayMode::Live) return WorkerRoutine::Live;
  if (mode == PlayMode::Pause && !hasPositionText) return WorkerRoutine::Idle;
  return WorkerRoutine::Database;
}

}  // namespace

// --- SetPlayMode ----------------------------------------------------------------------------

void ZelMediaStreamer::SetPlayMode(int32_t mode, double speed, const char16_t* text,
                                   int64_t sampleId) {
  GuardSlot("SetPlayMode", [&] { ApplyPlayMode(mode, speed, text, sampleId); });
}

void ZelMediaStreamer::ApplyPlayMode(int32_t mode, double speed, const char16_t* text,
                                     int64_t sampleId) {
  if (mode == PlayMode::None || mode == PlayMode::Ignored) return;
  // A null text counts as no position.
  const char16_t* const newText = text != nullptr ? text : u"";
  Orlib::Trace("\r\nSetplaymode(%d, %ws)", mode, newText);

  if (sampleId != 0 && locateSampleId.load() != 0) {
    // The earlier locate may still be served; its outcome does not matter.
    WaitForSingleObject(locateDoneEvent.get(), static_cast<DWORD>(tWaitLocationCommand));
  }
  ResetEvent(locateDoneEvent.get());
  locateSampleId.store(sampleId);
  bool hasText = false;
  {
    Platform::CriticalSectionLock lock(positionLock);
    positionText = newText;
    hasText = !positionText.empty();
  }
  const int32_t current = playMode.load();
  const bool reapply =
      current == PlayMode::EndOfData || current == PlayMode::BeginOfData || hasText;
  playSpeed.store(speed);
  if (mode == current && !reapply && current != PlayMode::Pause) return;

  clientBufferLevel.store(0);
  flowState.store(0);
  playMode.store(mode);
  if (mode == PlayMode::Terminate) {
    StopWorker();
    return;
  }
  if (OnWorkerThread()) {
    // A request from inside a callback: the worker runs and takes it at its next step.
    SetEvent(wakeEvent.get());
    return;
  }
  if (worker) {
    if (!IsSignalled(stopEvent)) {
      SetEvent(wakeEvent.get());
      if (!IsSignalled(stopEvent)) return;
    }
    // The worker is ending or has ended on its own (its live run ended, or a stop from inside
    // a callback): a wake would reach nobody, so it is joined and a new one started. No
    // PlayStatus::Stopped for that.
    worker->Join();
    worker.reset();
  }
  ResetEvent(stopEvent.get());
  worker.emplace(&ZelMediaStreamer::WorkerThreadStart, this);
}

// --- The worker ------------------------------------------------------------------------------

DWORD ZelMediaStreamer::WorkerThreadStart(void* streamer) {
  static_cast<ZelMediaStreamer*>(streamer)->WorkerLoop();
  return 0;
}

void ZelMediaStreamer::WorkerLoop() noexcept {
  workerThreadId.store(GetCurrentThreadId());
  if (!IsSignalled(stopEvent)) {
    do {
      const WorkerRoutine routine = RoutineFor(playMode.load(), HasPositionText());
      switch (routine) {
        case WorkerRoutine::Live:
          RunPlaybackRoutine(&ZelMediaStreamer::PlayLive, "WorkerLoop(PlayLive)");
          break;
        case WorkerRoutine::Idle: {
          const HANDLE events[] = {wakeEvent.get(), stopEvent.get()};
          WaitForMultipleObjects(2, events, FALSE, INFINITE);
          break;
        }
        case WorkerRoutine::Database:
          RunPlaybackRoutine(&ZelMediaStreamer::PlayDatabase, "WorkerLoop(PlayDatabase)");
          break;
      }
      if (playMode.load() == PlayMode::Pause) NotifyStatus(PlayStatus::Paused);
      if (routine != WorkerRoutine::Idle &&
          RoutineFor(playMode.load(), HasPositionText()) == routine) {
        AvoidSpinAfterReturn();
      }
    } while (!IsSignalled(stopEvent));
  }
  NotifyStatus(PlayStatus::Paused);
  NotifyStatus(PlayStatus::Ended);
  workerThreadId.store(0);
}

void ZelMediaStreamer::RunPlaybackRoutine(void (ZelMediaStreamer::*routine)(),
                                          const char* name) noexcept {
  // A failure that the routine lets out (PlayLive before its stream exists) must not end the
  // worker; the routine is run again after the rest below.
  GuardSlot(name, [this, routine] { (this->*routine)(); });
}

void ZelMediaStreamer::AvoidSpinAfterReturn() noexcept {
  const HANDLE events[] = {wakeEvent.get(), stopEvent.get()};
  if (WaitForMultipleObjects(2, events, FALSE, kRestAfterReturnMs) == WAIT_OBJECT_0) {
    // The wake is meant for the routine that runs next: give it back.
    SetEvent(wakeEvent.get());
  }
}

bool ZelMediaStreamer::OnWorkerThread() const noexcept {
  return workerThreadId.load() == GetCurrentThreadId();
}

// --- Stopping the worker ---------------------------------------------------------------------

void ZelMediaStreamer::StopWorker() {
  if (OnWorkerThread()) {
    // Called from inside a callback: the worker is told to end but cannot wait for itself.
    SetEvent(stopEvent.get());
    throw SystemConditionError(std::errc::resource_deadlock_would_occur,
                               "resource deadlock would occur");
  }
  if (worker) {
    SetEvent(stopEvent.get());
    if (!worker->Joinable()) {
      throw SystemConditionError(std::errc::invalid_argument, "invalid argument");
    }
    if (worker->IsCallingThread()) {
      throw SystemConditionError(std::errc::resource_deadlock_would_occur,
                                 "resource deadlock would occur");
    }
    worker->Join();
    worker.reset();
  }
  NotifyStatusIfRegistered(PlayStatus::Stopped);
}

// --- Status notifications --------------------------------------------------------------------

void ZelMediaStreamer::NotifyStatus(uint32_t status) noexcept {
  Orlib::ComPtr<IZelMediaStreamerCallback> client;
  try {
    client = CopyCallback();
  } catch (...) {
    return;
  }
  if (client.ExpectNotEmpty()) NotifyStatusTo(client, status);
}

void ZelMediaStreamer::NotifyStatusIfRegistered(uint32_t status) noexcept {
  Orlib::ComPtr<IZelMediaStreamerCallback> client;
  try {
    client = CopyCallback();
  } catch (...) {
    return;
  }
  if (client) NotifyStatusTo(client, status);
}

void ZelMediaStreamer::NotifyStatusTo(const Orlib::ComPtr<IZelMediaStreamerCallback>& client,
                                      uint32_t status) noexcept {
  // The client's own failure is its business; it must not end the worker.
  GuardSlot("OnStatus", [&client, status] { client->OnStatus(status); });
}

// --- Shared state for the playback routines --------------------------------------------------

bool ZelMediaStreamer::SetPlayModeFrom(int32_t served, int32_t next) noexcept {
  return playMode.compare_exchange_strong(served, next);
}

std::u16string ZelMediaStreamer::CopyPositionText() const {
  Platform::CriticalSectionLock lock(positionLock);
  return positionText;
}

bool ZelMediaStreamer::HasPositionText() const {
  Platform::CriticalSectionLock lock(positionLock);
  return !positionText.empty();
}

void ZelMediaStreamer::ClearPositionText() {
  Platform::CriticalSectionLock lock(positionLock);
  positionText.clear();
}

void ZelMediaStreamer::CompleteLocate() noexcept {
  locateSampleId.store(0);
  SetEvent(locateDoneEvent.get());
}

}  // namespace Zel
