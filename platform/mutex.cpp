// The recursive mutex: CreateMutexW, ReleaseMutex, and the release of mutexes whose owner
// thread ends while holding them (the next wait reports them abandoned).
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/waitable_object.h"

namespace Zel::Platform::Internal {
namespace {

// The mutexes the current thread owns; released as abandoned when the thread ends.
struct OwnedMutexes {
  OwnedMutexes() = default;
  OwnedMutexes(const OwnedMutexes&) = delete;
  OwnedMutexes& operator=(const OwnedMutexes&) = delete;
  // The list member is still alive while this body runs and is destroyed only afterwards, so the
  // walk over the owned mutexes sees every entry.
  ~OwnedMutexes() { AbandonOwnedMutexes(); }

  // Shared pointers keep an owned mutex alive until its release or the thread's end, whatever
  // becomes of its handle.
  std::vector<std::shared_ptr<WaitableObject>> list;
};

thread_local OwnedMutexes ownedMutexes;

}  // namespace

void NoteMutexAcquired(const std::shared_ptr<WaitableObject>& mutex) {
  ownedMutexes.list.push_back(mutex);
}

void NoteMutexReleased(const WaitableObject& mutex) {
  auto& list = ownedMutexes.list;
  // Entries are matched by the object's address, and erasing one drops this thread's reference to
  // it.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&mutex](const auto& owned) { return owned.get() == &mutex; }),
             list.end());
}

void AbandonOwnedMutexes() {
  MutexLock held(WaitLock());
  const DWORD self = GetCurrentThreadId();
  for (const auto& mutex : ownedMutexes.list) {
    if (mutex->owner != self) continue;
    // All three fields change under the wait lock and before WakeWaiters, so a waiter that takes
    // the lock next finds the mutex free and marked.
    mutex->owner = 0;
    mutex->recursion = 0;
    mutex->abandoned = true;
    WakeWaiters(*mutex);
  }
  ownedMutexes.list.clear();
}

}  // namespace Zel::Platform::Internal

using namespace Zel::Platform::Internal;
using Zel::Platform::MutexLock;

HANDLE CreateMutexW(void* /*attributes*/, BOOL initialOwner, LPCWSTR /*name*/) {
  try {
    auto mutex = std::make_shared<WaitableObject>(WaitableKind::Mutex);
    if (initialOwner) {
      MutexLock held(WaitLock());
      mutex->owner = GetCurrentThreadId();
      mutex->recursion = 1;
      NoteMutexAcquired(mutex);
    }
    return RegisterWaitable(std::move(mutex));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL ReleaseMutex(HANDLE handle) {
  MutexLock held(WaitLock());
  auto mutex = FindWaitable(handle, WaitableKind::Mutex);
  if (!mutex) return FALSE;
  if (mutex->owner != GetCurrentThreadId() || mutex->recursion == 0) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // Only the call that brings the count to zero frees the mutex: from 2, the first call leaves 1
  // and keeps the owner, the second leaves 0, clears the owner and wakes the waiters.
  if (--mutex->recursion == 0) {
    mutex->owner = 0;
    NoteMutexReleased(*mutex);
    WakeWaiters(*mutex);
  }
  return TRUE;
}
