// Decoder handles used from several threads: callbacks registered while pictures decode, a
// callback that deregisters itself, a handle destroyed while another thread decodes with it.
#include "media/decompressor_callbacks.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "media/media_test_support.h"

namespace Zel::Media::Testing {
namespace {

// Runs decoder handles through the C functions while callbacks are added, removed and call back
// into the decoder, to show that this neither hangs nor leaks references. The callback objects are
// locals of each test and record what happened in fields, which the test reads once the decode
// call has returned or the other thread is joined. Where references are counted, the test's own
// hold is 1, so a count back at 1 means that the decoder has given up all it took.
constexpr uint16_t kWidth = 96;
constexpr uint16_t kHeight = 64;

// Deregisters itself from its decoder at its first picture.
class OneShotCallback final : public IZelDecompressorCallback {
 public:
  explicit OneShotCallback(uint64_t decoder) : decoder_(decoder) {}
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Only counts: nothing is deleted at zero, because the object is a local of the test. In the
  // one-shot test the count goes from 1 to 2 on registering, 3 while Notify holds its copy, 2
  // after the deregistration inside the callback, and 1 when Notify releases.
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  HRESULT OnDecodedPicture(const ZelDecodedPicture*) override {
    ++pictures;
    // Removes the list's entry while Notify still walks its copy, whose own reference covers the
    // rest of this call. The field starts at -1, so 0 shows both that the callback ran and that
    // its entry was found.
    deregistered = VideoDecoder_DeregisterDecompressorCallback(decoder_, this);
    return S_OK;
  }
  ULONG references() const { return references_; }
  std::atomic<int> pictures{0};
  std::atomic<int32_t> deregistered{-1};

 private:
  uint64_t decoder_;
  std::atomic<ULONG> references_{1};
};

TEST(DecompressorCallbackThreadTest, RegistrationRacesWithDecoding) {
  std::vector<Sample> clip = MakeClip(kCodecH264, kWidth, kHeight, 10, 5);
  DecoderHandle decoder;
  CountingCallback steady;
  CountingCallback coming;
  ASSERT_EQ(VideoDecoder_RegisterDecompressorCallback(decoder.get(), 1, &steady), 0);
  std::atomic<bool> done{false};
  // Each round is a matched pair, so no registration of the second callback outlives its round.
  // How many pictures it sees depends on timing, so the test checks only its references.
  std::thread registrar([&] {
    // Bounded: at most this many rounds, whatever the decoder does.
    for (int round = 0; round < 2000 && !done; ++round) {
      VideoDecoder_RegisterDecompressorCallback(decoder.get(), 2, &coming);
      VideoDecoder_DeregisterDecompressorCallback(decoder.get(), &coming);
    }
  });
  int decoded = 0;
  for (int pass = 0; pass < 5; ++pass) {
    for (Sample& sample : clip) {
      const FrameRef frame = sample.Ref();
      ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
      ++decoded;
    }
  }
  done = true;
  // Join before reading the counts: a round still under way holds a registration, and the thread
  // uses this test's locals by reference.
  registrar.join();
  EXPECT_EQ(steady.pictures, decoded);
  EXPECT_EQ(coming.references(), 1U);  // every registration was given back
  // The decoder handle is declared before the callbacks and so outlives them; deregistering leaves
  // it no pointer to a dead local.
  ASSERT_EQ(VideoDecoder_DeregisterDecompressorCallback(decoder.get(), &steady), 0);
  EXPECT_EQ(steady.references(), 1U);
}

// Calls back into its decoder: reading and drawing work, decoding is refused.
class ReentrantCallback final : public IZelDecompressorCallback {
 public:
  explicit ReentrantCallback(uint64_t decoder, Sample* sample)
      : decoder_(decoder), sample_(sample) {}
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Makes its calls on the decoding thread, inside the outer decode. A non-recursive lock held
  // across the callback and taken again by one of these calls would hang here.
  HRESULT OnDecodedPicture(const ZelDecodedPicture* picture) override {
    RenderInfo info{};
    infoStatus = VideoDecoder_GetRenderInfo(decoder_, &info);
    infoWidth = info.width;
    buffer.AssignTo(decoder_);
    VideoDecoder_SetOutputSize(decoder_, picture->width, picture->height);
    int32_t width = 0;
    int32_t height = 0;
    renderStatus = VideoDecoder_RenderImage(decoder_, nullptr, &width, &height);
    drawnWidth = width;
    const FrameRef frame = sample_->Ref();
    nestedDecodeStatus = VideoDecoder_DecompressImage(decoder_, &frame);
    return S_OK;
  }
  // Each status starts at the value its check rejects: -1 where 0 is expected, and 0 where the
  // nested decode must fail. A callback that never ran therefore fails the test.
  int32_t infoStatus = -1, renderStatus = -1, nestedDecodeStatus = 0;
  uint32_t infoWidth = 0;
  int32_t drawnWidth = 0;

