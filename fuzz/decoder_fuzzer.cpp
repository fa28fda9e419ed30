// Fuzz target: the decoder fed damaged samples of each codec type, and the renderer drawing
// what it decoded, through the media processor's C interface as the component calls it. No
// crash, no write outside the output buffer, a drawn size within the output size, decoded
// pictures handed to a callback whose planes can be read to the end, every handle given back.
//
// Input: byte 0 picks the codec type (H.264, H.265, JPEG, MPEG-4 Part 2) of the samples
// (bits 0-1) and of a codec change (bits 2-3; with bits 4-7 all set the change is to the byte
// itself, a type no decoder takes); byte 1 holds flags (zoom, callback, reset, codec change,
// three planes instead of NV12) and the output size; bytes 2-9 a zoom rectangle (four 16-bit
// values, the extremes standing for the 32-bit ones); then pictures, each a differential type byte,
// a 24-bit little-endian payload length and the payload.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "outside/sample_records.h"
#include "outside/zel_media.h"

namespace {

constexpr uint8_t kCodecs[] = {kCodecH264, kCodecH265, kCodecJpeg, kCodecMpeg4Part2};
constexpr uint8_t kZoom = 0x01;
constexpr uint8_t kCallback = 0x02;
constexpr uint8_t kReset = 0x04;        // an all-zero FrameRef after the first picture
constexpr uint8_t kCodecChange = 0x08;  // every other picture with the second codec type
constexpr int kOutputSizeShift = 4;     // bits 4-5
constexpr uint8_t kThreePlanes = 0x40;  // the buffer as the component lays it out, else NV12
constexpr size_t kFixedBytes = 10;
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuard = 0xC5;
constexpr size_t kMostPictures = 16;

struct OutputSize {
  uint32_t width, height;
};
constexpr OutputSize kOutputSizes[] = {{96, 64}, {48, 32}, {160, 120}, {2, 2}};

uint32_t Touch(const uint8_t* bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = sum * 31 + bytes[i];
  return sum;
}

// Reads every byte of each picture it is handed.
class ReadingCallback final : public IZelDecompressorCallback {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IZelDecompressorCallback) {
      *object = static_cast<IZelDecompressorCallback*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  HRESULT OnDecodedPicture(const ZelDecodedPicture* picture) override {
    ZEL_FUZZ_CHECK(picture != nullptr && picture->luma != nullptr && picture->chroma != nullptr,
                   "a decoded picture without planes");
    ZEL_FUZZ_CHECK(picture->width <= picture->lumaPitch && picture->width <= picture->chromaPitch,
                   "a decoded picture wider than its pitch");
    uint32_t sum = 0;
    for (uint32_t row = 0; row < picture->height; ++row) {
      sum += Touch(picture->luma + size_t{row} * picture->lumaPitch, picture->width);
    }
    for (uint32_t row = 0; row < picture->height / 2; ++row) {
      sum += Touch(picture->chroma + size_t{row} * picture->chromaPitch, picture->width & ~1u);
    }
    sink_ = sum;
    return S_OK;
  }
  ULONG references() const { return references_; }

