// The steps of database playback: data, play-mode change and flow.
#include <exception>
#include <utility>

#include "database/deliver_records.h"
#include "database/fetch_steps.h"
#include "database/play_database.h"
#include "database/sample_query.h"
#include "foundation/orlib_exception.h"
#include "foundation/trace.h"
#include "frame/zel_media_streamer.h"
#include "platform/debug_output.h"

namespace Zel {
namespace {

bool IsOneShot(int32_t mode) noexcept {
  return mode == PlayMode::Pause || mode == PlayMode::BeginOfData || mode == PlayMode::EndOfData ||
         mode == PlayMode::Refresh;
}

bool IsFastMode(int32_t mode) noexcept {
  return mode == PlayMode::FastForward || mode == PlayMode::FastBackward;
}

bool Positions(int32_t mode) noexcept {
  return mode == PlayMode::BeginOfData || mode == PlayMode::EndOfData || mode == PlayMode::Refresh;
}

constexpr uint32_t kNoStatus = 0xFFFFFFFF;

}  // namespace

// --- Data step ---------------------------------------------------------------------------

void DatabasePlayback::DataStep() {
  // The batch answers the mode its fetch was issued for. A client that has just stored a new
  // mode has not signalled it yet: its play-mode change step follows, gives this batch up
  // with the packet and fetches anew, so the batch is only taken off the wait here.
  const int32_t mode = servedMode_;
  pendingFetch_ = kNoFetch;
  const bool answersLocate = std::exchange(locateFetchPending_, false);
  const bool answersRange = std::exchange(rangeFetchPending_, false);
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  Orlib::CheckDBIResult(ZelDataPacket_Accept(Current(), &result, &accepted, INFINITE));
  if (streamer_.playMode.load() != mode) {
    Orlib::Trace("~");
    return;
  }
  if (accepted == 0) {
    OutputDebugStringW(u"Accept failed\n");
    streamer_.SetPlayModeFrom(mode, PlayMode::None);
    SetEvent(streamer_.wakeEvent.get());
    return;
  }
  if (result.count > 0) TakeBookmark(Current(), kZelBatchBookmark, streamer_.batchBookmark);

  bool handOn = true;
  if (streamer_.seekPending) {
    handOn = AnswerPositioning(mode, result);
  } else if (streamer_.resolvePending) {
    Orlib::Trace("R(%d)", static_cast<int>(result.count));
    streamer_.resolvePending = false;
  }
  // Only a batch that was fetched for the locate serves it; a positioning answer that just
  // issued its own fetch leaves the locate to a later batch.
  if (answersLocate && pendingFetch_ == kNoFetch && streamer_.locateSampleId.load() != 0) {
    ContinueAfterLocatedBatch(result);
    return;
  }
  if (!handOn) return;

  if (result.status == kZelAcceptBeginOfData) Orlib::Trace("B");
  if (result.status == kZelAcceptEndOfData) Orlib::Trace("E");
  if (IsOneShot(mode)) {
    EndOneShot(mode, result);
    return;
  }
  // Only the batch of the range fetch issued by this run is a back-link range.
  PlayOn(mode, result, answersRange);
}

bool DatabasePlayback::AnswerPositioning(int32_t mode, const ZelAcceptResult& result) {
  Orlib::Trace("F(%d)", static_cast<int>(result.count));
  if (result.count == 0) {
    if (result.status == kZelAcceptBeginOfData || result.status == kZelAcceptEndOfData) {
      // Nothing at either end of the recording. seekPending stays set: the next batch after
      // a play-mode change is answered as a positioning too.
      streamer_.NotifyStatus(PlayStatus::EndOfData);
      streamer_.SetPlayModeFrom(mode, PlayMode::Pause);
      return false;
    }
    if (streamer_.SetPlayModeFrom(mode, PlayMode::EndOfData)) servedMode_ = PlayMode::EndOfData;
    pendingFetch_ =
        FetchPosition(streamer_, Current(), dataSet_.get(), PlayMode::EndOfData, request_);
    return false;
  }
  streamer_.seekPending = false;
  pendingFetch_ = ResolveDifferential(streamer_, Current(), dataSet_.get());
  rangeFetchPending_ = pendingFetch_ != kNoFetch;
  return pendingFetch_ == kNoFetch;
}

void DatabasePlayback::ContinueAfterLocatedBatch(const ZelAcceptResult& result) {
  Orlib::Trace(" bm ");
  if (result.count > 0) TakeBookmark(Current(), kZelBatchBookmark, streamer_.restartBookmark);
  // Playing goes on after the located batch, on the same packet.
  condition_.clear();
  pendingFetch_ = FetchNext(Current(), dataSet_.get(), direction_, request_, condition_,
                            streamer_.restartBookmark);
  streamer_.CompleteLocate();
}

void DatabasePlayback::EndOneShot(int32_t mode, const ZelAcceptResult& result) {
  uint32_t status = kNoStatus;
  if (result.status == kZelAcceptBeginOfData) {
    Orlib::Trace("\nstop BOD\n");
    status = PlayStatus::BeginOfData;
  } else if (result.status == kZelAcceptEndOfData) {
    Orlib::Trace("\nstop EOD\n");
    status = PlayStatus::EndOfData;
  } else if (result.status == kZelAcceptAborted) {
    Orlib::Trace("\nstop abort\n");
  }
  if (mode == PlayMode::Refresh) {
    Orlib::Trace("\nstopped cause refresh\n");
    status = PlayStatus::Refreshed;
  }
  // No follow-up fetch: the batch is shown, reported, and the loop pauses.
  DeliverRecords(streamer_, Current(), result);
  if (status != kNoStatus) streamer_.NotifyStatus(status);
  streamer_.SetPlayModeFrom(mode, PlayMode::Pause);
  SetEvent(streamer_.wakeEvent.get());
}

void DatabasePlayback::PlayOn(int32_t mode, const ZelAcceptResult& result, bool backLinkRange) {
  const uint64_t batch = Current();
  if (backLinkRange && direction_ == kZelFetchBackward && result.count > 0) {
    // The range runs forward from its key frame: backward play goes on before that key frame,
    // not before the range's last picture, which would bring the range once more.
    TakeBookmark(batch, 0, streamer_.batchBookmark);
  }
  std::exception_ptr failure;
  // The condition still is that of the fetch that brought this batch.
  const bool plainFetch = condition_.empty() || condition_ == streamer_.keyFrameFilter;
  atTheBeginning_ = plainFetch && direction_ == kZelFetchBackward && result.count == 0 &&
                    result.status == kZelAcceptBeginOfData;
  try {
    condition_ = FollowUpCondition(mode, result);
    FetchUnlessClientIsFull(Other());
  } catch (const std::exception&) {
    // Reported after the batch: an accepted batch is handed on even when its follow-up could
    // not be issued.
    failure = std::current_exception();
  }
  // Whatever follows, the next fetch is awaited on the other packet.
  current_ = 1 - current_;
  if (result.count > 0) {
    // Counted before the client sees them: a level it reports while or after they arrive
    // includes them and must not be raised by them once more, or a client that reports only
    // when its level changes would be held for good.
    streamer_.clientBufferLevel.fetch_add(static_cast<int32_t>(result.count));
    const bool held = streamer_.flowState.load() != 0;
    DeliverRecords(streamer_, batch, result, backLinkRange);
    if (held) Orlib::Trace("!");
  }
  if (failure) std::rethrow_exception(failure);
}

std::u16string DatabasePlayback::FollowUpCondition(int32_t mode, const ZelAcceptResult& result) {
  if (!IsFastMode(mode)) return std::u16string();
  if (result.count > 0) {
    return TimeStepCondition(streamer_, Current(), mode == PlayMode::FastForward);
  }
  // An empty batch gives no time to step from; the fast modes still show key frames only.
  return streamer_.keyFrameFilter;
}

void DatabasePlayback::FetchUnlessClientIsFull(uint64_t packet) {
  // Backward play found nothing before the first sample. Nothing is ever recorded there, so
  // the store answers at once: asking again would only spin. (A time step that found nothing
  // is not the beginning: the key frames before it are asked for next.)
  if (atTheBeginning_) return;
  if (streamer_.clientBufferLevel.load() > streamer_.PresendMaxLvl) {
    streamer_.flowState.fetch_or(FlowHeld);
    // A report that came in before FlowHeld was set found nothing to resume and signalled
    // nothing: look at the level again.
    if (streamer_.clientBufferLevel.load() >= streamer_.PresendMinLvl) return;
    if ((streamer_.flowState.exchange(0) & FlowHeld) == 0) return;
    Orlib::Trace("+");
  }
  IssueFollowUp(packet);
}

void DatabasePlayback::IssueFollowUp(uint64_t packet) {
  pendingFetch_ =
      FetchNext(packet, dataSet_.get(), direction_, request_, condition_, streamer_.batchBookmark);
}

// --- Flow step ---------------------------------------------------------------------------

void DatabasePlayback::FlowStep() {
  if (pendingFetch_ != kNoFetch) return;
  // Only a fetch that is still held is resumed, once: a resume that the loop already made
  // itself, or one from before a play-mode change, finds the word changed.
  uint32_t held = FlowHeld | FlowResume;
  if (!streamer_.flowState.compare_exchange_strong(held, 0)) return;
  Orlib::Trace("+");
  IssueFollowUp(Current());
}

// --- Play-mode change step -----------------------------------------------------------------

void DatabasePlayback::PlayModeChangeStep() {
  // Read first: a later change wakes this step once more.
  const int32_t mode = streamer_.playMode.load();
  servedMode_ = mode;
  Orlib::Trace("A");
  Orlib::CheckDBIResult(ZelDataPacket_AbortEx(Current(), 3));
  Orlib::CheckDBIResult(ZelDataPacket_Clear(Current()));
  pendingFetch_ = kNoFetch;
  locateFetchPending_ = false;
  rangeFetchPending_ = false;
  streamer_.reverseGroup.clear();
  streamer_.clientBufferLevel.store(0);
  streamer_.flowState.store(0);
  // Stale limits of the mode before must not hold back the pictures of this one.
  streamer_.lastFastForwardTime = 0;
  streamer_.SetDeliverFrom(0);
  direction_ = FetchDirectionOf(mode);

  if (Positions(mode) || firstWake_ || streamer_.HasPositionText()) {
    Reposition(mode);
    return;
  }
  if (mode == PlayMode::Pause) {
    streamer_.NotifyStatus(PlayStatus::Paused);
    return;
  }
  if (IsFastMode(mode)) {
    request_.maxRecords = 1;
    const bool locating = streamer_.locateSampleId.load() != 0;
    condition_ = streamer_.keyFrameFilter;
    pendingFetch_ = FetchNext(Current(), dataSet_.get(), direction_, request_, condition_,
                              streamer_.restartBookmark);
    locateFetchPending_ = locating;
    return;
  }
  if (streamer_.locateSampleId.load() == streamer_.lastDeliveredSampleId.load()) {
    streamer_.CompleteLocate();
  }
  // Plain play fetches NumRecords at a time, also after a fast mode asked for one.
  request_.maxRecords = static_cast<uint32_t>(streamer_.NumRecords);
  const int64_t locate = streamer_.locateSampleId.load();
  condition_.clear();
  if (locate != 0) {
    pendingFetch_ = FetchNext(Current(), dataSet_.get(), kZelFetchFirst, request_,
                              LocateCondition(locate), streamer_.restartBookmark);
    locateFetchPending_ = true;
  } else {
    pendingFetch_ = FetchNext(Current(), dataSet_.get(), direction_, request_, condition_,
                              streamer_.restartBookmark);
  }
}

void DatabasePlayback::Reposition(int32_t mode) {
  // The next picture is delivered at once and encoded as a key frame.
  streamer_.RestartEncoding(true);
  const int64_t locate = streamer_.locateSampleId.load();
  if (firstWake_ && !streamer_.HasPositionText()) {
    // A run that starts in any mode but 8 starts at the channel's last key frame.
    ResetDecoder();
    pendingFetch_ = FetchPosition(
        streamer_, Current(), dataSet_.get(),
        mode == PlayMode::BeginOfData ? PlayMode::BeginOfData : PlayMode::EndOfData, request_);
  } else if (locate != 0 && streamer_.LastRenderedSampleId() == locate) {
    ShowRenderedAgain();
    Orlib::Trace("C");
  } else {
    ResetDecoder();
    pendingFetch_ = FetchPosition(streamer_, Current(), dataSet_.get(), mode, request_);
  }
  firstWake_ = false;
  // Fast backward has no thinning: it must fetch one key frame per time step, also after a
  // positioning.
  request_.maxRecords =
      mode == PlayMode::FastBackward ? 1 : static_cast<uint32_t>(streamer_.NumRecords);
  request_.minTransferTimeout = static_cast<uint32_t>(streamer_.tSQlMinTransferTimeout);
  streamer_.CompleteLocate();
}

void DatabasePlayback::ShowRenderedAgain() {
  // Like every encode, under codecLock: an encoder change from a client thread waits.
  Platform::CriticalSectionLock delivering(streamer_.deliverLock);
  Platform::CriticalSectionLock coding(streamer_.codecLock);
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver = streamer_.CopyCallbackHolder();
  if (receiver) streamer_.ShowRenderedAgain(std::move(receiver));
}

void DatabasePlayback::ResetDecoder() {
  Platform::CriticalSectionLock delivering(streamer_.deliverLock);
  Platform::CriticalSectionLock coding(streamer_.codecLock);
  if (streamer_.decoder == 0) return;
  // An all-zero reference resets the decoder; its result does not matter.
  const FrameRef none{};
  VideoDecoder_DecompressImage(streamer_.decoder, &none);
}

}  // namespace Zel
