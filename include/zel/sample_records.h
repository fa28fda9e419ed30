// The records of one recorded or live picture, shared by the recording store, the media
// processor and the component: SampleHeader, PictureInfo, FrameRef and the decoder's RenderInfo.
#pragma once

#include <cstddef>
#include <cstdint>

// A sample is one compressed picture: a SampleHeader, directly followed by a PictureInfo,
// followed by the payload at offset headerLength. All fields little-endian.
struct SampleHeader {
  uint32_t word0;         // carried through unchanged
  uint32_t word1;         // carried through unchanged
  uint8_t headerKind;     // 0 (header >= 64 bytes) or 1 (header >= 56 bytes)
  uint8_t codecType;      // 6 JPEG, 8 H.265, 9 H.264, 3 MPEG-4 Part 2
  uint16_t headerLength;  // offset of the payload from the start of the sample
  uint32_t sampleLength;  // header plus payload, in bytes
  uint64_t word2;         // carried through unchanged
};

// Picture description at offset 24 of a sample.
struct PictureInfo {
  uint64_t timeStamp;        // picture time: UTC milliseconds since 1601 in the low 48 bits
  uint32_t reserved0;        // carried through unchanged
  uint32_t position;         // carried through; database playback keeps a sample id here
  uint16_t width;            // picture width in pixels
  uint16_t height;           // picture height in pixels
  uint8_t reserved1[13];     // carried through unchanged
  uint8_t differentialType;  // 0 key frame, decodable alone; otherwise needs its predecessors
  uint8_t reserved2[6];      // carried through unchanged
};

// A reference to one sample. The memory belongs to whoever fetched it (the live stream until
// ZelLiveStream_DoneData, the data packet's block until ZelDBI_ReleaseReference).
struct FrameRef {
  uint32_t payloadLength;  // bytes of payload
  uint32_t padding;        // alignment
  const uint8_t* payload;  // first payload byte
  SampleHeader* header;    // the sample's header (also the data block's address)
  PictureInfo* picture;    // the sample's picture description
};

// Filled by VideoDecoder_GetRenderInfo; the component reads only width and height.
struct RenderInfo {
  uint32_t codecType;      // codec type of the decoded picture
  uint32_t pixelFormat;    // the decoder's own pixel format number
  uint64_t decodedFrames;  // pictures decoded since the decoder was made or reset
  uint64_t timeStamp;      // timeStamp of the last decoded picture
  uint64_t reserved0;
  uint32_t reserved1;
  uint32_t width;     // width of the decoded picture
  uint32_t height;    // height of the decoded picture
  uint32_t keyFrame;  // 1 when the last decoded picture was a key frame
};

inline constexpr uint16_t kSampleHeaderKind0MinLength = 64;
inline constexpr uint16_t kSampleHeaderKind1MinLength = 56;
inline constexpr uint32_t kSampleHeaderSize = 24;
inline constexpr uint32_t kPictureInfoSize = 40;

static_assert(sizeof(SampleHeader) == 24);
static_assert(offsetof(SampleHeader, headerKind) == 8);
static_assert(offsetof(SampleHeader, codecType) == 9);
static_assert(offsetof(SampleHeader, headerLength) == 10);
static_assert(offsetof(SampleHeader, sampleLength) == 12);
static_assert(offsetof(SampleHeader, word2) == 16);

static_assert(sizeof(PictureInfo) == 40);
static_assert(offsetof(PictureInfo, position) == 12);
static_assert(offsetof(PictureInfo, width) == 16);
static_assert(offsetof(PictureInfo, height) == 18);
static_assert(offsetof(PictureInfo, differentialType) == 33);

static_assert(sizeof(FrameRef) == 32);
static_assert(offsetof(FrameRef, payload) == 8);
static_assert(offsetof(FrameRef, header) == 16);
static_assert(offsetof(FrameRef, picture) == 24);

static_assert(sizeof(RenderInfo) == 48);
static_assert(offsetof(RenderInfo, width) == 36);
static_assert(offsetof(RenderInfo, height) == 40);
