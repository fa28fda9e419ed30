// Tests of the process-wide exception history: its marker, capacity, order and concurrency.
#include "foundation/exception_history.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/orlib_exception.h"

namespace Orlib {
namespace {

// The marker is set during static initialization, so it must already be active when tests run.
TEST(ExceptionHistoryTest, ExistsWhileTheLibraryIsLoaded) {
  EXPECT_EQ(ExceptionHistory::Marker(), 0x591DB60Eu);
}

TEST(ExceptionHistoryTest, KeepsTheLast512OfSixHundredOldestFirst) {
  constexpr uint32_t kFirstCode = 0x10000;
  // Constructing the object is enough, because the base constructor records it; the object itself
  // is dropped at once.
  for (uint32_t i = 0; i < 600; ++i) {
    const OrlibException recorded(u"entry", kFirstCode + i, 77, "d");
  }
  const std::vector<ExceptionHistoryEntry> entries = ExceptionHistory::Entries();
  ASSERT_EQ(entries.size(), 512u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Of 600 entries the first 600 - 512 = 88 are pushed out, so the oldest one left carries index
    // 88 and the newest 599. Earlier tests' entries are pushed out as well.
    ASSERT_EQ(entries[i].ErrorCode, kFirstCode + 88 + i) << "entry " << i;
  }
  EXPECT_EQ(entries.front().ErrorCode, kFirstCode + 88);
  EXPECT_EQ(entries.back().ErrorCode, kFirstCode + 599);
}

TEST(ExceptionHistoryTest, EntryCopiesTheBaseFieldsAtConstruction) {
  const DBIException failure(6, 0xD0D0, "EZelDataPacket", u"caf\u00E9 closed", "packet 3");
  // Entries() returns a temporary vector, so the element must be copied; a reference to it would
  // dangle after this statement.
  const ExceptionHistoryEntry entry = ExceptionHistory::Entries().back();
  EXPECT_EQ(entry.ErrorClass, 6u);
  EXPECT_EQ(entry.ErrorCode, 0xD0D0u);
  EXPECT_EQ(entry.Message, "caf\xE9 closed");
  EXPECT_EQ(entry.Description, u"caf\u00E9 closed");
  EXPECT_EQ(entry.Detail, "packet 3");
  // Recorded inside the base constructor, before the kind's own part exists.
  EXPECT_EQ(entry.className, "Orlib::OrlibException");
  // The finished object reports its own class name, unlike the entry taken during its
  // construction.
  EXPECT_EQ(failure.ClassName(), "EZelDataPacket");

  const SystemException system(2, "Orlib::FileTimeToSystemTime");
  const ExceptionHistoryEntry systemEntry = ExceptionHistory::Entries().back();
  EXPECT_EQ(systemEntry.ErrorClass, 2u);
  EXPECT_EQ(systemEntry.Description, system.Description);
}

// Four threads construct 2400 exceptions in all, far more than the 512 kept, so appending and
// trimming overlap. Threads may interleave freely; only the order within each thread is checked.
TEST(ExceptionHistoryTest, ThreadsRecordConcurrentlyWithoutLosingOrder) {
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kPerThread = 300;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        const EOrlibDateTime recorded("threaded");
        (void)recorded;
        // The class tags the thread, 900 to 903, and the low 16 bits of the code hold its running
        // number, which at most 299 fits easily.
        const OrlibException tagged(u"tagged", (t << 16) | i, 900 + t);
      }
    });
  }
  // Joining first makes the copy below final, and a std::thread destroyed while still joinable
  // would end the process.
  for (std::thread& thread : threads) thread.join();

  const std::vector<ExceptionHistoryEntry> entries = ExceptionHistory::Entries();
  ASSERT_EQ(entries.size(), 512u);
  uint32_t last[kThreads] = {0, 0, 0, 0};
  bool seen[kThreads] = {false, false, false, false};
  for (const ExceptionHistoryEntry& entry : entries) {
    // Skips the untagged EOrlibDateTime entries, whose class must not be used as an index into the
    // arrays.
    if (entry.ErrorClass < 900 || entry.ErrorClass >= 900 + kThreads) continue;
    const uint32_t t = entry.ErrorClass - 900;
    const uint32_t i = entry.ErrorCode & 0xFFFF;
    // The first surviving entry of a thread has no predecessor to compare with, since older ones
    // may have been trimmed.
    if (seen[t]) {
      EXPECT_GT(i, last[t]) << "thread " << t;
    }
    seen[t] = true;
    last[t] = i;
  }
  // The very last exception of all is the final tagged one of the thread that finished last.
  ASSERT_GE(entries.back().ErrorClass, 900u);
  EXPECT_EQ(entries.back().ErrorCode & 0xFFFF, kPerThread - 1);
}

}  // namespace
}  // namespace Orlib
