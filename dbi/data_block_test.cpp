// Data blocks: the buffers a thread keeps for itself go back to the shared pool when the thread
// ends (also those given back while the thread's own objects are destroyed after its stock), a
// buffer given back on another thread is handed out again, and blocks handed out and given back
// across threads leave nothing outstanding.
#include "dbi/data_block.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Zel::DBI {
namespace {

// A size that no other part of the library or its tests asks for, inside the thread stocks'
// range: its pooled buffers are only those the test makes.
constexpr size_t kOddLength = 61 * 4096 - 1;

std::set<const uint8_t*> AllocateMany(size_t count, std::vector<PooledBytes>* kept) {
  std::set<const uint8_t*> addresses;
  for (size_t i = 0; i < count; ++i) {
    kept->push_back(PooledBytes::Allocate(kOddLength));
    addresses.insert(kept->back().get());
  }
  return addresses;
}

// Holds a buffer until the thread's own objects are destroyed.
struct LateHolder {
  PooledBytes bytes;
};

TEST(DataBlockPool, ABufferKeptByAThreadIsHandedOutAgainAfterTheThreadEnds) {
  struct Case {
    const char* name;
    size_t count;     // buffers the thread gives back into its stock
    bool lateHolder;  // one more is given back after the thread's stock is gone
  };
  // Kept to the end, so that this thread's own stock stays empty of the size.
  std::vector<PooledBytes> again;
  for (const Case& c : {Case{"a few in the stock", 5, false},
                        Case{"more than one stock holds of a size", 70, false},
                        Case{"one given back after the stock", 3, true}}) {
    SCOPED_TRACE(c.name);
    std::set<const uint8_t*> held;
    std::thread([&] {
      // Made before the stock (its first use comes first), so destroyed after it.
      thread_local LateHolder holder;
      if (c.lateHolder) {
        holder.bytes = PooledBytes::Allocate(kOddLength);
        held.insert(holder.bytes.get());
      }
      std::vector<PooledBytes> buffers;
      const std::set<const uint8_t*> made = AllocateMany(c.count, &buffers);
      held.insert(made.begin(), made.end());
      buffers.clear();
    }).join();
    const std::set<const uint8_t*> reused = AllocateMany(held.size(), &again);
    EXPECT_EQ(reused, held);
  }
}

TEST(DataBlockPool, BuffersFilledOnOneThreadAndGivenBackOnAnotherAreReused) {
  // The fetch workers fill samples, the clients give them back: the buffers go round.
  std::set<const uint8_t*> seen;
  for (int round = 0; round < 20; ++round) {
    std::vector<PooledBytes> filled;
    std::thread([&] { AllocateMany(8, &filled); }).join();
    for (const PooledBytes& bytes : filled) seen.insert(bytes.get());
    filled.clear();  // given back on this thread
  }
  // Each round after the first is served, at least in part, from what was given back before.
  EXPECT_LT(seen.size(), 20u * 8u);
}

TEST(DataBlockRegistry, BlocksHandedOutAndGivenBackOnOtherThreadsLeaveNothingOutstanding) {
  BlockRegistry& registry = BlockRegistry::Instance();
  const uint64_t before = registry.Outstanding();
  for (size_t length : {size_t{0}, size_t{100}, size_t{4096}, kOddLength, size_t{2} << 20}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t*> blocks;
    std::thread([&] {
      for (int i = 0; i < 200; ++i) {
        blocks.push_back(registry.Adopt(PooledBytes::Allocate(length), BlockOwner::kClient));
      }
    }).join();
    EXPECT_EQ(registry.Outstanding(), before + blocks.size());
    std::thread([&] {
      for (uint8_t* block : blocks) EXPECT_TRUE(registry.Release(block, BlockOwner::kClient).ok());
      // Each given back once: a second release is refused.
      EXPECT_FALSE(registry.Release(blocks.front(), BlockOwner::kClient).ok());
    }).join();
    EXPECT_EQ(registry.Outstanding(), before);
  }
}

}  // namespace
}  // namespace Zel::DBI
