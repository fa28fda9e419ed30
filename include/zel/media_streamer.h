// The client interface of libZelMediaStream: the streamer interface, the callback interfaces,
// their identifiers, the records handed to callbacks, the play mode and status numbers, and
// the exported factory. A client compiles against this folder (include/) alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel/sample_records.h"
#include "zel/unknown.h"
#include "zel/win_types.h"

namespace Zel {

// Play mode numbers of SetPlayMode (a signed 32-bit number; numbers not listed play like
// Forward but fetch backward).
namespace PlayMode {
inline constexpr int32_t None = 0;          // initial mode; ignored by SetPlayMode
inline constexpr int32_t Pause = 1;         // idle, or one picture at a position text
inline constexpr int32_t Forward = 2;       // every picture, forward
inline constexpr int32_t Backward = 3;      // every picture, backward
inline constexpr int32_t FastForward = 4;   // key frames, forward, by playSpeed x 40 ms
inline constexpr int32_t FastBackward = 5;  // key frames, backward
inline constexpr int32_t BeginOfData = 8;   // one-shot: the first key frame
inline constexpr int32_t EndOfData = 9;     // one-shot: the last key frame
inline constexpr int32_t Live = 11;         // the channel's live stream
inline constexpr int32_t Ignored = 19;      // ignored by SetPlayMode
inline constexpr int32_t Refresh = 20;      // one-shot: the picture on show again
inline constexpr int32_t Terminate = 30;    // stops and discards the worker
}  // namespace PlayMode

// Play status codes given to OnStatus.
namespace PlayStatus {
inline constexpr uint32_t Paused = 0;       // playback is paused or idle
inline constexpr uint32_t BeginOfData = 1;  // a one-shot request stopped at the beginning
inline constexpr uint32_t EndOfData = 2;    // no further recorded data
inline constexpr uint32_t Refreshed = 3;    // a refresh request has been served
inline constexpr uint32_t Stopped = 4;      // the worker thread has been stopped
inline constexpr uint32_t Ended = 5;        // a playback run, a peek or the worker has ended
}  // namespace PlayStatus

// Handed with every picture (32 bytes).
struct DeliveryInfo {
  uint32_t width;       // picture width (the decoder's width on the transcoding way)
  uint32_t height;      // picture height
  int64_t sampleId;     // SampleId of a recorded picture; live pictures leave it unchanged
  int64_t keySampleId;  // SampleId of the most recent recorded key frame
  uint32_t flags;       // 0x80 end of a transfer chunk, 0x40 end of data, 1/3 reverse group
  uint32_t playMode;    // the streamer's play mode at delivery
};
static_assert(sizeof(DeliveryInfo) == 32);
static_assert(offsetof(DeliveryInfo, sampleId) == 8);
static_assert(offsetof(DeliveryInfo, keySampleId) == 16);
static_assert(offsetof(DeliveryInfo, flags) == 24);
static_assert(offsetof(DeliveryInfo, playMode) == 28);

// Delivery statistics returned by GetStreamInfo (34 bytes, packed without gaps).
#pragma pack(push, 1)
struct StreamInfo {
  uint8_t transcoding;     // transcode decision of the last output size change; 1 once encoded
  uint8_t zoomActive;      // 1 while a non-empty zoom is in effect
  uint64_t frames;         // pictures passed through plus encode attempts
  uint64_t bytes;          // payload bytes passed through plus encoded bytes
  uint32_t sourceWidth;    // picture width at the last output size change
  uint32_t sourceHeight;   // picture height at the last output size change
  uint32_t encodedWidth;   // rendered width of the last encoded picture
  uint32_t encodedHeight;  // rendered height of the last encoded picture
};
#pragma pack(pop)
static_assert(sizeof(StreamInfo) == 34);
static_assert(offsetof(StreamInfo, frames) == 2);
static_assert(offsetof(StreamInfo, bytes) == 10);
static_assert(offsetof(StreamInfo, sourceWidth) == 18);
static_assert(offsetof(StreamInfo, encodedHeight) == 30);

// The client's own record, kept by SetClientData and returned by GetClientData (24 bytes).
struct ClientData {
  uint8_t data[16];  // the client's bytes
  double value;      // the client's number
};
static_assert(sizeof(ClientData) == 24);
static_assert(offsetof(ClientData, value) == 16);

}  // namespace Zel

// The client's callback object, registered with SetCallback. The component uses no result of
// its operations; every record pointer is valid only during the call. Calls come from the
// streamer's worker thread, from the thread that stops the worker, and from the thread of a
// peek or transfer call.
struct IZelMediaStreamerCallback : public IUnknown {
  // One picture: the sample's header, its picture description, the payload and its length,
  // and the delivery record.
  virtual HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                          const uint8_t* payload, uint32_t payloadLength,
                          const Zel::DeliveryInfo* info) = 0;
  // A play status code (Zel::PlayStatus).
  virtual HRESULT OnStatus(uint32_t status) = 0;

 protected:
  ~IZelMediaStreamerCallback() = default;
};

namespace Zel {

using ::IZelMediaStreamerCallback;

// The callback interface through which the component delivers pictures; the peek operations
// take one from their caller.
struct IZelMediaStreamerCallbackEx : public IUnknown {
  // A picture has arrived and is about to be processed.
  virtual HRESULT OnSampleArrived(int64_t channelId, const SampleHeader* header,
                                  const PictureInfo* picture) = 0;
  // As IZelMediaStreamerCallback::OnFrame.
  virtual HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                          const uint8_t* payload, uint32_t payloadLength,
                          const DeliveryInfo* info) = 0;
  // As IZelMediaStreamerCallback::OnStatus.
  virtual HRESULT OnStatus(uint32_t status) = 0;

