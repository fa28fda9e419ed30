// The process-wide registry of outstanding data blocks, sharded by address to keep the lock
// short under many readers.
#include "dbi/data_block.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "dbi/mutex.h"
#include "dbi/no_destructor.h"

namespace Zel::DBI {
namespace {

struct Block {
  std::unique_ptr<uint8_t[]> bytes;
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

BlockRegistry& BlockRegistry::Instance() {
  static BlockRegistry instance;
  return instance;
}

uint8_t* BlockRegistry::Create(std::span<const uint8_t> bytes, BlockOwner owner) {
  // One byte more than needed, so that an empty block still has an address of its own.
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(bytes.size() + 1);
  if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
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
  std::unique_ptr<uint8_t[]> released;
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
