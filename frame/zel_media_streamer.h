// The streamer object of one channel and recording-server connection: its members, settings,
// lifetime, play control and the entry points of the pipeline, live, database and transfer
// routines (each defined in its own folder).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/reverse_group.h"
#include "foundation/Utils/ComPointerUtils.h"
#include "frame/callback_holder.h"
#include "frame/worker_thread.h"
#include "frame/zel_media_streamer_api.h"
#include "outside/sample_records.h"
#include "outside/zel_dbi.h"
#include "outside/zel_media.h"
#include "pipeline/render_buffer.h"
#include "pipeline/stream_statistics.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "platform/win_types.h"

namespace Zel {

// The empty bookmark of the process: never filled; passed as the empty bookmark of fetch
// requests and copied into a bookmark to clear it.
const std::vector<uint8_t>& EmptyBookmark() noexcept;

// Bits of flowState.
inline constexpr uint32_t FlowHeld = 2;    // the database playback holds back a fetch
inline constexpr uint32_t FlowResume = 4;  // the client's buffer has drained since

// The streamer. Made only by CreateZelMediaStreamerObject, wrapped in
// Orlib::ComWrapper<ZelMediaStreamer, IZelMediaStreamer>, which supplies QueryInterface,
// AddRef and Release and runs the destructor when the last reference goes.
//
// Threads: client threads call the slots; one worker thread (WorkerLoop) runs the live and
// database playback. Members that both sides touch are atomic or guarded by the lock named at
// them. Every slot catches its failures: no exception leaves one.
class ZelMediaStreamer : public IZelMediaStreamer {
 public:
  ZelMediaStreamer(uint64_t server, int64_t channelId);
  ZelMediaStreamer(const ZelMediaStreamer&) = delete;
  ZelMediaStreamer& operator=(const ZelMediaStreamer&) = delete;

  // --- Slots (frame/: stop_and_callback.cpp, play_control.cpp, settings_slots.cpp) --------
  void Stop() override;
  void SetCallback(IZelMediaStreamerCallback* client) override;
  void SetPlayMode(int32_t mode, double speed, const char16_t* positionText,
                   int64_t sampleId) override;
  void SetClientData(const ClientData* data) override;
  void GetClientData(ClientData* data) override;
  void SetOutputSize(uint32_t width, uint32_t height) override;
  void SetZoom(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom) override;
  void SetTargetBitrate(uint32_t bitrate) override;
  void SetTargetBitrateEx(uint32_t first, uint32_t second) override;
  void SetFrameInterval(uint32_t interval) override;
  void SetBufferLevel(uint32_t unused1, uint32_t unused2, int32_t level) override;
  void RegisterDecompressorCallback(uint32_t identifier, IUnknown* object) override;
  void DeregisterDecompressorCallback(IUnknown* object) override;
  void GetStreamInfo(StreamInfo* info) override;
  void SetEncoderFlags(uint32_t flags) override;
  void SetStreamParameter(uint32_t value1, uint32_t value2) override;

  // --- Slots of the transfer (transfer/) and the peeks (live/, transfer/); none lets a
  // failure out -----------------------------------------------------------------------------
  uint32_t BeginTransfer(const uint64_t* start, const uint64_t* end, uint32_t intervalSeconds,
                         uint32_t chunk, uint32_t option) override;
  uint8_t TransferNext(uint32_t intervalSeconds) override;
  void EndTransfer() override;
  int32_t PeekLiveIFrame(const uint8_t* force, IZelMediaStreamerCallbackEx* receiver,
                         uint32_t timeoutMs) override;
  void PeekRecordedIFrame(const uint64_t* time, IZelMediaStreamerCallbackEx* receiver,
                          uint32_t waitLimitMs) override;

  // --- Routines of the other folders ------------------------------------------------------

  // pipeline/deliver_frame.cpp: hands one picture to the client, passed through or
  // transcoded; takes over the callback reference and releases it before it returns. Runs on
  // the caller's thread (worker, peek, transfer), one call at a time under deliverLock;
  // streamInfo changes only there. Never lets a failure out.
  void DeliverFrame(const FrameRef& frame, int64_t sampleId,
                    Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) noexcept;

