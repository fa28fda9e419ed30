// The interrupt flag, set from the signal handler.
#include "tools/zelstream/interrupt.h"

#include <atomic>
#include <csignal>

namespace Zelstream {
namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void OnInterrupt(int signal) {
  interrupted.store(true);
  // The next one is not caught: a user who presses Ctrl-C twice means it.
  std::signal(signal, SIG_DFL);
}

}  // namespace

void InstallInterruptHandler() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return interrupted.load(); }

}  // namespace Zelstream
