// Encoding and checking of bookmarks, little-endian whatever the host.
#include "dbi/bookmark.h"

#include <cstring>
#include <string>

namespace Zel::DBI {
namespace {

// Turns a row position into 36 bytes and back. Encoding writes the fields at fixed offsets and
// seals the first 32 bytes with a check word. Decoding tests length, magic, version and check word
// in that order and fills the position only when all have passed.
constexpr uint32_t kMagic = 0x4B4D425A;  // "ZBMK"
constexpr uint16_t kVersion = 1;

// Lowest byte first: 0x0102 over 2 bytes becomes 02 01. Higher bytes that do not fit are dropped.
void PutLittleEndian(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint64_t GetLittleEndian(const uint8_t* in, size_t bytes) {
  uint64_t value = 0;
  // The byte is widened before the shift, since shifting a plain int by 32 or more is undefined.
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

// FNV-1a over the bytes before the check word, so that an altered bookmark is refused.
uint32_t CheckWord(const uint8_t* bytes, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

}  // namespace

std::vector<uint8_t> EncodeBookmark(const RowPosition& position) {
  std::vector<uint8_t> bytes(kBookmarkLength);
  PutLittleEndian(&bytes[0], kMagic, 4);
  PutLittleEndian(&bytes[4], kVersion, 2);
  // These two zero bytes put the three values at offsets 8, 16 and 24. The decoder does not look
  // at them on their own, but the check word covers them.
  PutLittleEndian(&bytes[6], 0, 2);
  PutLittleEndian(&bytes[8], static_cast<uint64_t>(position.sampleId), 8);
  PutLittleEndian(&bytes[16], static_cast<uint64_t>(position.channelId), 8);
  PutLittleEndian(&bytes[24], static_cast<uint64_t>(position.time), 8);
  // Has to come last, because it is computed from bytes 0 to 31 as they then stand.
  PutLittleEndian(&bytes[32], CheckWord(bytes.data(), 32), 4);
  return bytes;
}

Status DecodeBookmark(const void* data, uint32_t length, RowPosition* position) {
  if (data == nullptr) return Status::InvalidArgument("bookmark bytes are null");
  // The length is settled before any byte is read, so the fixed offsets below stay within the
  // buffer.
  if (length != kBookmarkLength) {
    return Status::InvalidHandle("bookmark of " + std::to_string(length) +
                                 " bytes is not one of this store (" +
                                 std::to_string(kBookmarkLength) + " bytes expected)");
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (GetLittleEndian(&bytes[0], 4) != kMagic) {
    return Status::InvalidHandle("bookmark is not one of this store (wrong magic)");
  }
  if (GetLittleEndian(&bytes[4], 2) != kVersion) {
    return Status::InvalidHandle(
        "bookmark version " + std::to_string(GetLittleEndian(&bytes[4], 2)) + " is not supported");
  }
  if (GetLittleEndian(&bytes[32], 4) != CheckWord(bytes, 32)) {
    return Status::InvalidHandle("bookmark is damaged (check word mismatch)");
  }
  position->sampleId = static_cast<int64_t>(GetLittleEndian(&bytes[8], 8));
  position->channelId = static_cast<int64_t>(GetLittleEndian(&bytes[16], 8));
  position->time = static_cast<int64_t>(GetLittleEndian(&bytes[24], 8));
  return Status::Ok();
}

}  // namespace Zel::DBI
