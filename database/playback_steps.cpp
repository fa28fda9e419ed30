// The steps of database playback: data, play-mode change and flow.
#include <exception>
#include <utility>

#include "database/deliver_records.h"
#include "database/fetch_steps.h"
#include "database/play_database.h"
#include "database/sample_query.h"
#include "foundation/orlib_exception.h"
#include "foundation/trace.h"
#include "platform/debug_output.h"

namespace Zel {
namespace {

bool IsOneShot(int32_t mode) noexcept {
  return mode == PlayMode::Pause || mode == PlayMode::BeginOfData || mode == PlayMode::EndOfData ||
         mode == PlayMode::Refresh;
}

// The one-shot modes that take their position anew whatever the request says.
bool AlwaysRepositions(int32_t mode) noexcept {
  return mode == PlayMode::BeginOfData || mode == PlayMode::EndOfData || mode == PlayMode::Refresh;
}

constexpr uint32_t kNoStatus = 0xFFFFFFFF;

}  // namespace

// --- Data step ---------------------------------------------------------------------------

void DatabasePlayback::DataStep() {
  // The batch answers the request its fetch was issued for. A client that has just made a new
  // request has not signalled it yet: its play-mode change step follows, gives this batch up
  // with the packet and fetches anew, so the batch is only taken off the wait here.
  const int32_t mode = servedMode_;
  pendingFetch_ = kNoFetch;
  const bool answersLocate = std::exchange(locateFetchPending_, false);
  const bool answersRange = std::exchange(rangeFetchPending_, false);
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  Orlib::CheckDBIResult(ZelDataPacket_Accept(Current(), &result, &accepted, INFINITE));
  if (control_.Mode() != mode || control_.Serial() != servedSerial_) {
    Orlib::Trace("~");
    return;
  }
  if (accepted == 0) {
    OutputDebugStringW(u"Accept failed\n");
    control_.SetPlayModeFrom(mode, PlayMode::None, servedSerial_);
    changeDue_ = true;
    SetEvent(control_.wakeEvent.get());
    return;
  }
  if (result.count > 0) TakeBookmark(Current(), kZelBatchBookmark, state_.batchBookmark);

  bool handOn = true;
  bool rangeDone = true;
  if (state_.seekPending) {
    handOn = AnswerPositioning(mode, result);
  } else if (state_.resolvePending) {
    Orlib::Trace("R(%d)", static_cast<int>(result.count));
    // A range read in several batches answers as its first batch does.
    if (answersRange && rangeBatches_++ == 0) rangeStatus_ = result.status;
    if (answersRange) rangeRecords_ += result.count;
    rangeDone = !answersRange || RangeComplete(result);
    if (rangeDone) state_.resolvePending = false;
  }
  // Only a batch that was fetched for the locate serves it; a positioning answer that just
  // issued its own fetch leaves the locate to a later batch.
  if (answersLocate && pendingFetch_ == kNoFetch && control_.locateSampleId.load() != 0) {
    ContinueAfterLocatedBatch(mode, result);
    return;
  }
  if (!handOn) return;

  if (result.status == kZelAcceptBeginOfData) Orlib::Trace("B");
  if (result.status == kZelAcceptEndOfData) Orlib::Trace("E");
  // Only the batches of the range fetches issued by this run are a back-link range.
  if (IsOneShot(mode)) {
    EndOneShot(mode, result, answersRange, rangeDone);
    return;
  }
  PlayOn(mode, result, answersRange, rangeDone);
}

bool DatabasePlayback::AnswerPositioning(int32_t mode, const ZelAcceptResult& result) {
  Orlib::Trace("F(%d)", static_cast<int>(result.count));
  if (result.count == 0) {
    SettleDecoder(false);
    if (result.status == kZelAcceptBeginOfData || result.status == kZelAcceptEndOfData) {
      // Nothing at either end of the recording. seekPending stays set: the next batch after
      // a play-mode change is answered as a positioning too.
      control_.NotifyStatus(PlayStatus::EndOfData);
      if (control_.SetPlayModeFrom(mode, PlayMode::Pause, servedSerial_))
        servedMode_ = PlayMode::Pause;
      return false;
    }
    if (control_.SetPlayModeFrom(mode, PlayMode::EndOfData, servedSerial_))
      servedMode_ = PlayMode::EndOfData;
    pendingFetch_ = FetchPosition(state_, Current(), dataSet_.get(), PlayMode::EndOfData,
                                  std::u16string(), parts_.keyFrameFilter, request_);
    return false;
  }
  state_.seekPending = false;
  // Backward play hands the pictures from the key frame up to the positioned one on as one
  // group, all of them: they follow it in playing order. Every other mode shows the positioned
  // picture first, the ones before it only decoded.
  range_ = ResolveDifferential(state_, Current(), dataSet_.get(), mode != PlayMode::Backward,
                               decoderResetDue_ ? decodedRun_ : DecodedRun{});
  SettleDecoder(range_.goesOn);
  rangeStarted_ = false;
  rangeBatches_ = 0;
  rangeRecords_ = 0;
  pendingFetch_ = range_.wait;
  rangeFetchPending_ = pendingFetch_ != kNoFetch;
  return pendingFetch_ == kNoFetch;
}

bool DatabasePlayback::RangeComplete(const ZelAcceptResult& result) {
  // A range longer than one fetch is read on from the last batch until the positioned sample.
  const uint32_t asked = rangeBatches_ <= 1 ? kBackLinkRangeFirstBatch : kBackLinkRangeBatch;
  if (result.count < asked || result.status == kZelAcceptEndOfData) return true;
  int64_t lastId = 0;
  uint8_t present = 0;
  Orlib::CheckDBIResult(ZelDataPacket_AsInt64(
      Current(), result.count - 1, state_.fields.sampleIdField.columnNumber, &lastId, &present));
  return present == 0 || lastId >= range_.target;
}

void DatabasePlayback::ContinueRange() {
  const FetchRequest request = MakeFetchRequest(kBackLinkRangeBatch, 0);
  pendingFetch_ = FetchNext(Other(), dataSet_.get(), kZelFetchOnward, request, range_.condition,
                            state_.batchBookmark);
  rangeFetchPending_ = true;
}

void DatabasePlayback::ContinueAfterLocatedBatch(int32_t mode, const ZelAcceptResult& result) {
  Orlib::Trace(" bm ");
  if (result.count > 0) TakeBookmark(Current(), kZelBatchBookmark, state_.restartBookmark);
  // Playing goes on after the located batch, on the same packet; the fast modes keep to key
  // frames.
  condition_ = IsFastMode(mode) ? parts_.keyFrameFilter : std::u16string();
  pendingFetch_ = FetchNext(Current(), dataSet_.get(), direction_, request_, condition_,
                            state_.restartBookmark);
  control_.CompleteLocate(std::exchange(locateServed_, 0));
}

void DatabasePlayback::HandOn(int32_t mode, uint64_t packet, const ZelAcceptResult& result,
                              bool range, bool rangeDone) {
  const Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver = control_.CopyCallbackHolder();
  DeliveryContext context{pipeline_, receiver, state_.fields, mode};
  context.oneShot = IsOneShot(mode);
  context.playback = &state_;
  context.playSpeed = control_.Speed();
  context.frameInterval = pipeline_.FrameInterval();
  context.inDecodeOrder = range;
  context.rangeComplete = rangeDone;
  DeliverRecords(context, packet, result);
  // The jump limit holds for the range it was set for, and no longer.
  if (range && rangeDone) state_.deliverFromSampleId = 0;
}

void DatabasePlayback::EndOneShot(int32_t mode, const ZelAcceptResult& result, bool range,
                                  bool rangeDone) {
  if (range && !rangeDone) {
    // The rest of the range comes first; the request is answered with its last batch.
    const uint64_t batch = Current();
    ContinueRange();
    current_ = 1 - current_;
    HandOn(mode, batch, result, true, false);
    return;
  }
  uint32_t status = kNoStatus;
  const uint32_t batchStatus = range ? rangeStatus_ : result.status;
  if (batchStatus == kZelAcceptBeginOfData) {
    Orlib::Trace("\nstop BOD\n");
    status = PlayStatus::BeginOfData;
  } else if (batchStatus == kZelAcceptEndOfData) {
    Orlib::Trace("\nstop EOD\n");
    status = PlayStatus::EndOfData;
  } else if (batchStatus == kZelAcceptAborted) {
    Orlib::Trace("\nstop abort\n");
  }
  if (mode == PlayMode::Refresh) {
    // The trace text is kept as it is, spelling included: readers of existing traces match it.
    Orlib::Trace("\nstopped cause refresh\n");
    status = PlayStatus::Refreshed;
  }
  // No follow-up fetch: the batch is shown, reported, and the loop pauses.
  HandOn(mode, Current(), result, range, true);
  if (mode == PlayMode::Pause) {
    if (range) {
      // A range that goes on counts the pictures the decoder held before it too.
      const int64_t before = range_.goesOn ? decodedRun_.pictures : 0;
      NoteDecodedRun(range_.backlink, range_.target,
                     before != 0 || !range_.goesOn ? before + rangeRecords_ : 0);
    } else if (range_.keyFrame && result.count == 1) {
      NoteDecodedRun(range_.target, range_.target, 1);
    }
  }
  if (status != kNoStatus) control_.NotifyStatus(status);
  control_.SetPlayModeFrom(mode, PlayMode::Pause, servedSerial_);
  changeDue_ = true;
  SetEvent(control_.wakeEvent.get());
}

void DatabasePlayback::PlayOn(int32_t mode, const ZelAcceptResult& result, bool range,
                              bool rangeDone) {
  const uint64_t batch = Current();
  if (range && !rangeStarted_ && result.count > 0) {
    // The range runs forward from its key frame: backward play goes on before that key frame,
    // not before the range's last picture, which would bring the range once more.
    TakeBookmark(batch, 0, rangeStartBookmark_);
    rangeStarted_ = true;
  }
  if (range && !rangeDone) {
    ContinueRange();
    current_ = 1 - current_;
    HandOn(mode, batch, result, true, false);
    return;
  }
  if (range && direction_ == kZelFetchBackward && rangeStarted_) {
    state_.batchBookmark = rangeStartBookmark_;
  }
  std::exception_ptr failure;
  // The condition still is that of the fetch that brought this batch.
  const bool plainFetch = condition_.empty() || condition_ == parts_.keyFrameFilter;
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
    state_.clientBufferLevel.fetch_add(static_cast<int32_t>(result.count));
    const bool held = state_.flowState.load() != 0;
    HandOn(mode, batch, result, range, true);
    if (held) Orlib::Trace("!");
  } else if (range) {
    HandOn(mode, batch, result, true, true);
  }
  if (failure) std::rethrow_exception(failure);
}

