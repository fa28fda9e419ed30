// Data blocks handed to clients: private, writable copies owned by the library until the client
// gives them back, registered by address so that a release is checked (an unknown or already
// released address is refused) and counted for ZelDBITest_Counts.
#pragma once

#include <cstdint>
#include <span>

#include "dbi/status.h"

namespace Zel::DBI {

// Who may give a block back: ZelDBI_ReleaseReference, or the live stream that handed it out.
enum class BlockOwner : uint8_t { kClient, kLiveStream };

class BlockRegistry {
 public:
  static BlockRegistry& Instance();

  // A new block holding a copy of `bytes`; returns its first byte (never null).
  uint8_t* Create(std::span<const uint8_t> bytes, BlockOwner owner);
  // Gives back the block at `address`; fails for an address that is not an outstanding block of
  // `owner`.
  Status Release(const void* address, BlockOwner owner);
  // Blocks handed out and not yet given back, of any owner.
  uint64_t Outstanding() const;
};

}  // namespace Zel::DBI
