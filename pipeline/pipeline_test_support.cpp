// Test support for the frame pipeline.
#include "pipeline/pipeline_test_support.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace Zel::Testing {

// Runs a streamer in the test's own process and records what its client would receive. MakeClip's
// samples go through TestStreamer into the pipeline, which calls CapturingReceiver; the receiver
// copies each picture, so that ClientDecoder can decode it afterwards and Near can compare its
// colours with the expected ones. The receiver's log is guarded by one mutex, while the injected
// fault is atomic and takes effect after the call has been logged. Pictures should be decoded in
// the order they were delivered, because one decoder serves all of a ClientDecoder's calls.
std::vector<Media::Sample> MakeClip(uint8_t codecType, uint16_t width, uint16_t height,
                                    uint32_t frames, uint32_t keyInterval, bool texture) {
  Media::TestPattern::Options options;
  options.codecType = codecType;
  options.width = width;
  options.height = height;
  options.frames = frames;
  options.keyInterval = keyInterval;
  options.texture = texture;
  options.startTime = kClipStart;
  std::vector<Media::Sample> samples;
  const Media::Status status = Media::TestPattern::Generate(options, &samples);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(samples.size(), frames);
  return samples;
}

HRESULT CapturingReceiver::OnSampleArrived(int64_t channelId, const SampleHeader*,
                                           const PictureInfo*) {
  {
    std::lock_guard lock(mutex_);
    ++arrivals_;
    calls_ += 'A';
    lastChannel_ = channelId;
  }
  // Thrown outside the lock and after the arrival was counted, so the log shows the call even when
  // it failed.
  if (fault_.load() == Fault::kThrowOnArrival) throw std::runtime_error("client fails");
  return S_OK;
}

HRESULT CapturingReceiver::OnFrame(int64_t channelId, const SampleHeader* header,
                                   const PictureInfo* picture, const uint8_t* payload,
                                   uint32_t payloadLength, const DeliveryInfo* info) {
  // Header, picture, payload and info are copied by value and stay readable after this call
  // returns. The three addresses only tell where the caller's data lay, and may dangle later.
  DeliveredPicture delivered;
  delivered.header = *header;
  delivered.picture = *picture;
  delivered.payload.assign(payload, payload + payloadLength);
  delivered.info = *info;
  delivered.headerAddress = header;
  delivered.pictureAddress = picture;
  delivered.payloadAddress = payload;
  // Runs without the mutex, so the hook may call frames() or Clear() without deadlock. The current
  // picture is not in frames_ yet at this point.
  if (onFrame) onFrame(delivered);
  {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(delivered));
    calls_ += 'F';
    lastChannel_ = channelId;
  }
  switch (fault_.load()) {
    case Fault::kThrowOnFrame:
      throw std::runtime_error("client fails");
    case Fault::kFailOnFrame:
      return E_FAIL;
    default:
      return S_OK;
  }
}

HRESULT CapturingReceiver::OnStatus(uint32_t) { return S_OK; }

std::vector<DeliveredPicture> CapturingReceiver::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t CapturingReceiver::frameCount() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::size_t CapturingReceiver::arrivalCount() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

std::string CapturingReceiver::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int64_t CapturingReceiver::lastChannel() const {
  std::lock_guard lock(mutex_);
  return lastChannel_;
}

// The fault setting and lastChannel_ outlive a Clear.
void CapturingReceiver::Clear() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  arrivals_ = 0;
  calls_.clear();
}

TestStreamer::TestStreamer(int64_t channelId) {
  EXPECT_EQ(CreateZelMediaStreamerObject(&made_, 0, channelId), S_OK);
  // EXPECT_EQ records a failure and carries on, so a null object has to end the constructor here.
  if (made_ == nullptr) throw std::runtime_error("no streamer");
  // A borrowed view of the same object: the one reference held is made_'s, and the destructor
  // gives back just that one.
  streamer_ = static_cast<ZelMediaStreamer*>(made_);
}

TestStreamer::~TestStreamer() {
  if (made_ != nullptr) {
    // Release returns the count that remains, so anything but zero means a reference is still held
    // elsewhere, and the test fails.
    EXPECT_EQ(made_->Release(), 0u);
  }
}