std::u16string DatabasePlayback::FollowUpCondition(int32_t mode, const ZelAcceptResult& result) {
  if (!IsFastMode(mode)) return std::u16string();
  if (result.count > 0) {
    return TimeStepCondition(state_, Current(), mode == PlayMode::FastForward, control_.Speed(),
                             parts_.keyFrameFilter);
  }
  // An empty batch gives no time to step from; the fast modes still show key frames only.
  return parts_.keyFrameFilter;
}

void DatabasePlayback::FetchUnlessClientIsFull(uint64_t packet) {
  // Backward play found nothing before the first sample. Nothing is ever recorded there, so
  // the store answers at once: asking again would only spin. (A time step that found nothing
  // is not the beginning: the key frames before it are asked for next.)
  if (atTheBeginning_) return;
  if (state_.clientBufferLevel.load() > kPresendLimit) {
    state_.flowState.fetch_or(FlowHeld);
    // A report that came in before FlowHeld was set found nothing to resume and signalled
    // nothing: look at the level again.
    if (state_.clientBufferLevel.load() >= parts_.PresendMinLvl) return;
    if ((state_.flowState.exchange(0) & FlowHeld) == 0) return;
    Orlib::Trace("+");
  }
  IssueFollowUp(packet);
}

void DatabasePlayback::IssueFollowUp(uint64_t packet) {
  pendingFetch_ =
      FetchNext(packet, dataSet_.get(), direction_, request_, condition_, state_.batchBookmark);
}

