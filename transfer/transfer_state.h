// The state of a streamer's recording transfer: its data set and packets, its column
// descriptors, its bookmark and its counters.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "database/sample_query.h"
#include "outside/zel_dbi.h"

namespace Zel {

// Owned by the streamer; used on the caller's thread of the transfer slots, one call at a
// time. Nothing here is shared with the database playback.
struct TransferState {
  TransferState() = default;
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;
  // Gives back the packets and the data set.
  ~TransferState();

  uint64_t transferDataSet = 0;               // data set of the transfer sample query
  std::array<uint64_t, 2> transferPackets{};  // the two packets that take turns
  uint64_t transferCurrentPacket = 0;         // the packet accepted next
  uint64_t transferChunk = 0;                 // records per TransferNext call
  uint64_t transferDelivered = 0;             // records delivered in this TransferNext
  FetchRequest transferRequest{32, 0, 0, {0, 0, 0}, 0, 1};  // request of a plain transfer
  std::vector<uint8_t> transferBookmark;                    // bookmark of the batch delivered
  uint64_t transferTime = 0;      // time-lapse: time the next key frame must reach
  uint64_t transferBaseTime = 0;  // time-lapse: time the steps count from
  uint32_t transferSteps = 0;     // time-lapse: steps since transferBaseTime
  int64_t keySampleId = 0;        // the last key frame delivered
  SampleFields fields;            // column descriptors of the transfer's data set
};

}  // namespace Zel
