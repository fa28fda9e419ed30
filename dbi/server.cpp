// Server references and connection-change events.
#include "dbi/server.h"

namespace Zel::DBI {

Server::~Server() {
  MutexLock lock(mutex_);
  for (const std::unique_ptr<OwnedEvent>& event : changeEvents_) {
    store_->UnwatchConnection(event->get());
  }
}

bool Server::AddRef() {
  uint32_t count = references_.load();
  while (count != 0) {
    if (references_.compare_exchange_weak(count, count + 1)) return true;
  }
  return false;
}

bool Server::Release() { return references_.fetch_sub(1) == 1; }

HANDLE Server::NewChangeEvent() {
  auto event = std::make_unique<OwnedEvent>();
  const HANDLE handle = event->get();
  MutexLock lock(mutex_);
  changeEvents_.push_back(std::move(event));
  store_->WatchConnection(handle);
  return handle;
}

}  // namespace Zel::DBI
