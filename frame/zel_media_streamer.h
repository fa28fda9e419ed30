// The streamer object of one channel and recording-server connection: the COM object and the
// owner of one object per part (frame pipeline, play control, database playback state,
// transfer state, live state), its settings and lifetime, the worker thread and the slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/play_database.h"
#include "database/playback_state.h"
#include "foundation/Utils/ComPointerUtils.h"
#include "frame/play_control.h"
#include "frame/worker_thread.h"
#include "frame/zel_media_streamer_api.h"
#include "live/live.h"
#include "pipeline/frame_pipeline.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "platform/win_types.h"
#include "transfer/transfer.h"
#include "transfer/transfer_state.h"

namespace Zel {

// The empty bookmark of the process: never filled; passed as the empty bookmark of fetch
// requests and copied into a bookmark to clear it.
const std::vector<uint8_t>& EmptyBookmark() noexcept;

// The streamer. Made only by CreateZelMediaStreamerObject, wrapped in the factory's counted
// object, which supplies QueryInterface, AddRef and Release and runs the destructor when the
// last reference goes (on the worker thread: when the worker ends).
//
// Threads: client threads call the slots; one worker thread (WorkerLoop) runs the live and
// database playback. Each part guards its own state; the streamer's own members that both
// sides touch are atomic or guarded by the lock named at them. Every slot catches its failures:
// no exception leaves one.
class ZelMediaStreamer : public IZelMediaStreamer {
 public:
  ZelMediaStreamer(uint64_t server, int64_t channelId);
  ZelMediaStreamer(const ZelMediaStreamer&) = delete;
  ZelMediaStreamer& operator=(const ZelMediaStreamer&) = delete;

  // --- Slots (stop_and_callback.cpp, worker.cpp, settings_slots.cpp) ----------------------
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

  // --- Slots of the transfer and the peeks (part_slots.cpp: handed to transfer/ and live/,
  // with a server reference held for the call); none lets a failure out -------------------
  uint32_t BeginTransfer(const uint64_t* start, const uint64_t* end, uint32_t intervalSeconds,
                         uint32_t chunk, uint32_t option) override;
  uint8_t TransferNext(uint32_t intervalSeconds) override;
  void EndTransfer() override;
  int32_t PeekLiveIFrame(const uint8_t* force, IZelMediaStreamerCallbackEx* receiver,
                         uint32_t timeoutMs) override;
  void PeekRecordedIFrame(const uint64_t* time, IZelMediaStreamerCallbackEx* receiver,
                          uint32_t waitLimitMs) override;

  // True on the worker thread (the thread running WorkerLoop).
  bool OnWorkerThread() const noexcept;
  // The last Release came on the worker thread (from inside a callback): the worker is told to
  // end and destroys the object as it exits; `destroy` is the object's deleting destruction.
  // False when not on the worker thread (the caller destroys the object itself).
  bool DeferDestructionToWorker(void (*destroy)(ZelMediaStreamer*)) noexcept;

 protected:
  // The teardown: the Stop steps, then the members in reverse order of declaration.
  ~ZelMediaStreamer();

 private:
  static DWORD WorkerThreadStart(void* streamer);
  void WorkerLoop() noexcept;
  bool RunLive() noexcept;
  void RunDatabase() noexcept;
  void AvoidSpinAfterReturn() noexcept;
  void StopWorker();
  void StopAndGiveBack();
  void ReadSettings() noexcept;
  void ApplyPlayMode(int32_t mode, double speed, const char16_t* positionText, int64_t sampleId);
  // A counted reference to the server for a call on a client thread, so that a concurrent Stop
  // gives the streamer's reference back without freeing the handle under the call; 0 after
  // Stop. The caller gives it back with ZelServer_Destroy.
  uint64_t AddServerReference() noexcept;
  DatabaseParts DatabasePartsOf() noexcept;
  LiveParts LivePartsOf(uint64_t serverHandle) noexcept;
  TransferParts TransferPartsOf(uint64_t serverHandle) noexcept;

 public:
  // --- Members, in the order of construction ----------------------------------------------

  std::u16string registryKeyPath = u"SOFTWARE\\Brenvik\\Zel\\ZelTCServer";  // settings key
  int64_t channelId;  // the channel: SQL condition, live stream request, first OnFrame argument
  uint64_t server;    // recording-server handle; one reference held while not 0 (serverLock)
  std::u16string keyFrameFilter = u" with Samples.DifferentialType=0 ";  // key frames only

  // Settings, read once by the constructor (defaults here).
  int32_t NumRecords = 32;                // most records of one playback fetch
  int32_t tWaitLocationCommand = 1000;    // ms SetPlayMode waits for a pending locate
  int32_t tSQlMinTransferTimeout = 1000;  // ms, minimum transfer time-out of every fetch
  int32_t PresendMinLvl = 25;             // below it a held database fetch resumes
  int32_t PresendMaxLvl = 125;            // configured upper level; playback holds at 125

  // The parts, each owning its state.
  FramePipeline pipeline{channelId};  // output settings, render buffer, codecs, statistics
  PlayControl playControl;            // play request, its events, locate, statuses
  DatabasePlaybackState database;     // database playback state across runs
  TransferState transfer;             // the recording transfer
  LiveState live;                     // the queued live stream parameters
  ClientData clientData{};            // kept for the client

  std::optional<WorkerThread> worker;  // the worker thread object, if any

 private:
  std::atomic<DWORD> workerThreadId{0};  // id of the thread in WorkerLoop, 0 for none
  // The worker's decision to end on its own and a client's request exclude each other, so
  // that a request made while a live run ends is never lost.
  Platform::CriticalSection workerLock{1000};
  bool workerEnding ZEL_GUARDED_BY(workerLock) = false;  // the worker ends on its own
  void (*destroyOnExit)(ZelMediaStreamer*) = nullptr;    // a Release deferred to the worker
  mutable Platform::CriticalSection serverLock{1000};    // server, against a concurrent Stop
};

// The settings key under HKEY_LOCAL_MACHINE, read from the 64-bit view.
inline constexpr DWORD kSettingsRootAccess = KEY_READ | KEY_WOW64_64KEY;

}  // namespace Zel

template <>
inline constexpr const IID& Orlib::InterfaceIdOf<Zel::IZelMediaStreamer> =
    Zel::IID_IZelMediaStreamer;
