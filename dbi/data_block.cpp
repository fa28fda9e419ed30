// The pool of sample buffers, and the process-wide registry of outstanding data blocks, sharded
// by address to keep the lock short under many readers.
#include "dbi/data_block.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "dbi/mutex.h"
#include "platform/no_destructor.h"

namespace Zel::DBI {
namespace {

// Buffers are kept in classes of whole 4 KB steps up to 1 MB; at most this much is pooled.
constexpr size_t kPoolStep = 4096;
constexpr size_t kLargestPooled = 1u << 20;
constexpr size_t kClassCount = kLargestPooled / kPoolStep;
constexpr size_t kMaxPooledBytes = 64u << 20;
// Each thread keeps a stock of free buffers up to 256 KB, at most kStockPerClass of a class and
// kMaxStockBytes in all (beyond that, it gives back the largest down to three quarters of it),
// and moves kTransfer buffers at a time between its stock and the pool:
// the workers that fill samples and the clients that give them back take the pool's lock once
// per kTransfer buffers instead of once per sample.
constexpr size_t kLargestStocked = 256u << 10;
constexpr size_t kStockPerClass = 32;
constexpr size_t kTransfer = 16;
constexpr size_t kMaxStockBytes = 4u << 20;

using Buffer = std::unique_ptr<uint8_t[]>;

size_t ClassOf(size_t capacity) { return capacity / kPoolStep - 1; }

struct Pool {
  Mutex mutex;
  std::array<std::vector<Buffer>, kClassCount> free ZEL_GUARDED_BY(mutex);
  size_t pooledBytes ZEL_GUARDED_BY(mutex) = 0;

  // Moves up to `count` free buffers of `capacity` into `into`.
  void Take(size_t capacity, size_t count, std::vector<Buffer>& into) {
    MutexLock lock(mutex);
    std::vector<Buffer>& stock = free[ClassOf(capacity)];
    while (count-- > 0 && !stock.empty()) {
      into.push_back(std::move(stock.back()));
      stock.pop_back();
      pooledBytes -= capacity;
    }
  }
  // Keeps the last `count` buffers of `from` (of `capacity`) while the pool has room; the
  // others are freed (after the lock).
  void Keep(size_t capacity, size_t count, std::vector<Buffer>& from) {
    std::vector<Buffer> freed;
    MutexLock lock(mutex);
    KeepLocked(capacity, count, from, freed);
  }
  // The same under the lock; the buffers to free go to `freed`, for the caller to free after it.
  void KeepLocked(size_t capacity, size_t count, std::vector<Buffer>& from,
                  std::vector<Buffer>& freed) ZEL_REQUIRES(mutex) {
    std::vector<Buffer>& stock = free[ClassOf(capacity)];
    while (count-- > 0 && !from.empty()) {
      if (pooledBytes + capacity <= kMaxPooledBytes) {
        stock.push_back(std::move(from.back()));
        pooledBytes += capacity;
      } else {
        freed.push_back(std::move(from.back()));
      }
      from.pop_back();
    }
  }
};

Pool& ThePool() {
  static Platform::NoDestructor<Pool> pool;
  return pool.get();
}

// Set when this thread's stock was given back (the thread is ending): buffers then go straight
// to the pool. A plain flag, so that it can be read after the stock is gone.
thread_local bool tStockClosed = false;

// One thread's stock; given back to the pool when the thread ends.
struct ThreadStock {
  std::array<std::vector<Buffer>, kLargestStocked / kPoolStep> free;
  size_t bytes = 0;

  ThreadStock() = default;
  ThreadStock(const ThreadStock&) = delete;
  ThreadStock& operator=(const ThreadStock&) = delete;
  ~ThreadStock() {
    tStockClosed = true;
    TrimTo(0);
  }

  // Gives buffers back to the pool, the largest first, until the stock holds at most `target`
  // bytes, in one hold of the pool's lock: a stock over its bytes is brought well below them,
  // so that the next buffers given back stay in it.
  void TrimTo(size_t target) {
    std::vector<Buffer> freed;  // freed after the lock
    Pool& pool = ThePool();
    MutexLock lock(pool.mutex);
    for (size_t i = free.size(); i-- > 0 && bytes > target;) {
      const size_t capacity = (i + 1) * kPoolStep;
      const size_t over = (bytes - target + capacity - 1) / capacity;
      const size_t moved = std::min(free[i].size(), over);
      pool.KeepLocked(capacity, moved, free[i], freed);
      bytes -= moved * capacity;
    }
  }
};

// This thread's stock, or null once it was given back.
ThreadStock* TheThreadStock() {
  if (tStockClosed) return nullptr;
  thread_local ThreadStock stock;
  return &stock;
}

size_t CapacityFor(size_t length) {
  // One byte more than needed, so that an empty buffer still has an address of its own.
  const size_t needed = length + 1;
  return needed > kLargestPooled ? needed : (needed + kPoolStep - 1) / kPoolStep * kPoolStep;
}

struct Block {
  PooledBytes bytes;
  BlockOwner owner;
};

using BlockMap = std::unordered_map<const void*, Block>;
constexpr size_t kSpareNodesPerShard = 32;

// A cache line each, so that players on different shards do not contend for one line.
struct alignas(64) Shard {
  Mutex mutex;
  BlockMap blocks ZEL_GUARDED_BY(mutex);
  // Entries of given-back blocks, reused for the next blocks, so that handing a block out and
  // taking it back allocates nothing.
  std::vector<BlockMap::node_type> spareNodes ZEL_GUARDED_BY(mutex);
};

struct Registry {
  // Every picture a player hands on is adopted and released once: with many players, few shards
  // meet often, and a holder that is preempted on a busy machine stalls every player that hits
  // its shard meanwhile.
  std::array<Shard, 64> shards;  // 64: the top six bits of the hash
  alignas(64) std::atomic<uint64_t> outstanding{0};

