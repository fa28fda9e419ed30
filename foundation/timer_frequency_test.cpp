// Tests of GetOrlibTimerFrequency.
#include <string>

#include <gtest/gtest.h>

#include "foundation/orlib_date_time.h"
#include "platform/debug_output.h"

namespace Orlib {
namespace {

TEST(TimerFrequencyTest, ReportsAPositiveFrequencyWithoutComplaint) {
  std::string debugOutput;
  Zel::Platform::SetDebugOutputSink([&](std::string_view text) { debugOutput += text; });
  const int64_t frequency = GetOrlibTimerFrequency();
  // The sink refers to the local debugOutput, so it is cleared before that string goes out of
  // scope.
  Zel::Platform::SetDebugOutputSink({});
  EXPECT_GT(frequency, 0);
  EXPECT_EQ(debugOutput, "");
  // The counter's frequency is fixed at system start, so both calls must agree.
  EXPECT_EQ(GetOrlibTimerFrequency(), frequency);
}

}  // namespace
}  // namespace Orlib
