// Countdowns of the failure hook, per exported function name.
#include "dbi/failure_hook.h"

#include <atomic>
#include <map>
#include <string>

#include "dbi/mutex.h"
#include "platform/no_destructor.h"

namespace Zel::DBI {
namespace {

// Lets a chosen call of a named function be picked out: ArmFailure sets a countdown, and
// ConsumeFailure lowers it and returns true once, when it reaches zero. The map and its flag are
// changed under the mutex.
struct Hooks {
  Mutex mutex;
  std::map<std::string, uint32_t, std::less<>> countdowns ZEL_GUARDED_BY(mutex);
  std::atomic<bool> armed{false};  // any countdown present: lets unhooked calls skip the lock
};

Hooks& TheHooks() {
  static Platform::NoDestructor<Hooks> hooks;
  return hooks.get();
}

}  // namespace

void ArmFailure(const char* function, uint32_t nth) {
  Hooks& hooks = TheHooks();
  MutexLock lock(hooks.mutex);
  if (function == nullptr) {
    hooks.countdowns.clear();
  } else if (nth == 0) {
    hooks.countdowns.erase(function);
  } else {
    hooks.countdowns[function] = nth;
  }
  hooks.armed.store(!hooks.countdowns.empty());
}

bool ConsumeFailure(const char* function) {
  Hooks& hooks = TheHooks();
  // Relaxed is enough, since the flag only decides whether to look; the map itself is read under
  // the lock.
  if (!hooks.armed.load(std::memory_order_relaxed)) return false;
  MutexLock lock(hooks.mutex);
  auto found = hooks.countdowns.find(std::string_view(function));
  if (found == hooks.countdowns.end()) return false;
  // With nth 2, the first call leaves 1 and returns false; the second reaches 0, removes the entry
  // and returns true.
  if (--found->second > 0) return false;
  hooks.countdowns.erase(found);
  hooks.armed.store(!hooks.countdowns.empty());
  return true;
}

}  // namespace Zel::DBI
