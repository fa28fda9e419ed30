// Reading the counting allocator's shared file and the figures between two readings.
#include <algorithm>
#include <fstream>

#include "bench/serve/alloc_counter.h"

namespace ZelServeBench {

AllocReading ReadAllocCounts(const std::string& path) {
  AllocReading reading;
  std::ifstream in(path, std::ios::binary);
  uint64_t head[2] = {0, 0};
  // A missing file, one shorter than the two head words, or one whose magic is not yet stored
  // gives a reading without threads.
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || head[0] != kAllocMagic) {
    return reading;
  }
  // The counter goes on rising when the slots run out: 8200 handed out still means 8192 entries to
  // read.
  const size_t used = std::min<size_t>(head[1], kAllocThreads);
  reading.threads.resize(used);
  for (AllocReading::Thread& thread : reading.threads) {
    // The six words follow AllocThread's field order, so index 0 is the tid and 5 the spare.
    uint64_t fields[6] = {0, 0, 0, 0, 0, 0};
    if (!in.read(reinterpret_cast<char*>(fields), sizeof fields)) break;
    thread.allocs = fields[1];
    thread.frees = fields[2];
    thread.bytes = fields[3];
    thread.foreign = fields[4];
  }
  return reading;
}

AllocFigures AllocBetween(const AllocReading& before, const AllocReading& after) {
  AllocFigures figures;
  for (size_t i = 0; i < after.threads.size(); ++i) {
    const AllocReading::Thread zero;
    // A slot first used after the earlier reading counts from zero: with 3 slots before and 5
    // after, slots 3 and 4 add their whole counts.
    const AllocReading::Thread& then = i < before.threads.size() ? before.threads[i] : zero;
    const AllocReading::Thread& now = after.threads[i];
    figures.allocs += now.allocs - then.allocs;
    figures.bytes += now.bytes - then.bytes;
    figures.foreign += now.foreign - then.foreign;
  }
  return figures;
}

}  // namespace ZelServeBench
