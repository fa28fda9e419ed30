// Bookmarks: the position of one record (its SampleId, with the channel and time that let the
// store seek by index) in a versioned, checked byte form that clients keep opaque.
#pragma once

#include <cstdint>
#include <vector>

#include "dbi/status.h"

namespace Zel::DBI {

// Where a record stands.
struct RowPosition {
  int64_t sampleId = 0;
  int64_t channelId = 0;
  int64_t time = 0;
};

// Bytes of a bookmark: magic, version, the three values and a check word (36 bytes).
inline constexpr uint32_t kBookmarkLength = 36;

std::vector<uint8_t> EncodeBookmark(const RowPosition& position);

// Reads a bookmark made by EncodeBookmark. A truncated, altered or foreign one fails with
// kInvalidHandle.
Status DecodeBookmark(const void* bytes, uint32_t length, RowPosition* position);

}  // namespace Zel::DBI