 private:
  std::atomic<ULONG> references_{1};
  volatile uint32_t sink_ = 0;
};

struct Picture {
  uint8_t differentialType;
  const uint8_t* payload;
  uint32_t length;
};

std::vector<Picture> SplitPictures(const uint8_t* data, size_t size) {
  std::vector<Picture> pictures;
  while (size >= 4 && pictures.size() < kMostPictures) {
    const uint32_t length =
        std::min<uint32_t>(static_cast<uint32_t>(data[1] | (data[2] << 8) | (data[3] << 16)),
                           static_cast<uint32_t>(size - 4));
    pictures.push_back({data[0], data + 4, length});
    data += 4 + length;
    size -= 4 + length;
  }
  return pictures;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kFixedBytes) return 0;
  const uint8_t codec = kCodecs[data[0] % 4];
  const uint8_t otherCodec = (data[0] & 0xF0) == 0xF0 ? data[0] : kCodecs[(data[0] >> 2) % 4];
  const uint8_t flags = data[1];
  const OutputSize output = kOutputSizes[(flags >> kOutputSizeShift) % 4];
  int32_t zoom[4];
  for (int i = 0; i < 4; ++i) {
    const auto value = static_cast<int16_t>(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
    zoom[i] = value == INT16_MIN ? INT32_MIN : value == INT16_MAX ? INT32_MAX : value;
  }
  const std::vector<Picture> pictures = SplitPictures(data + kFixedBytes, size - kFixedBytes);

  uint64_t decoder = 0;
  ZEL_FUZZ_CHECK(VideoDecoder_Create(&decoder) == 0 && decoder != 0, "no decoder");
  // The output buffer with a 32-byte pitch, chroma after the luma rows: NV12, or three planes
  // (Cb and Cr of half the pitch) as the component lays it out.
  const uint32_t pitch = (output.width + 31) & ~31u;
  const size_t bytes = size_t{pitch} * output.height * 3 / 2;
  const std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
      static_cast<uint8_t*>(std::aligned_alloc(32, (bytes + kGuardBytes + 31) & ~size_t{31})),
      &std::free);
  ZEL_FUZZ_CHECK(buffer != nullptr, "no output buffer");
  std::memset(buffer.get(), kGuard, bytes + kGuardBytes);
  uint8_t* const luma = buffer.get();
  uint8_t* const chroma = luma + size_t{pitch} * output.height;
  const bool threePlanes = (flags & kThreePlanes) != 0;
  uint8_t* const planes[3] = {
      luma, chroma, threePlanes ? chroma + size_t{pitch / 2} * (output.height / 2) : chroma};
  const uint32_t pitches[3] = {pitch, threePlanes ? pitch / 2 : pitch,
                               threePlanes ? pitch / 2 : pitch};
  ZEL_FUZZ_CHECK(VideoDecoder_AssignBuffer(decoder, planes, pitches, output.height) == 0,
                 "the output buffer was refused");
  ZEL_FUZZ_CHECK(VideoDecoder_SetOutputSize(decoder, output.width, output.height) == 0,
                 "the output size was refused");
  if ((flags & kZoom) != 0) VideoDecoder_SetZoom(decoder, zoom);
  ReadingCallback callback;
  if ((flags & kCallback) != 0) {
    ZEL_FUZZ_CHECK(VideoDecoder_RegisterDecompressorCallback(decoder, 7, &callback) == 0,
                   "the callback was refused");
  }

  for (size_t i = 0; i < pictures.size(); ++i) {
    // Header and picture description beside the payload, as a live record carries them.
    SampleHeader header{};
    header.headerKind = 0;
    header.codecType = (flags & kCodecChange) != 0 && i % 2 == 1 ? otherCodec : codec;
    header.headerLength = 64;
    header.sampleLength = 64 + pictures[i].length;
    PictureInfo picture{};
    picture.timeStamp = 13259307967089ull + i * 40;
    picture.width = 96;
    picture.height = 64;
    picture.differentialType = pictures[i].differentialType;
    // The payload in a block of its own length, so that reads past it are caught.
    std::vector<uint8_t> payload(pictures[i].payload, pictures[i].payload + pictures[i].length);
    const FrameRef frame{pictures[i].length, 0, payload.data(), &header, &picture};
    VideoDecoder_DecompressImage(decoder, &frame);
    RenderInfo info{};
    VideoDecoder_GetRenderInfo(decoder, &info);
    int32_t drawnWidth = -1;
    int32_t drawnHeight = -1;
    VideoDecoder_RenderImage(decoder, &frame, &drawnWidth, &drawnHeight);
    ZEL_FUZZ_CHECK((drawnWidth == 0 && drawnHeight == 0) ||
                       (drawnWidth == static_cast<int32_t>(output.width) &&
                        drawnHeight == static_cast<int32_t>(output.height)),
                   "drawn at " + std::to_string(drawnWidth) + "x" + std::to_string(drawnHeight));
    ZEL_FUZZ_CHECK(std::all_of(luma + bytes, luma + bytes + kGuardBytes,
                               [](uint8_t b) { return b == kGuard; }),
                   "the renderer wrote past the output buffer");
    if ((flags & kReset) != 0 && i == 0) {
      const FrameRef reset{};
      VideoDecoder_DecompressImage(decoder, &reset);
    }
  }
  if ((flags & kCallback) != 0) {
    VideoDecoder_DeregisterDecompressorCallback(decoder, &callback);
  }
  ZEL_FUZZ_CHECK(VideoDecoder_Destroy(decoder) == 0, "the decoder was not destroyed");
  ZEL_FUZZ_CHECK(callback.references() == 1, "the decoder kept a reference on the callback");
  return 0;
}
