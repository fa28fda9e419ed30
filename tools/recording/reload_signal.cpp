// The reload flag, set from the signal handler.
#include "tools/recording/reload_signal.h"

#include <atomic>
#include <csignal>

namespace Zel::Recording {
namespace {

std::atomic<bool> reloadRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void OnHangUp(int) { reloadRequested.store(true); }

}  // namespace

void InstallReloadHandler() { std::signal(SIGHUP, OnHangUp); }

bool TakeReloadRequest() { return reloadRequested.exchange(false); }

}  // namespace Zel::Recording
