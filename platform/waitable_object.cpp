// The live-handle set, CloseHandle, WaitForSingleObject, WaitForMultipleObjects and Sleep.
#include "platform/waitable_object.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "platform/last_error.h"
#include "platform/no_destructor.h"
#include "platform/sync.h"

namespace Zel::Platform::Internal {
namespace {

using LiveHandleMap = std::unordered_map<HANDLE, std::shared_ptr<WaitableObject>>;

// The lock covers the table and the fields of the objects in it. Each entry holds a shared
// reference, so an object lives at least as long as its handle is open.
struct WaitRegistry {
  Mutex lock;
  LiveHandleMap live;  // reached through LiveHandles(), which requires the lock
};

WaitRegistry& Registry() {
  static NoDestructor<WaitRegistry> registry;
  return registry.get();
}

LiveHandleMap& LiveHandles() ZEL_REQUIRES(WaitLock()) { return Registry().live; }

// Whether a wait by thread `self` would be satisfied by the object now.
bool IsSignalled(const WaitableObject& object, DWORD self) ZEL_REQUIRES(WaitLock()) {
  // A mutex ignores signalled. Its owner counts as satisfied, so a thread that waits again on a
  // mutex it holds does not block on itself.
  if (object.kind == WaitableKind::Mutex) return object.owner == 0 || object.owner == self;
  return object.signalled;
}

// Takes what a satisfied wait takes; returns true when a mutex came abandoned.
bool Consume(const std::shared_ptr<WaitableObject>& object, DWORD self) ZEL_REQUIRES(WaitLock()) {
  switch (object->kind) {
    case WaitableKind::Event:
      // An auto-reset event satisfies one wait: the first thread to get here clears it, and others
      // woken with it find it unset and sleep again.
      if (!object->manualReset) object->signalled = false;
      return false;
    case WaitableKind::Mutex: {
      const bool abandoned = object->abandoned;
      object->abandoned = false;
      // Only the first acquisition is noted; repeats just raise the count. A new mutex goes to
      // recursion 1, and a second wait by the same thread makes it 2.
      if (object->owner != self) {
        object->owner = self;
        NoteMutexAcquired(object);
      }
      ++object->recursion;
      return abandoned;
    }
    case WaitableKind::Thread:
      return false;
  }
  return false;
}

using Clock = std::chrono::steady_clock;

// The waiter lives on the stack of WaitForObjects, so a pointer left in a list would dangle when
// WakeWaiters walks it. A wait for any object may name one twice; the first pass then removes both
// entries.
void Unregister(const std::vector<std::shared_ptr<WaitableObject>>& objects, Waiter* waiter)
    ZEL_REQUIRES(WaitLock()) {
  for (const auto& object : objects) {
    auto& list = object->waiters;
    list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
  }
}

bool AllSignalled(const std::vector<std::shared_ptr<WaitableObject>>& objects, DWORD self)
    ZEL_REQUIRES(WaitLock()) {
  for (const auto& object : objects) {
    if (!IsSignalled(*object, self)) return false;
  }
  return true;
}

// The shared body of both waits, over objects already looked up.
DWORD WaitForObjects(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll,
                     DWORD ms, MutexLock& held) ZEL_REQUIRES(WaitLock()) {
  const DWORD self = GetCurrentThreadId();
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  Waiter waiter;
  bool registered = false;

  // Each pass tests the objects before the deadline, so a wait of 0 ms can still succeed, and a
  // signal that arrives just as time runs out wins.
  for (;;) {
    DWORD result = WAIT_TIMEOUT;
    if (waitAll) {
      if (AllSignalled(objects, self)) {
        bool abandoned = false;
        // Consume stands left of the || so that it runs for every object; the other way round, the
        // first abandoned mutex would leave the rest untaken.
        for (const auto& object : objects) abandoned = Consume(object, self) || abandoned;
        result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < objects.size(); ++i) {
        if (IsSignalled(*objects[i], self)) {
          // The lowest signalled index wins and the others stay untouched. If objects[2] is the
          // first one ready, the result is WAIT_OBJECT_0 + 2, or WAIT_ABANDONED_0 + 2 for an
          // abandoned mutex.
          result = (Consume(objects[i], self) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
          break;
        }
      }
    }
    const bool expired = ms != INFINITE && (ms == 0 || Clock::now() >= deadline);
    if (result != WAIT_TIMEOUT || expired) {
      if (registered) Unregister(objects, &waiter);
      return result;
    }
    if (!registered) {
      // The lock has been held since the check above and is let go only by the sleep itself, so a
      // signal made under it cannot slip in between unseen.
      for (const auto& object : objects) object->waiters.push_back(&waiter);
      registered = true;
    }
    // Wakes are checked again at the top of the loop; spurious ones cost one more check.
    if (ms == INFINITE) {
      waiter.wake.wait(held.unique());
    } else {
      waiter.wake.wait_until(held.unique(), deadline);
    }
  }
}

}  // namespace

Mutex& WaitLock() { return Registry().lock; }

HANDLE RegisterWaitable(std::shared_ptr<WaitableObject> object) {
  // The handle is the object's address, read before the move below empties the pointer.
  HANDLE handle = object.get();
  MutexLock held(WaitLock());
  LiveHandles().emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<WaitableObject> FindWaitable(HANDLE handle) {
  auto& live = LiveHandles();
  auto found = live.find(handle);
  if (found == live.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return found->second;
}

std::shared_ptr<WaitableObject> FindWaitable(HANDLE handle, WaitableKind kind) {
  auto object = FindWaitable(handle);
  if (object && object->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

void WakeWaiters(WaitableObject& object) {
  // Each Waiter has its own condition variable with one thread on it, so notify_one reaches that
  // thread.
  for (Waiter* waiter : object.waiters) waiter->wake.notify_one();
}

}  // namespace Zel::Platform::Internal

using namespace Zel::Platform::Internal;
using Zel::Platform::MutexLock;

BOOL CloseHandle(HANDLE handle) {
  std::thread thread;
  bool finished = false;
  {
    MutexLock held(WaitLock());
    auto& live = LiveHandles();
    auto found = live.find(handle);
    if (found == live.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    WaitableObject& object = *found->second;
    if (object.kind == WaitableKind::Thread) {
      // Moved out so that the join happens after the lock is released: an ending thread may need
      // that lock in AbandonOwnedMutexes, and joining under it could deadlock.
      thread = std::move(object.thread);
      finished = object.signalled;
    }
    // A wait in progress holds its own reference; the object lives until it returns.
    live.erase(found);
  }
  if (thread.joinable()) {
    // A finished thread is only leaving its start routine: joining is quick and frees it. A
    // running one goes on by itself, as a thread whose handle is closed does.
    if (finished && thread.get_id() != std::this_thread::get_id()) {
      thread.join();
    } else {
      // Also the path for a thread closing its own handle, since it cannot join itself. A
      // std::thread destroyed while joinable would terminate the process.
      thread.detach();
    }
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
  return WaitForMultipleObjects(1, &handle, FALSE, ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  try {
    // Held from lookup into the wait, so no handle can be closed between the two.
    MutexLock held(WaitLock());
    std::vector<std::shared_ptr<WaitableObject>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
      auto object = FindWaitable(handles[i]);
      if (!object) return WAIT_FAILED;
      // Only a wait for all refuses duplicates: {A, B, A} fails at i = 2, before anything is
      // consumed.
      if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
      }
      objects.push_back(std::move(object));
    }
    return WaitForObjects(objects, waitAll != FALSE, ms, held);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
}

void Sleep(DWORD ms) {
  // Without this case INFINITE would be taken as a number of milliseconds and end after about 49.7
  // days.
  if (ms == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
