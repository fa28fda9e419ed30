// Database playback of the streamer's channel: the run, its loop and the waits.
#include "database/play_database.h"

#include <exception>
#include <utility>

#include "database/sample_query.h"
#include "foundation/orlib_exception.h"
#include "foundation/trace.h"
#include "platform/debug_output.h"

namespace Zel {
namespace {

// The report of both catch sites of database playback. The message is text, never a format.
void ReportFailure(const char* message) noexcept {
  // The trace text is kept as it is, spelling included: readers of existing traces match it.
  Orlib::Trace("EXECPTION: ");
  Orlib::Trace("%s", message);
  OutputDebugStringA(message);
}

bool IsSignalled(HANDLE event) noexcept { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Runs one step of the loop; a failure is reported and the loop goes on with its next turn.
// False when the step failed.
template <class Step>
bool RunStep(Step&& step) noexcept {
  try {
    step();
    return true;
  } catch (const std::exception& failure) {
    ReportFailure(failure.what());
  } catch (...) {
    ReportFailure("unknown exception");
  }
  return false;
}

}  // namespace

void PlayDatabase(const DatabaseParts& parts) noexcept { DatabasePlayback(parts).Run(); }

int32_t FetchDirectionOf(int32_t mode) noexcept {
  switch (mode) {
    case PlayMode::Forward:
    case PlayMode::FastForward:
    case PlayMode::BeginOfData:
      return kZelFetchOnward;
    default:
      return kZelFetchBackward;
  }
}

DatabasePlayback::DatabasePlayback(const DatabaseParts& parts) noexcept
    : parts_(parts),
      pipeline_(parts.pipeline),
      control_(parts.control),
      state_(parts.state),
      pendingFetch_(kNoFetch) {}

void DatabasePlayback::Run() noexcept {
  try {
    Start();
    while (!RunEnds()) {
      switch (WaitForWork()) {
        case Wake::Stop:
          break;
        case Wake::Flow:
          if (!RunStep([this] { FlowStep(); })) AnswerFailedOneShot();
          break;
        case Wake::PlayModeChange:
          if (!RunStep([this] { PlayModeChangeStep(); })) AnswerFailedOneShot();
          break;
        case Wake::Data:
          if (!RunStep([this] { DataStep(); })) AnswerFailedOneShot();
          break;
      }
    }
    Finish();
  } catch (const std::exception& failure) {
    // The packets and the data set are destroyed with this object; no PlayStatus::Ended.
    ReportFailure(failure.what());
  }
}

void DatabasePlayback::Start() {
  Orlib::CheckDBIResult(ZelServer_CreateDataSet(parts_.server, dataSet_.receive()));
  const std::u16string query = ChannelSampleQuery(parts_.channelId);
  Orlib::CheckDBIResult(ZelDataSet_OpenSqlW(dataSet_.get(), query.c_str(), 0));
  LookUpSampleFields(state_.fields, dataSet_.get());
  request_ = MakeFetchRequest(1, 0);
  Orlib::CheckDBIResult(ZelServer_CreateDataPacket(parts_.server, packets_[0].receive()));
  Orlib::CheckDBIResult(ZelServer_CreateDataPacket(parts_.server, packets_[1].receive()));
  current_ = 0;
  pendingFetch_ = kNoFetch;
  direction_ = FetchDirectionOf(control_.Mode());
  condition_.clear();
  // The trace text is kept as it is, spelling included: readers of existing traces match it.
  Orlib::Trace("\nPlaydatabase\n");
  firstWake_ = true;
  // The first turn treats the present play mode as a change.
  SetEvent(control_.wakeEvent.get());
}

bool DatabasePlayback::RunEnds() const noexcept {
  return control_.Mode() == PlayMode::Live || IsSignalled(control_.stopEvent.get());
}

DatabasePlayback::Wake DatabasePlayback::WaitForWork() {
  // The earliest signalled handle wins: a stop before the client's buffer, before a
  // play-mode change, before data.
  const HANDLE events[] = {control_.stopEvent.get(), state_.flowEvent.get(),
                           control_.wakeEvent.get(), pendingFetch_};
  const DWORD count = pendingFetch_ != kNoFetch ? 4 : 3;
  const DWORD signalled = WaitForMultipleObjects(count, events, FALSE, INFINITE);
  switch (signalled) {
    case WAIT_OBJECT_0:
      return Wake::Stop;
    case WAIT_OBJECT_0 + 1:
      return Wake::Flow;
    case WAIT_OBJECT_0 + 2:
      return Wake::PlayModeChange;
    case WAIT_OBJECT_0 + 3:
      return Wake::Data;
    default:
      // Waiting again on the same handles would spin; the worker starts a new run instead.
      Orlib::ThrowLastError("WaitForMultipleObjects");
  }
}

void DatabasePlayback::Finish() {
  SettleDecoder(false);
  // An outstanding fetch is abandoned by the destruction of its packet.
  Orlib::CheckDBIResult(ZelDataSet_Close(dataSet_.get()));
  control_.NotifyStatus(PlayStatus::Ended);
}

}  // namespace Zel