 private:
  uint64_t decoder_;
  Sample* sample_;
  Nv12Buffer buffer{kWidth, kHeight};  // outlives the decoder's use of it
};

TEST(DecompressorCallbackThreadTest, CallbackMayCallBackIntoItsDecoder) {
  std::vector<Sample> clip = MakeClip(kCodecJpeg, kWidth, kHeight, 1, 1);
  DecoderHandle decoder;
  ReentrantCallback callback(decoder.get(), &clip[0]);
  ASSERT_EQ(VideoDecoder_RegisterDecompressorCallback(decoder.get(), 3, &callback), 0);
  const FrameRef frame = clip[0].Ref();
  ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
  EXPECT_EQ(callback.infoStatus, 0);
  EXPECT_EQ(callback.infoWidth, kWidth);
  EXPECT_EQ(callback.renderStatus, 0);
  EXPECT_EQ(callback.drawnWidth, kWidth);
  EXPECT_NE(callback.nestedDecodeStatus, 0);
  ASSERT_EQ(VideoDecoder_DeregisterDecompressorCallback(decoder.get(), &callback), 0);
}

TEST(DecompressorCallbackThreadTest, CallbackMayDeregisterItself) {
  std::vector<Sample> clip = MakeClip(kCodecJpeg, kWidth, kHeight, 3, 1);
  DecoderHandle decoder;
  OneShotCallback once(decoder.get());
  ASSERT_EQ(VideoDecoder_RegisterDecompressorCallback(decoder.get(), 7, &once), 0);
  // Only the first picture reaches the callback; the later decodes must still succeed with the
  // list empty.
  for (Sample& sample : clip) {
    const FrameRef frame = sample.Ref();
    ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
  }
  EXPECT_EQ(once.pictures, 1);
  EXPECT_EQ(once.deregistered, 0);
  EXPECT_EQ(once.references(), 1U);
}

TEST(DecompressorCallbackThreadTest, DestroyWhileAnotherThreadDecodes) {
  std::vector<Sample> clip = MakeClip(kCodecH264, kWidth, kHeight, 10, 5);
  CountingCallback callback;
  // A bare handle, since the test itself destroys it while the worker is using it.
  uint64_t decoder = 0;
  ASSERT_EQ(VideoDecoder_Create(&decoder), 0);
  ASSERT_EQ(VideoDecoder_RegisterDecompressorCallback(decoder, 1, &callback), 0);
  std::atomic<int> decoded{0};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    // Sets the flag on every way out of the lambda, so the waiting loop below ends even if the
    // worker stops before five calls.
    struct Finish {
      std::atomic<bool>& flag;
      ~Finish() { flag = true; }
    } finish{finished};
    // Runs until the handle is gone, and at most 100 passes.
    for (int pass = 0; pass < 100; ++pass) {
      for (Sample& sample : clip) {
        const FrameRef frame = sample.Ref();
        if (VideoDecoder_DecompressImage(decoder, &frame) ==
            static_cast<int32_t>(StatusCode::kInvalidHandle)) {
          return;
        }
        // Counts calls that found the decoder, whatever other status they returned.
        ++decoded;
      }
    }
  });
  while (decoded < 5 && !finished) std::this_thread::yield();
  // Comes after at least five calls, or after the worker has ended. A decode in progress may
  // finish; the next one gets kInvalidHandle and ends the worker.
  EXPECT_EQ(VideoDecoder_Destroy(decoder), 0);
  worker.join();
  // The last call that held the decoder gave back the callback's reference when it ended.
  EXPECT_EQ(callback.references(), 1U);
  const FrameRef zero{};
  EXPECT_EQ(VideoDecoder_DecompressImage(decoder, &zero),
            static_cast<int32_t>(StatusCode::kInvalidHandle));
}

}  // namespace
}  // namespace Zel::Media::Testing
