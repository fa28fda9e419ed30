// Tests of the debugger output: the capture sink, its thread safety, and the output file.
#include "platform/debug_output.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Zel::Platform::SetDebugOutputSink;

// Installs capturing sinks, or points the environment at a temporary file, writes texts through
// the narrow and wide functions and compares what arrived byte by byte. The sink and the
// environment variable belong to the whole process, so a test puts back what it changed. The sinks
// capture locals by reference, which is why they must be reset before those locals go out of
// scope.
TEST(DebugOutputTest, SinkReceivesNarrowAndWideTextsAsUtf8) {
  std::vector<std::string> texts;
  SetDebugOutputSink([&](std::string_view text) { texts.emplace_back(text); });
  OutputDebugStringA("ZelMediaStreamer.Stop()\n");
  OutputDebugStringW(u"wide \u00e9\u20ac\n");
  OutputDebugStringA(nullptr);
  OutputDebugStringW(nullptr);
  OutputDebugStringA("%s%n is text, never a format");
  SetDebugOutputSink({});
  OutputDebugStringA("");  // after the reset: not captured
  // Five calls came before the reset, and the two null ones deliver nothing, which leaves 3.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "ZelMediaStreamer.Stop()\n");
  EXPECT_EQ(texts[1], "wide \xc3\xa9\xe2\x82\xac\n");
  EXPECT_EQ(texts[2], "%s%n is text, never a format");
}

TEST(DebugOutputTest, TextsFromManyThreadsArriveWholeAndSinkCanWriteItself) {
  std::mutex lock;
  std::vector<std::string> texts;
  SetDebugOutputSink([&](std::string_view text) {
    // Ends the recursion. The nested write comes back to this same sink, because the lock held
    // during a delivery keeps a replacement out until the outer call returns.
    if (text == "nested") return;
    // A sink that writes debugger output itself must not deadlock.
    OutputDebugStringA("nested");
    std::lock_guard<std::mutex> held(lock);
    texts.emplace_back(text);
  });
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string text = "thread " + std::to_string(t) + " says hello\n";
      for (int i = 0; i < 100; ++i) OutputDebugStringA(text.c_str());
    });
  }
  // Replacing the sink while others write is safe; the old one is done once this returns.
  std::thread replacer([&] {
    for (int i = 0; i < 20; ++i) {
      SetDebugOutputSink([&](std::string_view text) {
        std::lock_guard<std::mutex> held(lock);
        texts.emplace_back(text);
      });
    }
  });
  for (auto& thread : threads) thread.join();
  replacer.join();
  SetDebugOutputSink({});
  std::lock_guard<std::mutex> held(lock);
  // 4 threads times 100 texts: each goes to exactly one sink, whichever is installed at that
  // moment, and "nested" is never stored.
  EXPECT_EQ(texts.size(), 400u);
  for (const std::string& text : texts) {
    EXPECT_EQ(text.rfind("thread ", 0), 0u) << text;
    // "thread " takes 7 characters, then come one digit and a blank, so the rest starts at 9.
    EXPECT_EQ(text.find("says hello\n"), 9u) << text;
  }
}

TEST(DebugOutputTest, WritesToTheFileNamedByTheEnvironmentOrNowhere) {
  char pattern[] = "/tmp/zel_debug_output_XXXXXX";
  const int descriptor = mkstemp(pattern);
  ASSERT_GE(descriptor, 0);
  close(descriptor);
  const char* old = getenv("ZEL_DEBUG_OUTPUT");
  // Copied, since setenv may invalidate what getenv returned; from here on `old` serves only as a
  // null test.
  const std::string saved = old != nullptr ? old : "";

  setenv("ZEL_DEBUG_OUTPUT", pattern, 1);
  OutputDebugStringA("first line\n");
  OutputDebugStringW(u"second \u00e9\n");
  setenv("ZEL_DEBUG_OUTPUT", "none", 1);
  OutputDebugStringA("discarded\n");

  std::string contents;
  // Complete although the library may still have the file open, as each delivery ends with a
  // flush.
  std::FILE* file = std::fopen(pattern, "rb");
  ASSERT_NE(file, nullptr);
  char buffer[256];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0) contents.append(buffer, count);
  std::fclose(file);
  std::remove(pattern);
  if (old != nullptr) {
    setenv("ZEL_DEBUG_OUTPUT", saved.c_str(), 1);
  } else {
    unsetenv("ZEL_DEBUG_OUTPUT");
  }
  EXPECT_EQ(contents, "first line\nsecond \xc3\xa9\n");
}

}  // namespace