void DatabasePlayback::AnswerFailedOneShot() noexcept {
  if (pendingFetch_ != kNoFetch || !IsOneShot(servedMode_)) return;
  if (servedMode_ == PlayMode::Pause && !state_.seekPending) return;
  if (control_.Mode() != servedMode_ || control_.Serial() != servedSerial_) return;
  try {
    // The cause is traced already; the client gets the answer of an empty result and the next
    // request is served.
    control_.ClearPositionText(servedSerial_);
    control_.NotifyStatus(PlayStatus::EndOfData);
    if (control_.SetPlayModeFrom(servedMode_, PlayMode::Pause, servedSerial_))
      servedMode_ = PlayMode::Pause;
  } catch (...) {
  }
}

// --- Flow step ---------------------------------------------------------------------------

void DatabasePlayback::FlowStep() {
  if (pendingFetch_ != kNoFetch) return;
  // Only a fetch that is still held is resumed, once: a resume that the loop already made
  // itself, or one from before a play-mode change, finds the word changed.
  uint32_t held = FlowHeld | FlowResume;
  if (!state_.flowState.compare_exchange_strong(held, 0)) return;
  Orlib::Trace("+");
  IssueFollowUp(Current());
}

// --- Play-mode change step -----------------------------------------------------------------

void DatabasePlayback::PlayModeChangeStep() {
  // Taken whole: a later request wakes this step once more.
  const PlayRequest request = control_.Current();
  // A wake that brings no new request (an output size change, a wake of a request served
  // already) changes nothing.
  if (!firstWake_ && !changeDue_ && request.serial == servedSerial_ &&
      request.mode == servedMode_) {
    return;
  }
  changeDue_ = false;
  // A repositioning given up before its picture was known resets the decoder as it would have.
  SettleDecoder(false);
  const int32_t mode = request.mode;
  servedMode_ = mode;
  servedSerial_ = request.serial;
  Orlib::Trace("A");
  Orlib::CheckDBIResult(ZelDataPacket_AbortEx(Current(), 3));
  Orlib::CheckDBIResult(ZelDataPacket_Clear(Current()));
  pendingFetch_ = kNoFetch;
  locateFetchPending_ = false;
  locateServed_ = 0;
  rangeFetchPending_ = false;
  state_.reverseGroup.clear();
  state_.ResetFlow();
  // Stale limits of the mode before must not hold back the pictures of this one.
  state_.lastFastForwardTime = 0;
  state_.deliverFromSampleId = 0;
  direction_ = FetchDirectionOf(mode);

  if (AlwaysRepositions(mode) || firstWake_ || !request.positionText.empty()) {
    Reposition(request);
    return;
  }
  if (mode == PlayMode::Pause) {
    control_.NotifyStatus(PlayStatus::Paused);
    return;
  }
  int64_t locate = request.locateSampleId;
  if (IsFastMode(mode)) {
    request_.maxRecords = 1;
    condition_ = parts_.keyFrameFilter;
    pendingFetch_ = FetchNext(Current(), dataSet_.get(), direction_, request_, condition_,
                              state_.restartBookmark);
    locateFetchPending_ = locate != 0;
    locateServed_ = locate;
    return;
  }
  if (locate != 0 && locate == state_.lastDeliveredSampleId.load()) {
    control_.CompleteLocate(locate);
    locate = 0;
  }
  // Plain play fetches NumRecords at a time, also after a fast mode asked for one.
  request_.maxRecords = static_cast<uint32_t>(parts_.NumRecords);
  condition_.clear();
  if (locate != 0) {
    pendingFetch_ = FetchNext(Current(), dataSet_.get(), kZelFetchFirst, request_,
                              LocateCondition(locate), state_.restartBookmark);
    locateFetchPending_ = true;
    locateServed_ = locate;
  } else {
    pendingFetch_ = FetchNext(Current(), dataSet_.get(), direction_, request_, condition_,
                              state_.restartBookmark);
  }
}

