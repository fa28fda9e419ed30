// An owned manual-reset platform event, the kind of wait handle the library gives out.
#pragma once

#include <stdexcept>

#include "platform/sync.h"

namespace Zel::DBI {

class OwnedEvent {
 public:
  // A new manual-reset event, not signalled. Throws when the platform cannot make one (the
  // exported function turns that into an error record).
  OwnedEvent() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!handle_) throw std::runtime_error("the platform could not create an event");
  }

  HANDLE get() const { return handle_.get(); }
  void Set() const { SetEvent(handle_.get()); }
  void Reset() const { ResetEvent(handle_.get()); }

 private:
  Platform::UniqueHandle handle_;
};

}  // namespace Zel::DBI
