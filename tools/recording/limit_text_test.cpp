// Ages and sizes as the configuration and prune's options write them.
#include "tools/recording/limit_text.h"

#include <gtest/gtest.h>

namespace Zel::Recording {
namespace {

// Tables of texts run through ParseAge and ParseSize, with nullopt standing for a text that must
// be refused, and a few fixed values through AgeText and SizeText; each table row is traced, so a
// failure names its text.
TEST(LimitTextTest, ReadsAges) {
  const struct {
    const char* text;
    std::optional<int64_t> milliseconds;
  } cases[] = {
      {"7d", 7 * 86400000LL}, {"36h", 36 * 3600000LL},   {"90m", 90 * 60000LL}, {"10s", 10000},
      {"250ms", 250},         {"1d12h", 36 * 3600000LL}, {"1.5h", 5400000},     {"", std::nullopt},
      {"7", std::nullopt},    {"7 days", std::nullopt},  {"-1d", std::nullopt}, {"d", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(ParseAge(test.text), test.milliseconds);
  }
}

// "1.5GiB" is 1.5 * 1073741824 = 1610612736. "GB" fails for want of a number, "5 parsecs" for its
// unit.
TEST(LimitTextTest, ReadsSizes) {
  const struct {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"50GB", 50000000000ULL}, {"1.5GiB", 1610612736ULL},
      {"700MB", 700000000ULL},  {"12", 12},
      {"4 kB", 4000},           {"2TiB", 2199023255552ULL},
      {"", std::nullopt},       {"5 parsecs", std::nullopt},
      {"GB", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(ParseSize(test.text), test.bytes);
  }
}

TEST(LimitTextTest, WritesAgesAndSizes) {
  EXPECT_EQ(AgeText(7 * 86400000LL), "7d");
  // 9000000 ms is 2 * 3600000 + 30 * 60000; units that come to nothing are left out.
  EXPECT_EQ(AgeText(9000000), "2h30m");
  EXPECT_EQ(AgeText(0), "0s");
  EXPECT_EQ(SizeText(12), "12 B");
  EXPECT_EQ(SizeText(1500000000), "1.5 GB");
}

}  // namespace
}  // namespace Zel::Recording