 protected:
  ~IZelMediaStreamerCallbackEx() = default;
};

// The streamer of one channel of one recording-server connection, made by
// CreateZelMediaStreamerObject. The slots follow IUnknown's three in this order; operations
// without a result never let a failure out. Control operations (SetPlayMode, Stop,
// SetCallback, the last Release) come from one client thread at a time and never from inside
// a callback.
struct IZelMediaStreamer : public IUnknown {
  // 3: stops the worker; gives back server, decoder, encoder, render buffer and callback.
  virtual void Stop() = 0;
  // 4: registers the client callback (null for none).
  virtual void SetCallback(IZelMediaStreamerCallback* callback) = 0;
  // 5: requests a play mode (Zel::PlayMode) with a speed, a position text (empty or null for
  // none) and the SampleId of a picture to locate (0 for none).
  virtual void SetPlayMode(int32_t mode, double speed, const char16_t* positionText,
                           int64_t sampleId) = 0;
  // 6, 7: keeps and returns the client's record.
  virtual void SetClientData(const ClientData* data) = 0;
  virtual void GetClientData(ClientData* data) = 0;
  // 8: output size of rendered pictures.
  virtual void SetOutputSize(uint32_t width, uint32_t height) = 0;
  // 9: zoom rectangle.
  virtual void SetZoom(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom) = 0;
  // 10, 11: encoder target bit rate.
  virtual void SetTargetBitrate(uint32_t bitrate) = 0;
  virtual void SetTargetBitrateEx(uint32_t first, uint32_t second) = 0;
  // 12: minimum spacing of delivered pictures.
  virtual void SetFrameInterval(uint32_t interval) = 0;
  // 13: the client's buffer level for flow control; the first two arguments are not used.
  virtual void SetBufferLevel(uint32_t unused1, uint32_t unused2, int32_t level) = 0;
  // 14, 15: decompressor callbacks of the decoder.
  virtual void RegisterDecompressorCallback(uint32_t identifier, IUnknown* object) = 0;
  virtual void DeregisterDecompressorCallback(IUnknown* object) = 0;
  // 16: copies the delivery statistics out.
  virtual void GetStreamInfo(StreamInfo* info) = 0;
  // 17: starts a transfer of recorded samples (times as TOrlibDateTime values; end may be
  // null) and delivers the first chunk; 1 while more records may follow.
  virtual uint32_t BeginTransfer(const uint64_t* start, const uint64_t* end,
                                 uint32_t intervalSeconds, uint32_t chunk, uint32_t option) = 0;
  // 18: delivers the next chunk; 1 while more records may follow.
  virtual uint8_t TransferNext(uint32_t intervalSeconds) = 0;
  // 19: gives back the transfer's data set and packets.
  virtual void EndTransfer() = 0;
  // 20: delivers one current live key frame through callback: 1, 0 or -1.
  virtual int32_t PeekLiveIFrame(const uint8_t* force, IZelMediaStreamerCallbackEx* callback,
                                 uint32_t timeoutMs) = 0;
  // 21: delivers the recorded key frame for a time through callback.
  virtual void PeekRecordedIFrame(const uint64_t* time, IZelMediaStreamerCallbackEx* callback,
                                  uint32_t waitLimitMs) = 0;
  // 22: encoder flags; bit 0 recreates the encoder for JPEG.
  virtual void SetEncoderFlags(uint32_t flags) = 0;
  // 23: queues a live stream parameter change.
  virtual void SetStreamParameter(uint32_t value1, uint32_t value2) = 0;

 protected:
  ~IZelMediaStreamer() = default;
};

// {5E7A2C91-3B4D-4F6E-8A1C-9D2E7B40C610}
inline constexpr IID IID_IZelMediaStreamer = {
    0x5E7A2C91, 0x3B4D, 0x4F6E, {0x8A, 0x1C, 0x9D, 0x2E, 0x7B, 0x40, 0xC6, 0x10}};
// {5E7A2C91-3B4D-4F6E-8A1C-9D2E7B40C611}: the streamer's identifier but for the last byte.
inline constexpr IID IID_IZelMediaStreamerCallbackEx = {
    0x5E7A2C91, 0x3B4D, 0x4F6E, {0x8A, 0x1C, 0x9D, 0x2E, 0x7B, 0x40, 0xC6, 0x11}};

}  // namespace Zel

// {A3D0F6B2-71C5-4E28-B9E4-0C5F1D8A2E73}: for the QueryInterface of clients' callback objects;
// the component itself never queries a callback.
inline constexpr IID IID_IZelMediaStreamerCallback = {
    0xA3D0F6B2, 0x71C5, 0x4E28, {0xB9, 0xE4, 0x0C, 0x5F, 0x1D, 0x8A, 0x2E, 0x73}};

// Creates a streamer for a recording-server handle (0 for none; the streamer takes its own
// reference) and a channel. Returns S_OK with *destination holding one reference, E_POINTER
// when destination is null, E_FAIL (with *destination null) when the streamer could not be
// made.
extern "C" int32_t CreateZelMediaStreamerObject(Zel::IZelMediaStreamer** destination,
                                                uint64_t server, int64_t channelId);
