// The spacing test of the transcoding way: which pictures are due for encoding.
#pragma once

#include <cstdint>

namespace Zel {

// Whether a picture with time stamp `time` is due after the last due one at `lastDue`: more
// than interval - 20 units later, in unsigned 64-bit arithmetic, so that a picture older than
// the last due one by more than 20 units wraps around and is always due. With the default
// interval 40 a picture is due when more than 20 units have passed.
constexpr bool IsDue(uint64_t time, uint64_t lastDue, uint64_t interval) noexcept {
  return time - lastDue + 20 > interval;
}

}  // namespace Zel
