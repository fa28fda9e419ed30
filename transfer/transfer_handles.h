// The data set and the two packets of a transfer, made together and handed to the streamer.
#pragma once

#include <array>
#include <cstdint>

namespace Zel {

struct TransferState;

// Owns store handles of a transfer: first the new ones, after Install the ones they replaced.
// The destructor destroys whatever it holds, packets first, then the data set, each once.
class TransferHandles {
 public:
  TransferHandles() noexcept = default;
  TransferHandles(const TransferHandles&) = delete;
  TransferHandles& operator=(const TransferHandles&) = delete;
  ~TransferHandles();

  // Makes a data set and two packets on `server`. Throws DBIException when the store refuses;
  // what was made by then is destroyed with this object.
  void Make(uint64_t server);
  // Swaps the handles with the transfer's transferDataSet and transferPackets: the transfer
  // holds the new ones, this object the old ones (none when there was no transfer).
  void Install(TransferState& transfer) noexcept;

 private:
  uint64_t dataSet_ = 0;
  std::array<uint64_t, 2> packets_{};
};

// EndTransfer's work: the first packet, the second packet and the data set of the transfer are
// set to none and destroyed, in this order (their results are not examined).
void GiveBackTransferHandles(TransferState& transfer) noexcept;

}  // namespace Zel
