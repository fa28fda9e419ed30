// The streamer's worker thread object over the platform's joinable threads.
#include "frame/worker_thread.h"

namespace Zel {

WorkerThread::WorkerThread(LPTHREAD_START_ROUTINE start, void* argument) {
  DWORD id = 0;
  handle_.reset(CreateThread(nullptr, 0, start, argument, 0, &id));
  if (!handle_) {
    throw SystemConditionError(std::errc::resource_unavailable_try_again,
                               "resource unavailable try again");
  }
  id_ = id;
}

bool WorkerThread::Finished() const noexcept {
  // The zero time-out makes this a poll that never blocks; a failed wait also reads as not
  // finished.
  return handle_ && WaitForSingleObject(handle_.get(), 0) == WAIT_OBJECT_0;
}

void WorkerThread::Join() {
  if (!handle_ || WaitForSingleObject(handle_.get(), INFINITE) != WAIT_OBJECT_0) {
    throw SystemConditionError(std::errc::no_such_process, "no such process");
  }
  // Reached only after a successful wait, so a throw leaves the object joinable; handle_ stays
  // open, and Finished() keeps returning true after the join.
  id_ = 0;
}

}  // namespace Zel
