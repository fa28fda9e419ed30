// Test support for the frame pipeline: a streamer of the component made in-process, a receiver
// that records what the client gets, clips of the test pattern, and a decoder for the pictures
// a client receives. The debugger capture is the shared test support's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "frame/test_client.h"
#include "frame/test_counted_object.h"
#include "frame/zel_media_streamer.h"
#include "media/tools/sample.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_media.h"

namespace Zel::Testing {

// Time stamp of the first picture of every clip: 2023-11-14 in UTC milliseconds since 1601.
inline constexpr uint64_t kClipStart = Media::kMillisecondsFrom1601To1970 + 1'700'000'000'000ULL;

// A clip of the test pattern: `frames` pictures at 25 per second, a key frame every
// `keyInterval`. Fails the test when the pattern cannot be made.
std::vector<Media::Sample> MakeClip(uint8_t codecType, uint16_t width, uint16_t height,
                                    uint32_t frames, uint32_t keyInterval, bool texture = false);

// One picture as the client received it, copied during OnFrame.
struct DeliveredPicture {
  SampleHeader header{};
  PictureInfo picture{};
  std::vector<uint8_t> payload;
  DeliveryInfo info{};
  const SampleHeader* headerAddress = nullptr;  // the pointers the client was given
  const PictureInfo* pictureAddress = nullptr;
  const uint8_t* payloadAddress = nullptr;
  bool keyFrame() const { return picture.differentialType == 0; }
};

// The pipeline's receiver, as the callback holder or a peek's caller would be. Lives on the
// test's stack; its count shows that every reference the pipeline took was given back.
// Thread-safe.
class CapturingReceiver final : public CountedCallbackEx {
 public:
  enum class Fault {
    kNone,
    kThrowOnArrival,  // OnSampleArrived throws
    kThrowOnFrame,    // OnFrame throws after recording the picture
    kFailOnFrame,     // OnFrame returns E_FAIL after recording the picture
  };

  HRESULT OnSampleArrived(int64_t channelId, const SampleHeader* header,
                          const PictureInfo* picture) override;
  HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const DeliveryInfo* info) override;
  HRESULT OnStatus(uint32_t status) override;

  void SetFault(Fault fault) { fault_.store(fault); }
  // Called during OnFrame after the picture is recorded (set before pictures flow).
  std::function<void(const DeliveredPicture&)> onFrame;

  std::vector<DeliveredPicture> frames() const;
  std::size_t frameCount() const;
  std::size_t arrivalCount() const;
  // "A" for each OnSampleArrived and "F" for each OnFrame, in the order they came.
  std::string calls() const;
  int64_t lastChannel() const;
  void Clear();

 private:
  std::atomic<Fault> fault_{Fault::kNone};
  mutable std::mutex mutex_;
  std::vector<DeliveredPicture> frames_;
  std::size_t arrivals_ = 0;
  std::string calls_;
  int64_t lastChannel_ = 0;
};

// GetStreamInfo's record unpacked, so that its fields can be compared by reference.
struct Statistics {
  uint8_t transcoding = 0;
  uint8_t zoomActive = 0;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint32_t sourceWidth = 0;
  uint32_t sourceHeight = 0;
  uint32_t encodedWidth = 0;
  uint32_t encodedHeight = 0;
};

// A streamer made by the component's factory without a recording server (the factory of the
// objects linked into the test), released with the test.
class TestStreamer {
 public:
  explicit TestStreamer(int64_t channelId = 7);
  ~TestStreamer();
  TestStreamer(const TestStreamer&) = delete;
  TestStreamer& operator=(const TestStreamer&) = delete;

  IZelMediaStreamer& client() { return *made_; }
  ZelMediaStreamer* operator->() { return streamer_; }
  ZelMediaStreamer& get() { return *streamer_; }

  // Hands one sample to DeliverFrame with a new reference to the receiver; `decodeOnly`: as
  // the lead-in of a jump (decoded, not shown, on the transcoding way).
  void Deliver(Media::Sample& sample, CapturingReceiver& receiver, int64_t sampleId = 0,
               bool decodeOnly = false);
  void DeliverAll(std::vector<Media::Sample>& samples, CapturingReceiver& receiver);
  Statistics Info();

 private:
  IZelMediaStreamer* made_ = nullptr;
  ZelMediaStreamer* streamer_ = nullptr;
};

// A decoded picture in NV12 at its own size.
struct DecodedPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  std::vector<uint8_t> nv12;
  Media::YuvColour At(uint32_t x, uint32_t y) const;
};

// Decodes delivered pictures in order with the media library's decoder, as a client would.
class ClientDecoder {
 public:
  ClientDecoder();
  ~ClientDecoder();
  ClientDecoder(const ClientDecoder&) = delete;
  ClientDecoder& operator=(const ClientDecoder&) = delete;

  // False when the picture did not decode.
  bool Decode(const DeliveredPicture& picture, DecodedPicture* decoded);

 private:
  uint64_t decoder_ = 0;
};

// Whether two colours differ by at most `tolerance` in each component.
bool Near(Media::YuvColour a, Media::YuvColour b, int tolerance);

// A decompressor callback of the media library that counts the pictures it is given.
class CountingDecompressor final
    : public CountedObject<IZelDecompressorCallback, IID_IZelDecompressorCallback> {
 public:
  HRESULT OnDecodedPicture(const ZelDecodedPicture* picture) override;

  int pictures() const { return pictures_.load(); }

 private:
  std::atomic<int> pictures_{0};
};

// An object that offers no decompressor callback interface.
using PlainObject = CountedObject<IUnknown, IID_IUnknown>;

}  // namespace Zel::Testing
