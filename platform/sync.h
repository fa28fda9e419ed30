// Waitable handles (events, a recursive mutex, joinable threads), waits, critical sections and
// their RAII owners.
//
// A HANDLE points to a heap object of one waitable kind that carries all its own state, so one
// WaitForMultipleObjects can wait on handles made by different libraries. Every function checks
// its handles against the process-wide set of live handles: a closed or unknown handle fails with
// ERROR_INVALID_HANDLE (WAIT_FAILED for the waits) instead of crashing. As on Windows, the value of
// a closed handle may come back for an object made later.
#pragma once

#include <cstddef>

#include "platform/export.h"
#include "platform/thread_annotations.h"
#include "platform/win_types.h"

// Thread entry point: receives the argument given to CreateThread, returns the exit code.
using LPTHREAD_START_ROUTINE = DWORD (*)(void* argument);

// A recursive lock with a spin count. The opaque storage holds the lock's state once
// InitializeCriticalSectionAndSpinCount has run; the object must not be copied or moved while
// initialized.
struct ZEL_CAPABILITY("mutex") CRITICAL_SECTION {
  alignas(8) unsigned char opaque[64];
};

extern "C" {
// Events. The attributes and the name are ignored (events are always unnamed). An auto-reset
// event (manualReset FALSE) is reset by the one wait it satisfies. Returns null on failure.
ZEL_EXPORT HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
ZEL_EXPORT BOOL SetEvent(HANDLE event);
ZEL_EXPORT BOOL ResetEvent(HANDLE event);

// Releases a handle of any kind of this header. An object that another thread is waiting on
// stays alive until that wait returns; a running thread goes on running.
ZEL_EXPORT BOOL CloseHandle(HANDLE handle);

// Waits until the object is signalled or ms milliseconds pass (INFINITE: no limit, 0: poll).
// Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (last error set).
ZEL_EXPORT DWORD WaitForSingleObject(HANDLE handle, DWORD ms);

// Wait-any (waitAll FALSE): returns WAIT_OBJECT_0 + i for the lowest signalled index i; only the
// object at that index is consumed (auto-reset event reset, mutex taken). Wait-all (waitAll TRUE):
// returns WAIT_OBJECT_0 once all are signalled at the same moment and consumes them all; the same
// handle twice is refused with ERROR_INVALID_PARAMETER. count must be 1 to MAXIMUM_WAIT_OBJECTS.
ZEL_EXPORT DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);

// Suspends the calling thread for ms milliseconds (INFINITE: for ever).
ZEL_EXPORT void Sleep(DWORD ms);

// A recursive mutex, signalled while no thread owns it. A satisfied wait makes the caller its
// owner (again, recursively, when it already is); each acquisition is undone by one ReleaseMutex.
ZEL_EXPORT HANDLE CreateMutexW(void* attributes, BOOL initialOwner, LPCWSTR name);
// Fails with ERROR_NOT_OWNER when the calling thread does not own the mutex.
ZEL_EXPORT BOOL ReleaseMutex(HANDLE mutex);

// Starts a joinable thread running start(argument). Its handle is signalled when start returns;
// the attributes, the stack size and the flags are ignored. threadId, when not null, receives the
// new thread's identifier. Returns null on failure.
ZEL_EXPORT HANDLE CreateThread(void* attributes, std::size_t stackSize,
                               LPTHREAD_START_ROUTINE start, void* argument, DWORD flags,
                               DWORD* threadId);
// The exit code of a finished thread, STILL_ACTIVE while it runs.
ZEL_EXPORT BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
// A nonzero identifier of the calling thread, unique among the process's threads.
ZEL_EXPORT DWORD GetCurrentThreadId();

// Critical sections: recursive; the spin count bounds the spinning before a contended Enter
// blocks. Initialize always succeeds (TRUE).
ZEL_EXPORT BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount);
ZEL_EXPORT void EnterCriticalSection(CRITICAL_SECTION* section);
ZEL_EXPORT void LeaveCriticalSection(CRITICAL_SECTION* section);
// Enters without blocking; FALSE when another thread holds the section.
ZEL_EXPORT BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
ZEL_EXPORT void DeleteCriticalSection(CRITICAL_SECTION* section);
}

namespace Zel::Platform {

// Owns one handle of this header and closes it exactly once. Null and INVALID_HANDLE_VALUE count
// as empty.
class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  // Gives up ownership without closing.
  HANDLE release() noexcept {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  // Closes the owned handle (if any) and takes the new one.
  void reset(HANDLE handle = nullptr) noexcept {
    HANDLE old = handle_;
    handle_ = handle;
    if (old != nullptr && old != INVALID_HANDLE_VALUE) CloseHandle(old);
  }

 private:
  HANDLE handle_ = nullptr;
};

// Owns an initialized critical section: initialized on construction, deleted on destruction.
class ZEL_CAPABILITY("mutex") CriticalSection {
 public:
  explicit CriticalSection(DWORD spinCount = 0) noexcept {
    InitializeCriticalSectionAndSpinCount(&section_, spinCount);
  }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  ~CriticalSection() { DeleteCriticalSection(&section_); }

  void Enter() ZEL_ACQUIRE() ZEL_NO_THREAD_SAFETY_ANALYSIS { EnterCriticalSection(&section_); }
  void Leave() ZEL_RELEASE() ZEL_NO_THREAD_SAFETY_ANALYSIS { LeaveCriticalSection(&section_); }
  CRITICAL_SECTION* get() noexcept { return &section_; }

 private:
  CRITICAL_SECTION section_;
};

// Holds a critical section for the lifetime of the object (enter on construction, leave on
// destruction). Works with clang's thread-safety analysis: members marked
// ZEL_GUARDED_BY(section) may be used while a lock on that section is alive.
class ZEL_SCOPED_CAPABILITY CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION& section)
      ZEL_ACQUIRE(section) ZEL_NO_THREAD_SAFETY_ANALYSIS : section_(&section) {
    EnterCriticalSection(section_);
  }
  explicit CriticalSectionLock(CRITICAL_SECTION* section)
      ZEL_ACQUIRE(section) ZEL_NO_THREAD_SAFETY_ANALYSIS : section_(section) {
    EnterCriticalSection(section_);
  }
  explicit CriticalSectionLock(CriticalSection& section)
      ZEL_ACQUIRE(section) ZEL_NO_THREAD_SAFETY_ANALYSIS : section_(section.get()) {
    EnterCriticalSection(section_);
  }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
  ~CriticalSectionLock() ZEL_RELEASE() ZEL_NO_THREAD_SAFETY_ANALYSIS {
    LeaveCriticalSection(section_);
  }

 private:
  CRITICAL_SECTION* section_;
};

}  // namespace Zel::Platform
