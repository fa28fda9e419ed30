// Bookmarks survive the round trip and refuse bytes that are not one of ours.
#include "dbi/bookmark.h"

#include <gtest/gtest.h>

namespace Zel::DBI {
namespace {

// Encodes positions and decodes them again, then gives the decoder inputs it must refuse and looks
// at the status codes. Both tests need no store.
TEST(Bookmark, RoundTrip) {
  // Negative numbers and the 64-bit limits show that the casts to unsigned and back keep the sign.
  const RowPosition positions[] = {
      {1, 0, 0}, {812, 12, 13259307967089}, {-5, -7, 1}, {INT64_MAX, INT64_MIN, 0xFFFFFFFFFFFF}};
  for (const RowPosition& position : positions) {
    const std::vector<uint8_t> bytes = EncodeBookmark(position);
    ASSERT_EQ(bytes.size(), kBookmarkLength);
    RowPosition back;
    ASSERT_TRUE(DecodeBookmark(bytes.data(), static_cast<uint32_t>(bytes.size()), &back).ok());
    EXPECT_EQ(back.sampleId, position.sampleId);
    EXPECT_EQ(back.channelId, position.channelId);
    EXPECT_EQ(back.time, position.time);
  }
}

TEST(Bookmark, RefusesTruncatedAlteredAndForeignBytes) {
  const std::vector<uint8_t> good = EncodeBookmark({812, 12, 13259307967089});
  RowPosition position;
  Status truncated = DecodeBookmark(good.data(), kBookmarkLength - 1, &position);
  EXPECT_EQ(truncated.code(), StatusCode::kInvalidHandle);
  EXPECT_NE(truncated.message().find("35 bytes"), std::string::npos) << truncated.message();

  // Every single-byte change is caught.
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> altered = good;
    // Flipping one bit reaches every check: bytes 0 to 3 fail on the magic, 4 and 5 on the
    // version, the rest on the check word. One changed byte always alters the hash, as each step
    // of it is reversible.
    altered[i] ^= 0x01;
    SCOPED_TRACE(i);
    EXPECT_EQ(DecodeBookmark(altered.data(), kBookmarkLength, &position).code(),
              StatusCode::kInvalidHandle);
  }
  // The length is right here, so the refusal comes from the magic.
  const std::vector<uint8_t> foreign(kBookmarkLength, 0x42);
  EXPECT_EQ(DecodeBookmark(foreign.data(), kBookmarkLength, &position).code(),
            StatusCode::kInvalidHandle);
  EXPECT_EQ(DecodeBookmark(nullptr, kBookmarkLength, &position).code(),
            StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace Zel::DBI