void DatabasePlayback::Reposition(const PlayRequest& request) {
  const int32_t mode = request.mode;
  const int64_t locate = request.locateSampleId;
  const bool noText = request.positionText.empty();
  const bool firstWake = std::exchange(firstWake_, false);
  // The request is used up before the store is asked, so that a fetch that fails leaves no text
  // or locate behind for a later request to trip over.
  if (!noText) control_.ClearPositionText(request.serial);
  control_.CompleteLocate(locate);
  // Fast backward has no thinning: it must fetch one key frame per time step, also after a
  // positioning.
  request_.maxRecords =
      mode == PlayMode::FastBackward ? 1 : static_cast<uint32_t>(parts_.NumRecords);
  request_.minTransferTimeout = static_cast<uint32_t>(parts_.tSQlMinTransferTimeout);
  // The next picture is delivered at once and encoded as a key frame.
  pipeline_.RestartEncoding(true);
  if (firstWake && noText) {
    // A run that starts in any mode but 8 starts at the channel's last key frame.
    ResetDecoder();
    pendingFetch_ =
        FetchPosition(state_, Current(), dataSet_.get(),
                      mode == PlayMode::BeginOfData ? PlayMode::BeginOfData : PlayMode::EndOfData,
                      std::u16string(), parts_.keyFrameFilter, request_);
  } else if (mode == PlayMode::Refresh && noText && locate != 0 &&
             pipeline_.LastRenderedSampleId() == locate) {
    // The picture on show again, no status. The refresh is over before the client sees the
    // picture, so that a refresh it asks for on seeing it is a new request.
    if (control_.SetPlayModeFrom(PlayMode::Refresh, PlayMode::Pause, servedSerial_)) {
      servedMode_ = PlayMode::Pause;
    }
    ShowRenderedAgain();
    Orlib::Trace("C");
  } else {
    // A picture asked for on show may lie later in the group the decoder holds: the reset
    // waits until the positioned picture is known.
    const bool decoderHoldsRun = decodedRun_.known() &&
                                 pipeline_.LastDecodedSampleId() == decodedRun_.lastSampleId &&
                                 !pipeline_.OutputSizePending();
    if (mode == PlayMode::Pause && !noText && decoderHoldsRun) {
      decoderResetDue_ = true;
    } else {
      ResetDecoder();
    }
    pendingFetch_ = FetchPosition(state_, Current(), dataSet_.get(), mode, request.positionText,
                                  parts_.keyFrameFilter, request_);
  }
}

void DatabasePlayback::ResetDecoder() {
  pipeline_.ResetDecoder();
  decodedRun_ = DecodedRun{};
  decoderResetDue_ = false;
}

void DatabasePlayback::SettleDecoder(bool goesOn) {
  if (!std::exchange(decoderResetDue_, false)) return;
  if (!goesOn) ResetDecoder();
}

void DatabasePlayback::NoteDecodedRun(int64_t keySampleId, int64_t target, int64_t pictures) {
  // The answer must be the last picture handed on and the last one the decoder took: a
  // record skipped at the end, a picture passed through or a peek in between leave nothing.
  const bool decoded = target != 0 && state_.lastDeliveredSampleId.load() == target &&
                       pipeline_.LastDecodedSampleId() == target;
  decodedRun_ = decoded ? DecodedRun{keySampleId, target, pictures} : DecodedRun{};
}

void DatabasePlayback::ShowRenderedAgain() {
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver = control_.CopyCallbackHolder();
  if (receiver) pipeline_.ShowRenderedAgain(std::move(receiver), PlayMode::Refresh);
}

}  // namespace Zel
