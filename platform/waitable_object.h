// Internal: the one object kind behind every waitable HANDLE, the process-wide set of live
// handles and the lock that guards the state of all waitable objects.
#pragma once

#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/win_types.h"

namespace Zel::Platform::Internal {

enum class WaitableKind { Event, Mutex, Thread };

// A thread blocked in a wait; registered with every object it waits on while it sleeps.
struct Waiter {
  std::condition_variable wake;
};

// The lock that guards every WaitableObject's fields and the set of live handles. One lock for
// all objects lets a wait check and consume several objects atomically.
Mutex& WaitLock();

// One waitable object. The fields below kind are guarded by WaitLock().
struct WaitableObject {
  explicit WaitableObject(WaitableKind objectKind) : kind(objectKind) {}
  WaitableObject(const WaitableObject&) = delete;
  WaitableObject& operator=(const WaitableObject&) = delete;
  // A thread whose handle was never closed (or is closed from inside itself) runs on detached.
  ~WaitableObject() {
    if (thread.joinable()) thread.detach();
  }

  const WaitableKind kind;
  bool signalled = false;         // event: set; thread: finished
  bool manualReset = false;       // event: stays set after a satisfied wait
  DWORD owner = 0;                // mutex: owning thread, 0 when free
  DWORD recursion = 0;            // mutex: acquisitions by the owner not yet released
  bool abandoned = false;         // mutex: its owner ended without releasing it
  DWORD exitCode = STILL_ACTIVE;  // thread: the start routine's result once finished
  std::thread thread;             // thread: joined or detached when the handle is closed
  std::vector<Waiter*> waiters;   // threads sleeping in a wait on this object
};

// Adds the object to the live handles and returns its handle.
HANDLE RegisterWaitable(std::shared_ptr<WaitableObject> object);

// The live object behind a handle, or null (last error ERROR_INVALID_HANDLE) when the handle is
// closed, unknown or of another kind. The caller holds WaitLock().
std::shared_ptr<WaitableObject> FindWaitable(HANDLE handle) ZEL_REQUIRES(WaitLock());
std::shared_ptr<WaitableObject> FindWaitable(HANDLE handle, WaitableKind kind)
    ZEL_REQUIRES(WaitLock());

// Wakes every thread waiting on the object so that it checks its objects again.
void WakeWaiters(WaitableObject& object) ZEL_REQUIRES(WaitLock());

// Mutex bookkeeping (mutex.cpp): the calling thread has acquired the mutex; when the thread ends
// still owning it, the mutex is released as abandoned.
void NoteMutexAcquired(const std::shared_ptr<WaitableObject>& mutex) ZEL_REQUIRES(WaitLock());
void NoteMutexReleased(const WaitableObject& mutex) ZEL_REQUIRES(WaitLock());
// Releases, as abandoned, every mutex the calling thread still owns; run when a thread ends.
void AbandonOwnedMutexes() ZEL_EXCLUDES(WaitLock());

}  // namespace Zel::Platform::Internal
