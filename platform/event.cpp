// Events: CreateEventW, SetEvent, ResetEvent.
#include <memory>

#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/waitable_object.h"

using namespace Zel::Platform::Internal;
using Zel::Platform::MutexLock;

// Creates events as registered waitable objects, then finds them again by handle to set or clear
// `signalled` under WaitLock.
HANDLE CreateEventW(void* /*attributes*/, BOOL manualReset, BOOL initialState, LPCWSTR /*name*/) {
  try {
    auto event = std::make_shared<WaitableObject>(WaitableKind::Event);
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    return RegisterWaitable(std::move(event));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL SetEvent(HANDLE handle) {
  MutexLock held(WaitLock());
  auto event = FindWaitable(handle, WaitableKind::Event);
  if (!event) return FALSE;
  event->signalled = true;
  // Comes after the state change and under the same lock, so the event is already signalled when
  // its waiters are woken.
  WakeWaiters(*event);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  MutexLock held(WaitLock());
  auto event = FindWaitable(handle, WaitableKind::Event);
  // A handle that names no event changes nothing.
  if (!event) return FALSE;
  event->signalled = false;
  return TRUE;
}
