// The data packet handle's object: the store it fetches from and its shared packet state.
#pragma once

#include <memory>

#include "dbi/handle_table.h"
#include "dbi/packet_core.h"
#include "dbi/store.h"

namespace Zel::DBI {

class DataPacket final : public HandleObject {
 public:
  static constexpr HandleKind kKind = HandleKind::kDataPacket;

  explicit DataPacket(std::shared_ptr<Store> store)
      : store_(std::move(store)), core_(std::make_shared<PacketCore>(store_->clock())) {}
  // A fetch still in flight is given up; the worker drops its rows when it finishes.
  ~DataPacket() override { core_->Clear(); }
  HandleKind kind() const override { return kKind; }

  Store& store() { return *store_; }
  PacketCore& core() { return *core_; }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<PacketCore> core_;
};

}  // namespace Zel::DBI
