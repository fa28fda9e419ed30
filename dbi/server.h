// The server handle's object: a counted reference on one open store, and the connection-change
// events it has handed out (owned until the server is destroyed).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "dbi/event.h"
#include "dbi/handle_table.h"
#include "dbi/mutex.h"
#include "dbi/store.h"

namespace Zel::DBI {

class Server final : public HandleObject {
 public:
  static constexpr HandleKind kKind = HandleKind::kServer;

  explicit Server(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  ~Server() override;
  HandleKind kind() const override { return kKind; }

  const std::shared_ptr<Store>& store() const { return store_; }

  // False when the last reference is already gone (the handle is being destroyed).
  bool AddRef();
  // True when this was the last reference.
  bool Release();

  // A fresh manual-reset event, set at the next change of the store's connection state.
  HANDLE NewChangeEvent();

 private:
  std::shared_ptr<Store> store_;
  std::atomic<uint32_t> references_{1};
  Mutex mutex_;
  std::vector<std::unique_ptr<OwnedEvent>> changeEvents_ ZEL_GUARDED_BY(mutex_);
};

// The store behind a server handle, for the exported functions that work on the whole store.
inline Status StoreOfServer(uint64_t server, std::shared_ptr<Store>* store) {
  std::shared_ptr<Server> object;
  ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(server, &object));
  *store = object->store();
  return Status::Ok();
}

}  // namespace Zel::DBI
