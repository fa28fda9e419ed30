// Tests of the option value readers: picture sizes, zoom rectangles and patterns.
#include "tools/zelstream/option_values.h"

#include <string>

#include <gtest/gtest.h>

#include "tools/zelstream/output_options.h"

namespace Zelstream {
namespace {

// Checks each text reader with well-formed values first and then with malformed or out-of-range
// ones, which must come back as an empty optional. Accepted values are tested with ASSERT_TRUE
// before they are dereferenced, so a refusal ends that test instead of reading an empty optional.
// The last test pins the rounding that OutputOptions::DeliveredSize builds on.
TEST(OptionValuesTest, PictureSizes) {
  const std::optional<PictureSize> size = ParsePictureSize("640x360");
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 640u);
  EXPECT_EQ(size->height, 360u);
  for (const char* text : {"", "640", "640x", "x360", "0x360", "640x0", "640X360", "-640x360",
                           "640x360x2", "9000x100", "64 0x360"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParsePictureSize(text).has_value());
  }
}

TEST(OptionValuesTest, ZoomRectangles) {
  const std::optional<ZoomRectangle> zoom = ParseZoom("10,20,330,260");
  ASSERT_TRUE(zoom.has_value());
  EXPECT_EQ(zoom->left, 10);
  EXPECT_EQ(zoom->top, 20);
  EXPECT_EQ(zoom->right, 330);
  EXPECT_EQ(zoom->bottom, 260);
  // Empty rectangles are refused here: the component would take them as "no zoom".
  for (const char* text : {"", "1,2,3", "1,2,3,4,5", "10,10,5,20", "10,10,20,10", "a,b,c,d",
                           "0,0,70000,10", "0,0,,10"}) {
    // 70000 exceeds the 65535 that a uint16_t edge can hold; cut down to 16 bits it would turn
    // into 4464 and look like a valid right edge.
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseZoom(text).has_value());
  }
}

TEST(OptionValuesTest, Patterns) {
  const std::optional<PatternShape> full = ParsePattern("1920x1080@30");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->width, 1920);
  EXPECT_EQ(full->height, 1080);
  EXPECT_EQ(full->frameRate, 30u);
  const std::optional<PatternShape> plain = ParsePattern("320x240");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->frameRate, 25u);
  for (const char* text : {"321x240@25", "320x241", "8x8", "320x240@0", "320x240@121", "320x240@",
                           "5000x240", "320x240@25fps"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParsePattern(text).has_value());
  }
}

TEST(OptionValuesTest, DeliveredSizesFollowTheComponentsRounding) {
  // (360 + 15) / 16 is 23 in integer division and 23 * 16 is 368; 368 itself gives 383 / 16 = 23
  // and so stays as it is.
  EXPECT_EQ(RoundUpTo16(360), 368u);
  EXPECT_EQ(RoundUpTo16(368), 368u);
  EXPECT_EQ(RoundUpTo16(1), 16u);
}

}  // namespace
}  // namespace Zelstream
