// The streamer's worker thread object: a joinable thread handle with its thread id.
#pragma once

#include <stdexcept>
#include <system_error>

#include "platform/sync.h"
#include "platform/win_types.h"

namespace Zel {

// A system error that carries a standard error condition and says it by its name, e.g.
// "resource deadlock would occur".
class SystemConditionError : public std::system_error {
 public:
  SystemConditionError(std::errc condition, const char* text)
      : std::system_error(std::make_error_code(condition)), text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;  // a literal
};

// One started thread: its handle (signalled when the thread has ended) and its id, 0 meaning
// not joinable. Joined at most once; the handle is closed by the owner's destruction.
class WorkerThread {
 public:
  // Starts start(argument) on a new thread; throws "resource unavailable try again" when
  // the thread cannot be made.
  WorkerThread(LPTHREAD_START_ROUTINE start, void* argument);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() = default;

  bool Joinable() const noexcept { return id_ != 0; }
  bool IsCallingThread() const noexcept { return id_ == GetCurrentThreadId(); }
  // True once the thread's start routine has returned.
  bool Finished() const noexcept;
  // Waits without time-out until the thread has ended; throws "no such process" when the
  // wait fails. Afterwards the object is no longer joinable.
  void Join();

 private:
  Platform::UniqueHandle handle_;
  DWORD id_ = 0;
};

}  // namespace Zel
