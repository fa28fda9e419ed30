// Proves that the client header builds alone and that its records and slots have the layout
// a client relies on.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "zel/media_streamer.h"

namespace {

using Zel::IZelMediaStreamer;

// The vtable slot of a virtual member function: in the Itanium C++ ABI a pointer to a virtual
// member holds 1 + the byte offset of its slot.
template <class Method>
std::ptrdiff_t SlotOf(Method method) {
  // In this ABI a member pointer is two words: the function word and the adjustment of this. The
  // assertion stops the build where the representation has another size.
  static_assert(sizeof(Method) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t parts[2];
  std::memcpy(parts, &method, sizeof(parts));
  // With 8-byte pointers slot 3 lies at offset 24, so the word holds 25 and (25 - 1) / 8 gives 3.
  // The cast keeps the division signed, as sizeof is unsigned.
  return (parts[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(PublicHeader, StreamerSlotsFollowTheSlotTable) {
  struct Slot {
    const char* name;
    std::ptrdiff_t actual;
    std::ptrdiff_t expected;
  };
  // Clients call by slot number, so a method inserted or moved shifts those after it and breaks
  // programs already built. Slots 0 to 2 come from IUnknown, so the streamer's own methods start
  // at 3.
  const Slot slots[] = {
      {"QueryInterface", SlotOf(&IZelMediaStreamer::QueryInterface), 0},
      {"AddRef", SlotOf(&IZelMediaStreamer::AddRef), 1},
      {"Release", SlotOf(&IZelMediaStreamer::Release), 2},
      {"Stop", SlotOf(&IZelMediaStreamer::Stop), 3},
      {"SetCallback", SlotOf(&IZelMediaStreamer::SetCallback), 4},
      {"SetPlayMode", SlotOf(&IZelMediaStreamer::SetPlayMode), 5},
      {"SetClientData", SlotOf(&IZelMediaStreamer::SetClientData), 6},
      {"GetClientData", SlotOf(&IZelMediaStreamer::GetClientData), 7},
      {"SetOutputSize", SlotOf(&IZelMediaStreamer::SetOutputSize), 8},
      {"SetZoom", SlotOf(&IZelMediaStreamer::SetZoom), 9},
      {"SetTargetBitrate", SlotOf(&IZelMediaStreamer::SetTargetBitrate), 10},
      {"SetTargetBitrateEx", SlotOf(&IZelMediaStreamer::SetTargetBitrateEx), 11},
      {"SetFrameInterval", SlotOf(&IZelMediaStreamer::SetFrameInterval), 12},
      {"SetBufferLevel", SlotOf(&IZelMediaStreamer::SetBufferLevel), 13},
      {"RegisterDecompressorCallback", SlotOf(&IZelMediaStreamer::RegisterDecompressorCallback),
       14},
      {"DeregisterDecompressorCallback", SlotOf(&IZelMediaStreamer::DeregisterDecompressorCallback),
       15},
      {"GetStreamInfo", SlotOf(&IZelMediaStreamer::GetStreamInfo), 16},
      {"BeginTransfer", SlotOf(&IZelMediaStreamer::BeginTransfer), 17},
      {"TransferNext", SlotOf(&IZelMediaStreamer::TransferNext), 18},
      {"EndTransfer", SlotOf(&IZelMediaStreamer::EndTransfer), 19},
      {"PeekLiveIFrame", SlotOf(&IZelMediaStreamer::PeekLiveIFrame), 20},
      {"PeekRecordedIFrame", SlotOf(&IZelMediaStreamer::PeekRecordedIFrame), 21},
      {"SetEncoderFlags", SlotOf(&IZelMediaStreamer::SetEncoderFlags), 22},
      {"SetStreamParameter", SlotOf(&IZelMediaStreamer::SetStreamParameter), 23},
  };
  for (const Slot& slot : slots) {
    SCOPED_TRACE(slot.name);
    EXPECT_EQ(slot.actual, slot.expected);
  }
}

TEST(PublicHeader, CallbackSlotsFollowTheirTables) {
  EXPECT_EQ(SlotOf(&IZelMediaStreamerCallback::OnFrame), 3);
  EXPECT_EQ(SlotOf(&IZelMediaStreamerCallback::OnStatus), 4);
  // OnSampleArrived takes slot 3 here, which moves OnFrame and OnStatus one slot further than in
  // the plain callback. A pointer to one interface therefore cannot serve as the other.
  EXPECT_EQ(SlotOf(&Zel::IZelMediaStreamerCallbackEx::OnSampleArrived), 3);
  EXPECT_EQ(SlotOf(&Zel::IZelMediaStreamerCallbackEx::OnFrame), 4);
  EXPECT_EQ(SlotOf(&Zel::IZelMediaStreamerCallbackEx::OnStatus), 5);
}

TEST(PublicHeader, IdentifiersDifferInTheLastByteOnly) {
  const GUID& streamer = Zel::IID_IZelMediaStreamer;
  const GUID& callbackEx = Zel::IID_IZelMediaStreamerCallbackEx;
  EXPECT_FALSE(IsEqualIID(streamer, callbackEx));
  // A GUID has 16 bytes: the first 15 are equal and Data4[7] is the last. A comparison that
  // stopped early would take one interface for the other.
  EXPECT_EQ(std::memcmp(&streamer, &callbackEx, 15), 0);
  EXPECT_NE(streamer.Data4[7], callbackEx.Data4[7]);
  EXPECT_FALSE(IsEqualIID(streamer, IID_IUnknown));
  EXPECT_FALSE(IsEqualIID(IID_IZelMediaStreamerCallback, streamer));
}

TEST(PublicHeader, RecordsHaveTheirFixedLayout) {
  EXPECT_EQ(sizeof(Zel::DeliveryInfo), 32u);
  // 34 is not a multiple of 4, so the record is aligned to 2 bytes at most. With 4-byte alignment
  // the size would be rounded up to 36, and with 8-byte alignment to 40.
  EXPECT_EQ(sizeof(Zel::StreamInfo), 34u);
  EXPECT_EQ(offsetof(Zel::StreamInfo, encodedWidth), 26u);
  EXPECT_EQ(sizeof(Zel::ClientData), 24u);
  EXPECT_EQ(sizeof(SampleHeader), 24u);
  EXPECT_EQ(sizeof(PictureInfo), 40u);
  EXPECT_EQ(sizeof(FrameRef), 32u);
}

TEST(PublicHeader, PlayModeAndStatusNumbers) {
  const int32_t modes[] = {
      Zel::PlayMode::None,        Zel::PlayMode::Pause,       Zel::PlayMode::Forward,
      Zel::PlayMode::Backward,    Zel::PlayMode::FastForward, Zel::PlayMode::FastBackward,
      Zel::PlayMode::BeginOfData, Zel::PlayMode::EndOfData,   Zel::PlayMode::Live,
      Zel::PlayMode::Ignored,     Zel::PlayMode::Refresh,     Zel::PlayMode::Terminate};
  // Paired with the modes by position, so a new mode needs its number at the same place in this
  // list. The numbers have gaps, for example 5 to 8, and cannot be taken from the index.
  const int32_t numbers[] = {0, 1, 2, 3, 4, 5, 8, 9, 11, 19, 20, 30};
  for (std::size_t i = 0; i < std::size(modes); ++i) EXPECT_EQ(modes[i], numbers[i]);
  const uint32_t codes[] = {Zel::PlayStatus::Paused,    Zel::PlayStatus::BeginOfData,
                            Zel::PlayStatus::EndOfData, Zel::PlayStatus::Refreshed,
                            Zel::PlayStatus::Stopped,   Zel::PlayStatus::Ended};
  // The status codes run from 0 without gaps, so the index is the expected value: Paused is 0 and
  // Ended is 5. The order of the list matters.
  for (uint32_t i = 0; i < std::size(codes); ++i) EXPECT_EQ(codes[i], i);
}

}  // namespace
