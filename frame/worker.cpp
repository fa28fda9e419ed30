// SetPlayMode's start and stop of the worker, the worker thread's loop, the stopping of the
// worker and the destruction deferred to the worker's exit.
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
  // The trace text is kept as it is, spelling included: readers of existing traces match it.
  Orlib::Trace("\r\nSetplaymode(%d, %ws)", mode, newText);

  playControl.WaitForPendingLocate(sampleId, static_cast<uint32_t>(tWaitLocationCommand));
  bool restart = false;
  {
    Platform::CriticalSectionLock lock(workerLock);
    // A worker that ended on its own (its live run ended) serves nobody: the request is taken
    // whatever the mode, and a new worker serves it.
    const bool ended = workerEnding || (worker && worker->Finished());
    if (!playControl.Request(mode, speed, newText, sampleId, ended,
                             [this] { database.ResetFlow(); })) {
      return;
    }
    restart = ended;
    workerEnding = false;
  }
  if (mode == PlayMode::Terminate) {
    StopWorker();
    return;
  }
  if (OnWorkerThread()) {
    // A request from inside a callback: the worker runs and takes it at its next step.
    SetEvent(playControl.wakeEvent.get());
    return;
  }
  if (worker && !restart) {
    if (!IsSignalled(playControl.stopEvent)) {
      SetEvent(playControl.wakeEvent.get());
      return;
    }
  }
  if (worker) {
    // The worker has ended or ends (its live run ended, or a stop from inside a callback): a
    // wake would reach nobody, so it is joined and a new one started. No PlayStatus::Stopped.
    worker->Join();
    worker.reset();
  }
  ResetEvent(playControl.stopEvent.get());
  // Made under workerLock: a destruction that the new worker runs itself (a last Release from
  // inside a callback) takes the lock before it looks at the thread object.
  Platform::CriticalSectionLock lock(workerLock);
  worker.emplace(&ZelMediaStreamer::WorkerThreadStart, this);
}

// --- The worker ------------------------------------------------------------------------------

DWORD ZelMediaStreamer::WorkerThreadStart(void* object) {
  auto* const streamer = static_cast<ZelMediaStreamer*>(object);
  streamer->WorkerLoop();
  // A last Release from inside a callback left the destruction to this thread: nothing of the
  // object is touched after it.
  if (void (*const destroy)(ZelMediaStreamer*) = streamer->destroyOnExit) {
    {
      // The thread object was stored under this lock by the thread that made this worker.
      Platform::CriticalSectionLock lock(streamer->workerLock);
    }
    destroy(streamer);
  }
  return 0;
}

DatabaseParts ZelMediaStreamer::DatabasePartsOf() noexcept {
  return DatabaseParts{server,        channelId, keyFrameFilter, NumRecords, tSQlMinTransferTimeout,
                       PresendMinLvl, pipeline,  playControl,    database};
}

LiveParts ZelMediaStreamer::LivePartsOf(uint64_t serverHandle) noexcept {
  return LiveParts{serverHandle, channelId, pipeline, playControl, live};
}

TransferParts ZelMediaStreamer::TransferPartsOf(uint64_t serverHandle) noexcept {
  return TransferParts{serverHandle, channelId,   tSQlMinTransferTimeout,
                       pipeline,     playControl, transfer};
}

void ZelMediaStreamer::WorkerLoop() noexcept {
  workerThreadId.store(GetCurrentThreadId());
  if (!IsSignalled(playControl.stopEvent)) {
    do {
      const WorkerRoutine routine = RoutineFor(playControl.Mode(), playControl.HasPositionText());
      bool endsHere = false;
      switch (routine) {
        case WorkerRoutine::Live:
          endsHere = RunLive();
          break;
        case WorkerRoutine::Idle: {
          const HANDLE events[] = {playControl.wakeEvent.get(), playControl.stopEvent.get()};
          WaitForMultipleObjects(2, events, FALSE, INFINITE);
          break;
        }
        case WorkerRoutine::Database:
          RunDatabase();
          break;
      }
      if (endsHere) break;
      if (playControl.Mode() == PlayMode::Pause) playControl.NotifyStatus(PlayStatus::Paused);
      if (routine != WorkerRoutine::Idle &&
          RoutineFor(playControl.Mode(), playControl.HasPositionText()) == routine) {
        AvoidSpinAfterReturn();
      }
    } while (!IsSignalled(playControl.stopEvent));
  }
  playControl.NotifyStatus(PlayStatus::Paused);
  playControl.NotifyStatus(PlayStatus::Ended);
  workerThreadId.store(0);
}

bool ZelMediaStreamer::RunLive() noexcept {
  const uint64_t requestsBefore = playControl.Requests();
  LiveEnd end = LiveEnd::kNotStarted;
  // A failure that PlayLive lets out (before its stream exists) must not end the worker; it
  // is run again after the rest below.
  GuardSlot("WorkerLoop(PlayLive)", [&] { end = PlayLive(LivePartsOf(server)); });
  if (end != LiveEnd::kConnectionChanged && end != LiveEnd::kFailed) return false;
  // The live run ended on its own: the worker ends, unless a request came meanwhile, which is
  // served instead. Decided under workerLock, so that a request made from now on finds the
  // worker ending and starts a new one.
  Platform::CriticalSectionLock lock(workerLock);
  if (playControl.Requests() != requestsBefore) return false;
  workerEnding = true;
  return true;
}

void ZelMediaStreamer::RunDatabase() noexcept { PlayDatabase(DatabasePartsOf()); }

void ZelMediaStreamer::AvoidSpinAfterReturn() noexcept {
  const HANDLE events[] = {playControl.wakeEvent.get(), playControl.stopEvent.get()};
  if (WaitForMultipleObjects(2, events, FALSE, kRestAfterReturnMs) == WAIT_OBJECT_0) {
    // The wake is meant for the routine that runs next: give it back.
    SetEvent(playControl.wakeEvent.get());
  }
}

bool ZelMediaStreamer::OnWorkerThread() const noexcept {
  return workerThreadId.load() == GetCurrentThreadId();
}

bool ZelMediaStreamer::DeferDestructionToWorker(void (*destroy)(ZelMediaStreamer*)) noexcept {
  if (!OnWorkerThread()) return false;
  OutputDebugStringA(
      "ZelMediaStreamer: the last reference was released on the worker thread (inside a "
      "callback); the streamer is destroyed when the worker ends\n");
  destroyOnExit = destroy;
  SetEvent(playControl.stopEvent.get());
  return true;
}

// --- Stopping the worker ---------------------------------------------------------------------

void ZelMediaStreamer::StopWorker() {
  if (OnWorkerThread()) {
    // Called from inside a callback: the worker is told to end but cannot wait for itself.
    SetEvent(playControl.stopEvent.get());
    throw SystemConditionError(std::errc::resource_deadlock_would_occur,
                               "resource deadlock would occur");
  }
  if (worker) {
    SetEvent(playControl.stopEvent.get());
    if (worker->IsCallingThread() && destroyOnExit != nullptr) {
      // The deferred destruction on the worker's own way out: nothing is left to wait for.
      worker.reset();
    } else {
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
  }
  {
    Platform::CriticalSectionLock lock(workerLock);
    workerEnding = false;
  }
  playControl.NotifyStatusIfRegistered(PlayStatus::Stopped);
}

}  // namespace Zel
