// Every row of one channel of a recording store, read through the store library's own
// interface (data set, packet, fetches from bookmarks), for tests that check what a store
// holds after it was treated badly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zel::Reliability {

// One row of the Samples table.
struct StoredRow {
  int64_t sampleId = 0;
  int64_t backLink = 0;
  uint32_t differentialType = 0;
  uint64_t time = 0;          // store time: UTC milliseconds since 1601 in the low 48 bits
  std::vector<uint8_t> data;  // SampleData
};

// Reads the rows of `channel` (media class 0) in SampleId order. False with what failed in
// `problem` when the store cannot be read; every handle and block is given back either way.
bool ReadChannelRows(uint64_t server, int64_t channel, std::vector<StoredRow>* rows,
                     std::string* problem);

}  // namespace Zel::Reliability