  // From every bit of the address: each thread's buffers come from an arena of its own, whose
  // base differs from another thread's only in the high bits, while the low bits follow the same
  // pattern of allocations; a hash of the low bits alone put the players' blocks on the same
  // few shards.
  Shard& ShardOf(const void* address) {
    const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
    return shards[(bits * 0x9E3779B97F4A7C15u) >> 58];
  }
};

// Blocks may still be given back by threads running at exit, so the registry is never destroyed.
Registry& TheRegistry() {
  static Platform::NoDestructor<Registry> registry;
  return registry.get();
}

}  // namespace

PooledBytes PooledBytes::Allocate(size_t length) {
  const size_t capacity = CapacityFor(length);
  ThreadStock* stock = capacity <= kLargestStocked ? TheThreadStock() : nullptr;
  if (stock != nullptr) {
    std::vector<Buffer>& mine = stock->free[ClassOf(capacity)];
    if (mine.empty()) {
      ThePool().Take(capacity, kTransfer, mine);
      stock->bytes += mine.size() * capacity;
    }
    if (!mine.empty()) {
      Buffer data = std::move(mine.back());
      mine.pop_back();
      stock->bytes -= capacity;
      return PooledBytes(std::move(data), capacity);
    }
  } else if (capacity <= kLargestPooled) {
    std::vector<Buffer> taken;
    ThePool().Take(capacity, 1, taken);
    if (!taken.empty()) return PooledBytes(std::move(taken.back()), capacity);
  }
  return PooledBytes(std::make_unique_for_overwrite<uint8_t[]>(capacity), capacity);
}

PooledBytes& PooledBytes::operator=(PooledBytes&& other) noexcept {
  if (this != &other) {
    GiveBack();
    data_ = std::move(other.data_);
    capacity_ = other.capacity_;
  }
  return *this;
}

PooledBytes::~PooledBytes() { GiveBack(); }

void PooledBytes::GiveBack() {
  if (!data_) return;
  ThreadStock* stock = capacity_ <= kLargestStocked ? TheThreadStock() : nullptr;
  if (stock != nullptr) {
    std::vector<Buffer>& mine = stock->free[ClassOf(capacity_)];
    mine.push_back(std::move(data_));
    stock->bytes += capacity_;
    if (mine.size() > kStockPerClass) {
      const size_t moved = std::min(mine.size(), kTransfer);
      ThePool().Keep(capacity_, moved, mine);
      stock->bytes -= moved * capacity_;
    } else if (stock->bytes > kMaxStockBytes) {
      stock->TrimTo(kMaxStockBytes / 4 * 3);
    }
    return;
  }
  if (capacity_ <= kLargestPooled) {
    std::vector<Buffer> given;
    given.push_back(std::move(data_));
    ThePool().Keep(capacity_, 1, given);
    return;
  }
  data_.reset();
}

BlockRegistry& BlockRegistry::Instance() {
  static BlockRegistry instance;
  return instance;
}

uint8_t* BlockRegistry::Create(std::span<const uint8_t> bytes, BlockOwner owner) {
  PooledBytes storage = PooledBytes::Allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
  return Adopt(std::move(storage), owner);
}

uint8_t* BlockRegistry::Adopt(PooledBytes storage, BlockOwner owner) {
  uint8_t* address = storage.get();
  Registry& registry = TheRegistry();
  Shard& shard = registry.ShardOf(address);
  {
    MutexLock lock(shard.mutex);
    if (shard.spareNodes.empty()) {
      shard.blocks.emplace(address, Block{std::move(storage), owner});
    } else {
      BlockMap::node_type node = std::move(shard.spareNodes.back());
      shard.spareNodes.pop_back();
      node.key() = address;
      node.mapped() = Block{std::move(storage), owner};
      shard.blocks.insert(std::move(node));
    }
  }
  registry.outstanding.fetch_add(1, std::memory_order_relaxed);
  return address;
}

Status BlockRegistry::Release(const void* address, BlockOwner owner) {
  if (address == nullptr) return Status::InvalidArgument("the block address is null");
  Registry& registry = TheRegistry();
  Shard& shard = registry.ShardOf(address);
  PooledBytes released;
  {
    MutexLock lock(shard.mutex);
    auto found = shard.blocks.find(address);
    if (found == shard.blocks.end() || found->second.owner != owner) {
      return Status::InvalidHandle(
          owner == BlockOwner::kClient
              ? "the address is not an outstanding data block (released twice, or not one of ours)"
              : "the record holds no picture of this live stream");
    }
    BlockMap::node_type node = shard.blocks.extract(found);
    released = std::move(node.mapped().bytes);
    if (shard.spareNodes.size() < kSpareNodesPerShard) shard.spareNodes.push_back(std::move(node));
  }
  registry.outstanding.fetch_sub(1, std::memory_order_relaxed);
  return Status::Ok();
}

uint64_t BlockRegistry::Outstanding() const {
  return TheRegistry().outstanding.load(std::memory_order_relaxed);
}

}  // namespace Zel::DBI