void TestStreamer::Deliver(Media::Sample& sample, CapturingReceiver& receiver, int64_t sampleId,
                           bool decodeOnly) {
  const FrameRef frame = sample.Ref();
  // As the modes do: the picture is labelled with the play mode it serves.
  PictureOrigin origin;
  origin.playMode = streamer_->playControl.Mode();
  origin.sampleId = sampleId;
  origin.decodeOnly = decodeOnly;
  streamer_->pipeline.DeliverFrame(frame, origin,
                                   Orlib::ComPtr<IZelMediaStreamerCallbackEx>(&receiver));
}

void TestStreamer::DeliverAll(std::vector<Media::Sample>& samples, CapturingReceiver& receiver) {
  for (Media::Sample& sample : samples) Deliver(sample, receiver);
}

Statistics TestStreamer::Info() {
  StreamInfo info{};
  made_->GetStreamInfo(&info);
  return {info.transcoding, info.zoomActive,   info.frames,       info.bytes,
          info.sourceWidth, info.sourceHeight, info.encodedWidth, info.encodedHeight};
}

Media::YuvColour DecodedPicture::At(uint32_t x, uint32_t y) const {
  const uint8_t* luma = nv12.data();
  // Chroma is stored once per 2 x 2 pixels as a Cb, Cr pair after the luma rows. With pitch 64 and
  // height 48, pixel (5, 3) has its luma at 3 * 64 + 5 = 197 and its pair at 3072 + 64 + 4 = 3140
  // and 3141.
  const uint8_t* chroma = luma + size_t{pitch} * height + size_t{y / 2} * pitch + (x & ~1U);
  return {luma[size_t{y} * pitch + x], chroma[0], chroma[1]};
}

ClientDecoder::ClientDecoder() { EXPECT_EQ(VideoDecoder_Create(&decoder_), 0); }

ClientDecoder::~ClientDecoder() {
  if (decoder_ != 0) VideoDecoder_Destroy(decoder_);
}

bool ClientDecoder::Decode(const DeliveredPicture& picture, DecodedPicture* decoded) {
  Media::SampleDescription description;
  description.codecType = picture.header.codecType;
  description.timeStamp = picture.picture.timeStamp;
  description.width = picture.picture.width;
  description.height = picture.picture.height;
  description.keyFrame = picture.keyFrame();
  Media::Sample sample = Media::Sample::Build(description, picture.payload);
  const FrameRef frame = sample.Ref();
  // The size is asked for after decoding, and the buffer made from it must be assigned before the
  // render call at the end.
  if (VideoDecoder_DecompressImage(decoder_, &frame) != 0) return false;
  RenderInfo info{};
  if (VideoDecoder_GetRenderInfo(decoder_, &info) != 0 || info.width == 0) return false;
  decoded->width = info.width;
  decoded->height = info.height;
  // Rounded up to a multiple of 32: a width of 100 gives 131 & ~31 = 128.
  decoded->pitch = (info.width + 31) & ~31U;
  const uint32_t lines = (info.height + 1) & ~1U;
  decoded->nv12.assign(size_t{decoded->pitch} * lines * 3 / 2, 0);
  uint8_t* luma = decoded->nv12.data();
  uint8_t* chroma = luma + size_t{decoded->pitch} * lines;
  // NV12 interleaves Cb and Cr in one plane, so both chroma entries point to it.
  uint8_t* const planes[3] = {luma, chroma, chroma};
  const uint32_t pitches[3] = {decoded->pitch, decoded->pitch, decoded->pitch};
  if (VideoDecoder_AssignBuffer(decoder_, planes, pitches, lines) != 0) return false;
  if (VideoDecoder_SetOutputSize(decoder_, info.width & ~1U, info.height & ~1U) != 0) return false;
  int32_t width = 0;
  int32_t height = 0;
  return VideoDecoder_RenderImage(decoder_, &frame, &width, &height) == 0 && width > 0;
}

bool Near(Media::YuvColour a, Media::YuvColour b, int tolerance) {
  return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance &&
         std::abs(a.v - b.v) <= tolerance;
}

HRESULT CountingDecompressor::OnDecodedPicture(const ZelDecodedPicture*) {
  ++pictures_;
  return S_OK;
}

}  // namespace Zel::Testing
