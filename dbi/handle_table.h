// The process-wide table of the library's handles (server, data set, data packet, live stream,
// recorder). A handle value carries its kind, so a lookup tells an unknown handle, a destroyed
// one and one of the wrong kind apart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dbi/status.h"

namespace Zel::DBI {

enum class HandleKind : uint8_t {
  kServer = 1,
  kDataSet = 2,
  kDataPacket = 3,
  kLiveStream = 4,
  kRecorder = 5,
};

const char* HandleKindName(HandleKind kind);

// An object behind a handle. Each kind declares `static constexpr HandleKind kKind`.
class HandleObject {
 public:
  virtual ~HandleObject() = default;
  virtual HandleKind kind() const = 0;
};

class HandleTable {
 public:
  static HandleTable& Instance();

  // Registers `object` under a new handle value.
  uint64_t Add(std::shared_ptr<HandleObject> object);

  // The object of `handle`, which must be of kind T::kKind.
  template <typename T>
  Status Get(uint64_t handle, std::shared_ptr<T>* object) {
    std::shared_ptr<HandleObject> found;
    ZEL_DBI_RETURN_IF_ERROR(Find(handle, T::kKind, &found));
    *object = std::static_pointer_cast<T>(std::move(found));
    return Status::Ok();
  }

  // Takes `handle` (of kind `kind`) out of the table; *object gets what it named.
  Status Remove(uint64_t handle, HandleKind kind, std::shared_ptr<HandleObject>* object);

  // Handles in the table.
  uint64_t Count() const;

 private:
  Status Find(uint64_t handle, HandleKind kind, std::shared_ptr<HandleObject>* object);
};

// "data packet 0x3000000000000005" for messages.
std::string HandleName(HandleKind kind, uint64_t handle);

}  // namespace Zel::DBI