  // pipeline/: the steps of DeliverFrame and what the database playback needs of them. Each
  // takes the locks it needs itself (all locks are recursive). A caller outside the pipeline
  // that runs several of them in a row holds deliverLock around them, so that no picture of
  // another thread comes in between.
  //
  // Sizes the output buffer for width x height: rounded up to multiples of 16, rows padded to
  // multiples of 32 bytes, sizes in 64 bits; grows the 32-byte-aligned allocation when needed
  // and hands it to the decoder. When the buffer cannot be had it stays unconfigured (pictures
  // then pass through) and the debugger output says so.
  void ConfigureOutputBuffer(uint32_t width, uint32_t height) noexcept;
  // Takes a pending zoom request to the decoder; width x height is the picture's own size.
  void ApplyZoom(uint32_t width, uint32_t height);
  // Decodes the picture and, when it is due by frameInterval, renders, encodes and delivers it,
  // all under codecLock. Returns false, having done nothing, when there is no decoder or
  // encoder: the caller then passes the picture through.
  bool TranscodeFrame(const FrameRef& frame, int64_t sampleId,
                      Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver);
  // Encodes the rendered picture and hands it to the client under the rewritten header.
  void EncodeAndDeliver(Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver, bool forceKeyFrame);
  // The database playback's re-show: the last rendered picture drawn again at the current zoom
  // and delivered as a key frame, under deliverLock. Nothing happens while the output buffer is
  // unconfigured. Never lets a failure out.
  void ShowRenderedAgain(Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) noexcept;
  // sampleId of the last rendered picture, 0 for none.
  int64_t LastRenderedSampleId() noexcept;
  // After a jump of the database playback: the next encode is asked for a key frame; with
  // dueAtOnce the next picture is also due whatever the frame interval.
  void RestartEncoding(bool dueAtOnce) noexcept;
  // Transcoded pictures with a sample id below sampleId are decoded but not delivered, until
  // one reaches it; 0 lifts the limit. Pictures with sample id 0 are never held back.
  void SetDeliverFrom(int64_t sampleId) noexcept;
  // Signal outputSizeEvent or zoomEvent together with the flag that DeliverFrame tests for each
  // picture (a test of the event itself costs a trip through the platform's handle table). The
  // settings operations signal the two events only through these.
  void SignalOutputSizeRequest() noexcept ZEL_REQUIRES(outputLock);
  void SignalZoomRequest() noexcept ZEL_REQUIRES(outputLock);

  // live/play_live.cpp: live playback; the worker calls it while playMode is Live.
  // database/play_database.cpp: database playback; the worker calls it in every other mode
  // but an idle pause. Both run on the worker thread only. When one returns while the mode
  // still asks for it (no connection, a failed set-up), the worker rests up to a second on
  // wakeEvent and stopEvent before it runs it again; a failure it lets out is reported by the
  // worker. They change playMode only through SetPlayModeFrom.
  void PlayLive();
  void PlayDatabase();

  // --- Play control helpers for the playback routines (frame/play_control.cpp) -------------

  // The worker's status report to the client callback; with none registered reports the
  // assertion "current != 0" and drops the code. A client that throws is reported on the
  // debugger output.
  void NotifyStatus(uint32_t status) noexcept;
  // As NotifyStatus, but silent when no callback is registered.
  void NotifyStatusIfRegistered(uint32_t status) noexcept;
  // Counted copies of the current callback members (under callbackLock).
  Orlib::ComPtr<IZelMediaStreamerCallback> CopyCallback() const;
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> CopyCallbackHolder() const;
  // Changes playMode from `served` to `next` unless a client set another mode meanwhile;
  // true when changed. The playback routines set modes only this way.
  bool SetPlayModeFrom(int32_t served, int32_t next) noexcept;
  // positionText under positionLock.
  std::u16string CopyPositionText() const;
  bool HasPositionText() const;
  void ClearPositionText();
  // Serves a pending locate request: locateSampleId back to 0, locateDoneEvent signalled.
  void CompleteLocate() noexcept;
  // True on the worker thread (the thread running WorkerLoop).
  bool OnWorkerThread() const noexcept;

