// The pool of sample buffers, and the process-wide registry of outstanding data blocks, sharded
// by address to keep the lock short under many readers.
#include "dbi/data_block.h"

#include <array>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "dbi/mutex.h"
#include "dbi/no_destructor.h"

namespace Zel::DBI {
namespace {

// Buffers are kept in classes of whole 4 KB steps up to 1 MB; at most this much is pooled.
constexpr size_t kPoolStep = 4096;
constexpr size_t kLargestPooled = 1u << 20;
constexpr size_t kMaxPooledBytes = 64u << 20;

struct Pool {
  Mutex mutex;
  std::unordered_map<size_t, std::vector<std::unique_ptr<uint8_t[]>>> free ZEL_GUARDED_BY(mutex);
  size_t pooledBytes ZEL_GUARDED_BY(mutex) = 0;
};

Pool& ThePool() {
  static NoDestructor<Pool> pool;
  return pool.get();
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

struct Shard {
  Mutex mutex;
  std::unordered_map<const void*, Block> blocks ZEL_GUARDED_BY(mutex);
};

struct Registry {
  std::array<Shard, 16> shards;
  std::atomic<uint64_t> outstanding{0};

  Shard& ShardOf(const void* address) {
    const auto bits = reinterpret_cast<uintptr_t>(address);
    return shards[(bits >> 4 ^ bits >> 12) % shards.size()];
  }
};

// Blocks may still be given back by threads running at exit, so the registry is never destroyed.
Registry& TheRegistry() {
  static NoDestructor<Registry> registry;
  return registry.get();
}

}  // namespace

PooledBytes PooledBytes::Allocate(size_t length) {
  const size_t capacity = CapacityFor(length);
  if (capacity <= kLargestPooled) {
    Pool& pool = ThePool();
    MutexLock lock(pool.mutex);
    auto found = pool.free.find(capacity);
    if (found != pool.free.end() && !found->second.empty()) {
      std::unique_ptr<uint8_t[]> data = std::move(found->second.back());
      found->second.pop_back();
      pool.pooledBytes -= capacity;
      return PooledBytes(std::move(data), capacity);
    }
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
  if (capacity_ <= kLargestPooled) {
    Pool& pool = ThePool();
    MutexLock lock(pool.mutex);
    if (pool.pooledBytes + capacity_ <= kMaxPooledBytes) {
      pool.free[capacity_].push_back(std::move(data_));
      pool.pooledBytes += capacity_;
      return;
    }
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
    shard.blocks.emplace(address, Block{std::move(storage), owner});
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
    released = std::move(found->second.bytes);
    shard.blocks.erase(found);
  }
  registry.outstanding.fetch_sub(1, std::memory_order_relaxed);
  return Status::Ok();
}

uint64_t BlockRegistry::Outstanding() const {
  return TheRegistry().outstanding.load(std::memory_order_relaxed);
}

}  // namespace Zel::DBI
