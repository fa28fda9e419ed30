// Making, installing and giving back the handles of a transfer.
#include "transfer/transfer_handles.h"

#include <utility>

#include "foundation/orlib_exception.h"
#include "outside/zel_dbi.h"
#include "transfer/transfer_state.h"

namespace Zel {

// Handles still 0 are skipped, so this also cleans up after a Make that threw halfway.
TransferHandles::~TransferHandles() {
  for (uint64_t& packet : packets_) {
    if (const uint64_t handle = std::exchange(packet, 0)) ZelDataPacket_Destroy(handle);
  }
  if (const uint64_t handle = std::exchange(dataSet_, 0)) ZelDataSet_Destroy(handle);
}

// Call it on an empty object: it assigns over the members without destroying handles they already
// hold.
void TransferHandles::Make(uint64_t server) {
  // Each handle is kept only once the store has made it.
  uint64_t made = 0;
  Orlib::CheckDBIResult(ZelServer_CreateDataSet(server, &made));
  dataSet_ = made;
  for (uint64_t& packet : packets_) {
    made = 0;
    Orlib::CheckDBIResult(ZelServer_CreateDataPacket(server, &made));
    packet = made;
  }
}

void TransferHandles::Install(TransferState& transfer) noexcept {
  std::swap(dataSet_, transfer.transferDataSet);
  std::swap(packets_, transfer.transferPackets);
}

void GiveBackTransferHandles(TransferState& transfer) noexcept {
  for (uint64_t& packet : transfer.transferPackets) {
    if (const uint64_t handle = std::exchange(packet, 0)) ZelDataPacket_Destroy(handle);
  }
  if (const uint64_t handle = std::exchange(transfer.transferDataSet, 0)) {
    ZelDataSet_Destroy(handle);
  }
}

}  // namespace Zel

namespace Zel {

TransferState::~TransferState() {
  GiveBackTransferHandles(*this);
  transferCurrentPacket = 0;
}

}  // namespace Zel