 protected:
  // The teardown: the Stop steps, then the members in reverse order of declaration.
  ~ZelMediaStreamer();

 private:
  static DWORD WorkerThreadStart(void* streamer);
  void WorkerLoop() noexcept;
  void RunPlaybackRoutine(void (ZelMediaStreamer::*routine)(), const char* name) noexcept;
  void AvoidSpinAfterReturn() noexcept;
  void StopWorker();
  void StopAndGiveBack();
  void ReadSettings() noexcept;
  void ApplyPlayMode(int32_t mode, double speed, const char16_t* positionText, int64_t sampleId);
  void NotifyStatusTo(const Orlib::ComPtr<IZelMediaStreamerCallback>& client,
                      uint32_t status) noexcept;

 public:
  // --- Members, in the order of construction ----------------------------------------------

  std::u16string registryKeyPath = u"SOFTWARE\\Brenvik\\Zel\\ZelTCServer";  // settings key
  int64_t channelId;  // the channel: SQL condition, live stream request, first OnFrame argument
  uint64_t server;    // recording-server handle; one reference held while not 0
  std::u16string keyFrameFilter = u" with Samples.DifferentialType=0 ";  // key frames only

  // Settings, read once by the constructor (defaults here).
  int32_t NumRecords = 32;                // most records of one playback fetch
  int32_t tWaitLocationCommand = 1000;    // ms SetPlayMode waits for a pending locate
  int32_t tSQlMinTransferTimeout = 1000;  // ms, minimum transfer time-out of every fetch
  int32_t PresendMinLvl = 25;             // below it a held database fetch resumes
  int32_t PresendMaxLvl = 125;            // above it database fetching is held

