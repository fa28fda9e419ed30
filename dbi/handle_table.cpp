// Handle values: the kind in the top byte, a serial number that is never reused below it.
#include "dbi/handle_table.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/no_destructor.h"

namespace Zel::DBI {
namespace {

// The kind value sits in bits 56 to 63 and the serial in the 56 bits below, so kind 3 with serial
// 5 is `3 << 56 | 5`.
constexpr int kKindShift = 56;
constexpr uint64_t kSerialMask = (uint64_t{1} << kKindShift) - 1;

// The objects, in shards by serial number: every call of a player looks its handle up, and one
// lock word for all of them would bounce between the cores of many players.
struct Shard {
  std::shared_mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<HandleObject>> objects;  // guarded by mutex
};

struct Table {
  std::array<Shard, 16> shards;
  // Serials start at 1, which lets Find refuse a handle whose serial part is 0.
  std::atomic<uint64_t> nextSerial{1};
  std::atomic<uint64_t> count{0};

  // Consecutive serials fall into neighbouring shards: serial 18 goes to shard 2, serial 19 to
  // shard 3.
  Shard& ShardOf(uint64_t handle) { return shards[(handle & kSerialMask) % shards.size()]; }
};

Table& TheTable() {
  static Platform::NoDestructor<Table> table;
  return table.get();
}

// The range must match the values of HandleKind; with a new kind left out, Find would report its
// handles as unknown.
bool IsKindValue(uint64_t value) { return value >= 1 && value <= 5; }

}  // namespace

const char* HandleKindName(HandleKind kind) {
  switch (kind) {
    case HandleKind::kServer:
      return "server";
    case HandleKind::kDataSet:
      return "data set";
    case HandleKind::kDataPacket:
      return "data packet";
    case HandleKind::kLiveStream:
      return "live stream";
    case HandleKind::kRecorder:
      return "recorder";
  }
  return "handle";
}

std::string HandleName(HandleKind kind, uint64_t handle) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(handle));
  return std::string(HandleKindName(kind)) + " " + hex;
}

HandleTable& HandleTable::Instance() {
  static HandleTable instance;
  return instance;
}

uint64_t HandleTable::Add(std::shared_ptr<HandleObject> object) {
  Table& table = TheTable();
  const uint64_t serial = table.nextSerial.fetch_add(1) & kSerialMask;
  const uint64_t handle = static_cast<uint64_t>(object->kind()) << kKindShift | serial;
  Shard& shard = table.ShardOf(handle);
  // The count rises under the shard's lock, so a Remove of this handle, which needs the same lock,
  // cannot lower it first.
  std::unique_lock lock(shard.mutex);
  shard.objects.emplace(handle, std::move(object));
  table.count.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

Status HandleTable::Find(uint64_t handle, HandleKind kind, std::shared_ptr<HandleObject>* object) {
  Table& table = TheTable();
  if (handle == 0) {
    return Status::InvalidHandle(std::string("no ") + HandleKindName(kind) + " handle (0) given");
  }
  const uint64_t kindValue = handle >> kKindShift;
  const uint64_t serial = handle & kSerialMask;
  // A serial at or above nextSerial has not been given out yet. Past this check, a handle missing
  // from its shard can be reported as destroyed rather than unknown.
  if (!IsKindValue(kindValue) || serial == 0 || serial >= table.nextSerial.load()) {
    return Status::InvalidHandle(HandleName(kind, handle) + " is unknown");
  }
  // The kind is judged from the value alone, before the lookup, so a destroyed data set handle
  // passed as a data packet is reported as the wrong kind.
  if (static_cast<HandleKind>(kindValue) != kind) {
    return Status::InvalidHandle(HandleName(kind, handle) + " is a " +
                                 HandleKindName(static_cast<HandleKind>(kindValue)) +
                                 " handle, not a " + HandleKindName(kind) + " handle");
  }
  Shard& shard = table.ShardOf(handle);
  // Lookups share the lock; the shared_ptr copied under it keeps the object alive if another
  // thread removes the handle right after.
  std::shared_lock lock(shard.mutex);
  auto found = shard.objects.find(handle);
  if (found == shard.objects.end()) {
    return Status::InvalidHandle(HandleName(kind, handle) + " was destroyed");
  }
  *object = found->second;
  return Status::Ok();
}

Status HandleTable::Remove(uint64_t handle, HandleKind kind,
                           std::shared_ptr<HandleObject>* object) {
  // Find releases its lock before the exclusive one is taken, so two threads may both get this
  // far.
  ZEL_DBI_RETURN_IF_ERROR(Find(handle, kind, object));
  Table& table = TheTable();
  Shard& shard = table.ShardOf(handle);
  std::unique_lock lock(shard.mutex);
  // The erase decides between such threads: one gets Ok, the other the error. The reference in
  // *object keeps the object's destructor from running under the shard's lock.
  if (shard.objects.erase(handle) == 0) {
    return Status::InvalidHandle(HandleName(kind, handle) + " was destroyed");
  }
  table.count.fetch_sub(1, std::memory_order_relaxed);
  return Status::Ok();
}

// Takes no shard lock, so the number may already be out of date while other threads add or remove
// handles.
uint64_t HandleTable::Count() const { return TheTable().count.load(std::memory_order_relaxed); }

}  // namespace Zel::DBI
