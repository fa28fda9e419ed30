// A counting allocator for the serve benchmarks, preloaded into the server process
// (LD_PRELOAD): every malloc-family call goes on to the C library's own allocator and is counted
// per thread, in a shared file named by ZEL_ALLOC_COUNTS that the benchmark reads while the
// server runs, with the frees of memory that another thread allocated (each block carries the
// slot of the thread that made it in a small header before it). This piece stands below everything
// (it is the allocator), so it reaches the file through the system's calls directly rather than
// through platform/, whose code allocates.
#include "bench/serve/alloc_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The C library's own allocator, which the interposed functions below call on to.
// NOLINTBEGIN(bugprone-reserved-identifier): these are the C library's names
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* pointer);
void* __libc_realloc(void* pointer, size_t size);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using ZelServeBench::AllocTable;
using ZelServeBench::AllocThread;

AllocTable early;  // counts before the shared file is mapped
std::atomic<AllocTable*> table{&early};
constexpr uint32_t kEarlySlot = 0xFFFFFFFF;

struct ThreadSlot {
  AllocTable* table;
  AllocThread* slot;
  uint32_t index;
};
thread_local ThreadSlot current
    __attribute__((tls_model("initial-exec"))) = {nullptr, nullptr, kEarlySlot};

const ThreadSlot& Slot() {
  AllocTable* now = table.load(std::memory_order_acquire);
  if (current.table != now) {
    const uint64_t used = now->used.fetch_add(1, std::memory_order_relaxed);
    const uint64_t index = std::min<uint64_t>(used, ZelServeBench::kAllocThreads - 1);
    AllocThread& slot = now->threads[index];
    slot.tid.store(static_cast<uint64_t>(gettid()), std::memory_order_relaxed);
    current = {now, &slot, now == &early ? kEarlySlot : static_cast<uint32_t>(index)};
  }
  return current;
}

// Every block carries a header just before what its caller gets: the thread slot that made it
// and its size; an aligned block also the distance back to the C library's block.
constexpr uint32_t kPlain = 0x5a41;
constexpr uint32_t kAligned = 0x5a42;
struct Header {
  uint32_t magic;
  uint32_t slot;
  uint64_t size;
};
static_assert(sizeof(Header) == 16);

Header* HeaderOf(void* pointer) { return static_cast<Header*>(pointer) - 1; }

void* Finish(void* block, void* user, uint32_t magic, size_t size) {
  const ThreadSlot& slot = Slot();
  slot.slot->allocs.fetch_add(1, std::memory_order_relaxed);
  slot.slot->bytes.fetch_add(size, std::memory_order_relaxed);
  if (magic == kAligned) {
    const uint64_t back =
        static_cast<uint64_t>(static_cast<char*>(user) - static_cast<char*>(block));
    std::memcpy(static_cast<char*>(user) - sizeof(Header) - sizeof back, &back, sizeof back);
  }
  *HeaderOf(user) = Header{magic, slot.index, size};
  return user;
}

void* Allocate(size_t size) {
  if (size > SIZE_MAX - 64) return nullptr;
  void* block = __libc_malloc(size + sizeof(Header));
  if (block == nullptr) return nullptr;
  return Finish(block, static_cast<Header*>(block) + 1, kPlain, size);
}

void* AllocateAligned(size_t alignment, size_t size) {
  if (alignment <= 16) return Allocate(size);
  if ((alignment & (alignment - 1)) != 0 || size > SIZE_MAX - 2 * alignment) return nullptr;
  void* block = __libc_malloc(size + alignment + 32);
  if (block == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) + 32;
  void* user = reinterpret_cast<void*>((start + alignment - 1) & ~(uintptr_t{alignment} - 1));
  return Finish(block, user, kAligned, size);
}

// The C library's block of `user`, or null when the C library made it without us.
void* BlockOf(void* user) {
  const Header* header = HeaderOf(user);
  if (header->magic == kPlain) return HeaderOf(user);
  if (header->magic != kAligned) return nullptr;
  uint64_t back = 0;
  std::memcpy(&back, static_cast<char*>(user) - sizeof(Header) - sizeof back, sizeof back);
  return static_cast<char*>(user) - back;
}

void Release(void* user) {
  void* block = BlockOf(user);
  if (block == nullptr) {
    __libc_free(user);
    return;
  }
  const ThreadSlot& slot = Slot();
  slot.slot->frees.fetch_add(1, std::memory_order_relaxed);
  Header* header = HeaderOf(user);
  if (header->slot != slot.index) slot.slot->foreign.fetch_add(1, std::memory_order_relaxed);
  header->magic = 0;
  __libc_free(block);
}

__attribute__((constructor)) void MapTable() {
  const char* path = std::getenv("ZEL_ALLOC_COUNTS");
  if (path == nullptr || *path == '\0') return;
  const int file = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (file < 0) return;
  void* mapped = MAP_FAILED;
  if (ftruncate(file, sizeof(AllocTable)) == 0) {
    mapped = mmap(nullptr, sizeof(AllocTable), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  }
  close(file);
  if (mapped == MAP_FAILED) return;
  // A fresh file reads as zeros: an empty table. The mapping stays for the process's life.
  auto* shared = static_cast<AllocTable*>(mapped);
  shared->magic.store(ZelServeBench::kAllocMagic, std::memory_order_relaxed);
  table.store(shared, std::memory_order_release);
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return Allocate(size); }

void free(void* pointer) {
  if (pointer != nullptr) Release(pointer);
}

void* calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* pointer = Allocate(count * size);
  if (pointer != nullptr) std::memset(pointer, 0, count * size);
  return pointer;
}

void* realloc(void* pointer, size_t size) {
  if (pointer == nullptr) return Allocate(size);
  if (BlockOf(pointer) == nullptr) return __libc_realloc(pointer, size);
  if (size == 0) {
    Release(pointer);
    return nullptr;
  }
  // A new block and a free of the old one, as counted.
  void* moved = Allocate(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, pointer, std::min<uint64_t>(HeaderOf(pointer)->size, size));
  Release(pointer);
  return moved;
}

size_t malloc_usable_size(void* pointer) {
  if (pointer == nullptr || BlockOf(pointer) == nullptr) return 0;
  return HeaderOf(pointer)->size;
}

void* memalign(size_t alignment, size_t size) { return AllocateAligned(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) { return AllocateAligned(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = AllocateAligned(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

void* valloc(size_t size) {
  return AllocateAligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return AllocateAligned(page, (size + page - 1) / page * page);
}

}  // extern "C"