  std::vector<ReverseGroupEntry> reverseGroup;  // backward pictures waiting for their key frame
  uint64_t decoder = 0;                         // VideoDecoder handle
  uint64_t encoder = 0;                         // VideoEncoder handle
  std::unique_ptr<RenderBuffer> renderBuffer;   // decoder output
  ZoomRect activeZoom ZEL_GUARDED_BY(outputLock){};  // zoom in effect
  ZoomRect requestedZoom{};                          // zoom last requested (guarded by outputLock)
  Platform::CriticalSection codecLock{1000};         // decoder and encoder work and settings
  Platform::CriticalSection outputLock{1000};        // output size, zoom, decompressor callbacks
  bool outputChanged ZEL_GUARDED_BY(deliverLock) = false;  // next encode asks for a key frame
  bool transcode ZEL_GUARDED_BY(deliverLock) = false;      // current way: true = transcoding
  uint32_t renderWidth ZEL_GUARDED_BY(outputLock) = 0;     // given to the decoder, multiples of 16
  uint32_t renderHeight ZEL_GUARDED_BY(outputLock) = 0;
  Platform::UniqueHandle locateDoneEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Platform::UniqueHandle outputSizeEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Platform::UniqueHandle zoomEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  uint32_t outputWidth = 0;  // requested output size (guarded by outputLock)
  uint32_t outputHeight = 0;
  std::atomic<int32_t> renderDemand{0};   // reasons to render pictures
  std::atomic<uint32_t> encoderFlags{0};  // bit 0 JPEG, bit 1 re-encode other codec types
  Platform::UniqueHandle wakeEvent{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // auto
  Platform::UniqueHandle flowEvent{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // auto
  DeliveryInfo deliveryInfo ZEL_GUARDED_BY(deliverLock){};  // handed with every picture
  std::atomic<uint32_t> frameInterval{40};                  // minimum spacing of delivered pictures
  Platform::UniqueHandle streamParamMutex{CreateMutexW(nullptr, FALSE, nullptr)};
  std::atomic<bool> streamParamPending{false};             // a live stream parameter change waits
  StreamParameters streamParams{24, 0, 0, 0, 0, 0, 0, 0};  // guarded by streamParamMutex
  ClientData clientData{};                                 // kept for the client
  std::atomic<int32_t> playMode{PlayMode::None};
  std::atomic<double> playSpeed{0.0};  // speed factor of database playback
  Orlib::ComPtr<IZelMediaStreamerCallback> callback ZEL_GUARDED_BY(callbackLock);  // statuses
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> callbackHolder ZEL_GUARDED_BY(callbackLock);
  Platform::UniqueHandle stopEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // manual
  std::optional<WorkerThread> worker;                      // the worker thread object, if any
  SampleHeader currentHeader ZEL_GUARDED_BY(codecLock){};  // copies of the picture being encoded
  PictureInfo currentPicture ZEL_GUARDED_BY(codecLock){};
  uint64_t lastDeliveredTime ZEL_GUARDED_BY(deliverLock) = 0;  // timeStamp of the last due picture
  bool seekPending = false;     // the outstanding fetch is a positioning fetch
  bool resolvePending = false;  // the outstanding fetch is a back-link range
  std::u16string positionText ZEL_GUARDED_BY(positionLock);  // next database position
  std::atomic<int64_t> locateSampleId{0};                    // pending locate request, 0 for none
  int64_t deliverFromSampleId ZEL_GUARDED_BY(deliverLock) = 0;  // first delivered after a jump
  std::atomic<int64_t> lastDeliveredSampleId{0};  // last picture handed on by playback
  std::vector<uint8_t> restartBookmark;           // where a fetch starts after a mode change
  std::vector<uint8_t> batchBookmark;             // position after the last accepted batch
  std::array<uint32_t, 3> flowMasks{1, FlowHeld, FlowResume};  // the bits of flowState
  std::atomic<int32_t> clientBufferLevel{0};  // records handed on / the client's level
  std::atomic<uint32_t> flowState{0};         // FlowHeld, FlowResume
  StreamStatistics streamInfo;                // delivery statistics, read without lock
  uint64_t lastFastForwardTime = 0;           // timeStamp of the last fast-forward picture
  FieldDescriptor timeField{};                // column descriptors of the Samples table
  FieldDescriptor sampleDataField{};
  FieldDescriptor sampleIdField{};
  FieldDescriptor differentialTypeField{};
  FieldDescriptor backlinkField{};

  // Transfer state.
  uint64_t transferDataSet = 0;               // data set of the transfer sample query
  std::array<uint64_t, 2> transferPackets{};  // the two packets that take turns
  uint64_t transferCurrentPacket = 0;         // the packet accepted next
  uint64_t transferChunk = 0;                 // records per TransferNext call
  uint64_t transferDelivered = 0;             // records delivered in this TransferNext
  FetchRequest transferRequest{32, 0, 0, {0, 0, 0}, 0, 1};  // request of a plain transfer
  std::vector<uint8_t> transferBookmark;                    // bookmark of the batch being delivered
  uint64_t transferTime = 0;      // time-lapse: time the next key frame must reach
  uint64_t transferBaseTime = 0;  // time-lapse: time the steps count from
  uint32_t transferSteps = 0;     // time-lapse: steps since transferBaseTime

  // Additions of this implementation.
  uint32_t encoderKind = kVideoEncoderDefault;           // kind of the encoder in place
  mutable Platform::CriticalSection callbackLock{1000};  // callback and callbackHolder
  mutable Platform::CriticalSection positionLock{1000};  // positionText
  Platform::CriticalSection deliverLock{1000};           // one DeliverFrame at a time per streamer
  std::atomic<bool> outputSizeRequested{false};  // outputSizeEvent's state, tested per picture
  std::atomic<bool> zoomRequested{false};        // zoomEvent's state, tested per picture
  bool encoderFailing ZEL_GUARDED_BY(codecLock) = false;  // the last encode failed (said once)
  std::atomic<DWORD> workerThreadId{0};  // id of the thread in WorkerLoop, 0 for none
};

// The settings key under HKEY_LOCAL_MACHINE, read from the 64-bit view.
inline constexpr DWORD kSettingsRootAccess = KEY_READ | KEY_WOW64_64KEY;

}  // namespace Zel

template <>
inline constexpr const IID& Orlib::InterfaceIdOf<Zel::IZelMediaStreamer> =
    Zel::IID_IZelMediaStreamer;
