// Test callback objects that hand every picture and status code they receive to a log of the
// test's choosing, and count their references.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "frame/test_counted_object.h"
#include "frame/zel_media_streamer_api.h"

namespace Zel::Testing {

// `Log` keeps what the callback receives; it offers
//   void AddPicture(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
//                   const uint8_t* payload, uint32_t payloadLength, const DeliveryInfo* info);
//   void AddStatus(uint32_t status);
// and is safe to read from the test thread while the streamer calls.

// A client callback (SetCallback) that logs what it receives.
template <class Log>
class LoggingCallback : public CountedCallback {
 public:
  HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const DeliveryInfo* info) override {
    log.AddPicture(channelId, header, picture, payload, payloadLength, info);
    if (afterFrame) afterFrame();
    return S_OK;
  }
  HRESULT OnStatus(uint32_t status) override {
    log.AddStatus(status);
    return S_OK;
  }

  // Runs after each picture is logged, on the delivering thread (a slow or throwing client).
  // Set before the streamer may call.
  std::function<void()> afterFrame;
  Log log;
};

// A picture receiver given to a peek: logs the pictures it is handed and counts the
// OnSampleArrived calls.
template <class Log>
class LoggingReceiver : public CountedCallbackEx {
 public:
  HRESULT OnSampleArrived(int64_t, const SampleHeader*, const PictureInfo*) override {
    ++arrivals_;
    return S_OK;
  }
  HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const DeliveryInfo* info) override {
    log.AddPicture(channelId, header, picture, payload, payloadLength, info);
    if (afterFrame) afterFrame();
    return S_OK;
  }
  HRESULT OnStatus(uint32_t status) override {
    log.AddStatus(status);
    return S_OK;
  }

  // Runs after each picture is logged, on the peek's thread (a client that calls the streamer
  // from inside the delivery). Set before the peek.
  std::function<void()> afterFrame;
  Log log;
  uint32_t arrivals() const { return arrivals_.load(); }

 private:
  std::atomic<uint32_t> arrivals_{0};
};

}  // namespace Zel::Testing
