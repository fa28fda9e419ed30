// Byte locks and process command lines through the C functions and their C++ wrappers: takes
// counted within the process, a refused path, and a command line cut to the caller's buffer.
#include "platform/file_byte_lock.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace Zel::Platform {
namespace {

std::string LockFilePath() {
  return testing::TempDir() + "zel_byte_lock_" + std::to_string(getpid());
}

TEST(FileByteLockTest, TakesAreCountedWithinTheProcess) {
  const std::string path = LockFilePath();
  EXPECT_TRUE(TryLockFileByte(path, 7).taken);
  EXPECT_TRUE(TryLockFileByte(path, 7).taken);  // held already: taken again
  UnlockFileByte(path, 7);
  UnlockFileByte(path, 7);
  UnlockFileByte(path, 7);  // one more than taken: nothing to give back
  EXPECT_TRUE(TryLockFileByte(path, 7).taken);
  UnlockFileByte(path, 7);
  std::remove(path.c_str());
}

TEST(FileByteLockTest, NoPathIsRefusedWithoutAHolder) {
  int holder = -1;
  int error = -1;
  EXPECT_EQ(ZelTryLockFileByte(nullptr, 0, &holder, &error), 0);
  EXPECT_EQ(holder, 0);
  EXPECT_EQ(error, EINVAL);
  ZelUnlockFileByte(nullptr, 0);  // ignored
  const FileByteLockResult unopenable = TryLockFileByte("/nonexistent-dir/lock", 0);
  EXPECT_FALSE(unopenable.taken);
  EXPECT_EQ(unopenable.errorNumber, ENOENT);
}

TEST(FileByteLockTest, ACommandLineIsCutToTheBufferAndAlwaysTerminated) {
  const std::string whole = ProcessCommandLine(getpid());
  ASSERT_FALSE(whole.empty());
  EXPECT_NE(whole.find("platform_test"), std::string::npos);
  char small[5];
  EXPECT_EQ(ZelProcessCommandLine(getpid(), small, sizeof(small)), whole.size());
  EXPECT_EQ(std::string(small), whole.substr(0, 4));
  EXPECT_EQ(ZelProcessCommandLine(getpid(), nullptr, 0), whole.size());
  EXPECT_EQ(ProcessCommandLine(-1), "");
}

}  // namespace
}  // namespace Zel::Platform
