// Recursive critical sections with a spin count.
#include <atomic>
#include <mutex>
#include <new>

#include "platform/sync.h"

namespace {

// The state placed in CRITICAL_SECTION::opaque.
struct SectionState {
  explicit SectionState(DWORD spins) : spinCount(spins) {}

  std::mutex mutex;
  std::atomic<DWORD> owner{0};  // owning thread, 0 when free; read by others to detect recursion
  DWORD recursion = 0;          // touched only by the owner
  const DWORD spinCount;
};
static_assert(sizeof(SectionState) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(SectionState) <= 8);

SectionState& State(CRITICAL_SECTION* section) {
  return *std::launder(reinterpret_cast<SectionState*>(section->opaque));
}

void TakeOwnership(SectionState& state, DWORD self) {
  state.owner.store(self, std::memory_order_relaxed);
  state.recursion = 1;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount) {
  ::new (static_cast<void*>(section->opaque)) SectionState(spinCount);
  return TRUE;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) { State(section).~SectionState(); }

// The analysis cannot follow a lock that lives inside opaque storage.
void EnterCriticalSection(CRITICAL_SECTION* section) ZEL_NO_THREAD_SAFETY_ANALYSIS {
  SectionState& state = State(section);
  const DWORD self = GetCurrentThreadId();
  // Only this thread can have stored its own identifier, so a relaxed read is enough.
  if (state.owner.load(std::memory_order_relaxed) == self) {
    ++state.recursion;
    return;
  }
  for (DWORD spin = 0; spin < state.spinCount; ++spin) {
    if (state.mutex.try_lock()) {
      TakeOwnership(state, self);
      return;
    }
    CpuRelax();
  }
  state.mutex.lock();
  TakeOwnership(state, self);
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) ZEL_NO_THREAD_SAFETY_ANALYSIS {
  SectionState& state = State(section);
  const DWORD self = GetCurrentThreadId();
  if (state.owner.load(std::memory_order_relaxed) == self) {
    ++state.recursion;
    return TRUE;
  }
  if (!state.mutex.try_lock()) return FALSE;
  TakeOwnership(state, self);
  return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) ZEL_NO_THREAD_SAFETY_ANALYSIS {
  SectionState& state = State(section);
  // Leaving a section this thread does not hold is a caller's fault; ignoring it keeps the
  // holder's lock intact.
  if (state.owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return;
  if (--state.recursion == 0) {
    state.owner.store(0, std::memory_order_relaxed);
    state.mutex.unlock();
  }
}
