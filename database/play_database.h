// One run of database playback: the loop over the outstanding fetch, play-mode changes and the
// client's buffer level, with its data step, play-mode change step and flow step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "database/fetch_steps.h"
#include "database/playback_state.h"
#include "database/store_handles.h"
#include "frame/play_control.h"
#include "outside/zel_dbi.h"
#include "pipeline/frame_pipeline.h"
#include "platform/win_types.h"

namespace Zel {

// What a database playback run works with, all owned by the streamer.
struct DatabaseParts {
  uint64_t server;                       // recording-server handle
  int64_t channelId;                     // the channel played
  const std::u16string& keyFrameFilter;  // SQL fragment of key frames only
  int32_t NumRecords;                    // most records of one plain fetch
  int32_t tSQlMinTransferTimeout;        // ms, minimum transfer time-out of every fetch
  int32_t PresendMinLvl;                 // below it a held fetch resumes
  FramePipeline& pipeline;
  PlayControl& control;
  DatabasePlaybackState& state;
};

// Database playback: plays until the play mode becomes Live or stopEvent is set (see
// DatabasePlayback::Run). Worker thread only; never throws.
void PlayDatabase(const DatabaseParts& parts) noexcept;

// Flow control limit of a run: fetching holds while the client is more than this many
// records ahead.
inline constexpr int32_t kPresendLimit = 125;

// The fetch direction of a play mode: onward (kind 0) for modes 2, 4 and 8, backward (kind 1)
// for every other number.
int32_t FetchDirectionOf(int32_t mode) noexcept;

// The state of one run of PlayDatabase, on the worker thread. It owns a data set on the
// channel's samples and two data packets that take turns: while the batch of one is handed
// on, the follow-up fetch runs on the other. At most one fetch is outstanding, always on the
// packet accepted next (`current_`).
class DatabasePlayback {
 public:
  explicit DatabasePlayback(const DatabaseParts& parts) noexcept;
  DatabasePlayback(const DatabasePlayback&) = delete;
  DatabasePlayback& operator=(const DatabasePlayback&) = delete;

  // Plays until the play mode becomes Live or stopEvent is set, then sends PlayStatus::Ended.
  // A failure in the start, the wait or the closing ends the run without that status; a
  // failure inside a step is reported and the loop goes on. Reports go to the trace
  // ("EXECPTION: " and the message) and the debugger output (the message). Never throws.
  void Run() noexcept;

 private:
  enum class Wake { Stop, Flow, PlayModeChange, Data };

  void Start();
  bool RunEnds() const noexcept;
  Wake WaitForWork();
  void Finish();

  // The outstanding fetch has data: accept it and hand it on, or answer a positioning, a
  // back-link range or a locate.
  void DataStep();
  // The client changed the play mode or its arguments: give up what is outstanding and start
  // anew by positioning, from restartBookmark, or at a located sample.
  void PlayModeChangeStep();
  // The client's buffer has drained: issue the fetch that the flow check held back.
  void FlowStep();

  // Data step pieces.
  bool AnswerPositioning(int32_t mode, const ZelAcceptResult& result);
  bool RangeComplete(const ZelAcceptResult& result);
  void ContinueRange();
  void ContinueAfterLocatedBatch(int32_t mode, const ZelAcceptResult& result);
  void EndOneShot(int32_t mode, const ZelAcceptResult& result, bool range, bool rangeDone);
  void PlayOn(int32_t mode, const ZelAcceptResult& result, bool range, bool rangeDone);
  void HandOn(int32_t mode, uint64_t packet, const ZelAcceptResult& result, bool range,
              bool rangeDone);
  std::u16string FollowUpCondition(int32_t mode, const ZelAcceptResult& result);
  void FetchUnlessClientIsFull(uint64_t packet);
  void IssueFollowUp(uint64_t packet);
  // A one-shot request whose step failed with nothing outstanding is answered as one that
  // found nothing: PlayStatus::EndOfData, then Pause.
  void AnswerFailedOneShot() noexcept;

  // Play-mode change pieces.
  void Reposition(const PlayRequest& request);
  void ShowRenderedAgain();

  // The decoder's run across one-shot requests: a picture asked for later in the group of the
  // one on show is decoded on from it rather than from the key frame again.
  void ResetDecoder();
  // The reset a repositioning put off until its picture is known: done now, unless the range
  // goes on from the decoded run.
  void SettleDecoder(bool goesOn);
  // After a one-shot: what the decoder holds, when its answer was the last picture decoded.
  void NoteDecodedRun(int64_t keySampleId, int64_t target, int64_t pictures);

  uint64_t Current() const noexcept { return packets_[current_].get(); }
  uint64_t Other() const noexcept { return packets_[1 - current_].get(); }

  const DatabaseParts parts_;
  FramePipeline& pipeline_;
  PlayControl& control_;
  DatabasePlaybackState& state_;
  // Destroyed in reverse: packet B, packet A, then the data set.
  DataSetHandle dataSet_;
  DataPacketHandle packets_[2];
  std::size_t current_ = 0;                  // the packet whose fetch is awaited
  HANDLE pendingFetch_;                      // wait handle of the outstanding fetch, or kNoFetch
  int32_t servedMode_ = 0;                   // the play mode the outstanding fetch serves
  uint64_t servedSerial_ = ~uint64_t{0};     // the request the run serves
  int32_t direction_ = kZelFetchBackward;    // fetch kind of the present play mode
  bool firstWake_ = true;                    // no play-mode change handled yet in this run
  bool changeDue_ = false;                   // the loop changed the mode itself and woke itself
  bool locateFetchPending_ = false;          // the outstanding fetch was issued for a locate
  int64_t locateServed_ = 0;                 // the locate that fetch serves
  bool rangeFetchPending_ = false;           // the outstanding fetch is this run's back-link range
  BackLinkRange range_;                      // the back-link range being read
  bool rangeStarted_ = false;                // a batch of range_ has been handed on
  uint32_t rangeBatches_ = 0;                // batches of range_ accepted
  int64_t rangeRecords_ = 0;                 // records of range_ accepted
  uint32_t rangeStatus_ = 0;                 // the Accept status of range_'s first batch
  std::vector<uint8_t> rangeStartBookmark_;  // at the range's key frame
  bool atTheBeginning_ = false;              // backward play found nothing before the first sample
  FetchRequest request_{};                   // the loop's own request
  DecodedRun decodedRun_;                    // the decoder's run after the last one-shot
  bool decoderResetDue_ = false;             // a repositioning put the decoder's reset off
  std::u16string condition_;  // condition of the follow-up fetch, or of the last plain fetch
};

}  // namespace Zel
