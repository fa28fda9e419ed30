// A streamer for in-process tests, made by the factory of the component linked into the test.
#pragma once

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "frame/zel_media_streamer.h"
#include "frame/zel_media_streamer_api.h"

namespace Zel::Testing {

// A streamer made by CreateZelMediaStreamerObject (a failure to make it fails the test); its
// reference is released at the end.
class StreamerRef {
 public:
  StreamerRef(uint64_t server, int64_t channelId) {
    EXPECT_EQ(CreateZelMediaStreamerObject(&streamer_, server, channelId), S_OK);
  }
  ~StreamerRef() { Release(); }
  StreamerRef(const StreamerRef&) = delete;
  StreamerRef& operator=(const StreamerRef&) = delete;

  explicit operator bool() const { return streamer_ != nullptr; }
  IZelMediaStreamer* operator->() const { return streamer_; }
  IZelMediaStreamer* get() const { return streamer_; }
  // The object behind the interface, for the tests that look at its state.
  ZelMediaStreamer& object() const { return *static_cast<ZelMediaStreamer*>(streamer_); }
  // Releases the streamer now (its teardown joins the worker).
  void Release() {
    if (streamer_ != nullptr) std::exchange(streamer_, nullptr)->Release();
  }

 private:
  IZelMediaStreamer* streamer_ = nullptr;
};

}  // namespace Zel::Testing
