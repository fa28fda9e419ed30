// The interrupt flag, set from the signal handler.
#include "tools/zelstream/interrupt.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>

namespace Zelstream {
namespace {

std::atomic<bool> interrupted{false};
std::atomic<int> interruptSignal{0};
std::atomic<int64_t> firstSignalAt{0};  // steady clock, milliseconds
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
static_assert(std::atomic<int64_t>::is_always_lock_free, "the time is set from a signal handler");

// A second signal a second or more after the first ends the process at once: a user who
// presses Ctrl-C twice means it. One that comes with the first (timeout and kill signal the
// process and its group alike) is the same request.
constexpr int64_t kSecondSignalAfterMs = 1000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

extern "C" void OnInterrupt(int signal) {
  const int64_t now = NowMs();
  if (interrupted.load()) {
    if (now - firstSignalAt.load() >= kSecondSignalAfterMs) std::_Exit(128 + signal);
    return;
  }
  firstSignalAt.store(now);
  interruptSignal.store(signal);
  interrupted.store(true);
}

}  // namespace

void InstallInterruptHandler() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return interrupted.load(); }

const char* InterruptName() { return interruptSignal.load() == SIGTERM ? "SIGTERM" : "Ctrl-C"; }

}  // namespace Zelstream
