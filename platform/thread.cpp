// Joinable threads: CreateThread, GetExitCodeThread, GetCurrentThreadId.
#include <atomic>
#include <memory>
#include <thread>

#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/waitable_object.h"

namespace {

std::atomic<DWORD> nextThreadId{1};
// 0 until the thread first asks; threads made by CreateThread get theirs before they start.
thread_local DWORD currentThreadId = 0;

DWORD NewThreadId() {
  DWORD id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
  // The identifier 0 means "no thread" (a free mutex); skip it when the counter wraps.
  while (id == 0) id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace

using namespace Zel::Platform::Internal;
using Zel::Platform::MutexLock;

DWORD GetCurrentThreadId() {
  if (currentThreadId == 0) currentThreadId = NewThreadId();
  return currentThreadId;
}

HANDLE CreateThread(void* /*attributes*/, std::size_t /*stackSize*/, LPTHREAD_START_ROUTINE start,
                    void* argument, DWORD /*flags*/, DWORD* threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    auto object = std::make_shared<WaitableObject>(WaitableKind::Thread);
    const DWORD id = NewThreadId();
    // Registered before the thread runs, so the thread may use its own handle at once.
    HANDLE handle = RegisterWaitable(object);
    try {
      std::thread thread([object, start, argument, id] {
        currentThreadId = id;
        const DWORD exitCode = start(argument);
        AbandonOwnedMutexes();
        MutexLock held(WaitLock());
        object->exitCode = exitCode;
        object->signalled = true;
        WakeWaiters(*object);
      });
      MutexLock held(WaitLock());
      object->thread = std::move(thread);
    } catch (...) {
      CloseHandle(handle);
      throw;
    }
    if (threadId != nullptr) *threadId = id;
    return handle;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MutexLock held(WaitLock());
  auto thread = FindWaitable(handle, WaitableKind::Thread);
  if (!thread) return FALSE;
  *exitCode = thread->exitCode;
  return TRUE;
}
