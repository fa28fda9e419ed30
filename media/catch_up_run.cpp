// The decoder's catch-up runs: samples queued from a key frame, decoded on frame threads once
// the run is longer than a few pictures, taken back in order; the run's samples kept so that
// the decoder's own context can go on from the run's last picture.
#include <algorithm>
#include <cstring>

#include "media/video_decoder.h"

namespace Zel::Media {
namespace {

// A run of this many pictures or fewer decodes on the caller's thread: starting and draining
// frame threads would cost more than it saves.
constexpr std::size_t kFewPictures = 4;
// The kept samples of a run are bounded: past this many bytes the decoder's own context
// decodes them (and so no longer needs them) before the run goes on.
constexpr std::size_t kKeptBytesLimit = std::size_t{64} << 20;

int64_t PtsOf(uint64_t timeStamp) {
  return static_cast<int64_t>(timeStamp & 0x7FFFFFFFFFFFFFFFULL);
}

bool IsAllZeroRef(const FrameRef& frame) {
  return frame.payloadLength == 0 && frame.payload == nullptr && frame.header == nullptr &&
         frame.picture == nullptr;
}

}  // namespace

Status VideoDecoder::Queue(const FrameRef& frame) {
  if (IsAllZeroRef(frame)) return Status::InvalidArgument("an all-zero reference queued");
  Queued entry;
  const bool described = frame.header != nullptr && frame.picture != nullptr;
  // A new run makes the decoding of the last one useless; anything else may go on from it.
  WaitForReplay(described && frame.picture->differentialType == 0);
  if (frame.picture != nullptr) {
    entry.timeStamp = frame.picture->timeStamp;
    entry.keyFrame = frame.picture->differentialType == 0;
  }
  if (frame.header != nullptr) entry.codecType = frame.header->codecType;
  if (described && entry.keyFrame) {
    // A run starts: the samples before its key frame are needed no more, unless a picture
    // still queued here is decoded from them.
    const bool pendingHere = std::any_of(queued_.begin(), queued_.end(), [](const Queued& q) {
      return q.where == Where::kHeld || q.where == Where::kHere;
    });
    const std::size_t keep =
        pendingHere ? std::min(decodedHere_, keptBase_ + kept_.size()) : keptBase_ + kept_.size();
    while (keptBase_ < keep && !kept_.empty()) {
      keptBytes_ -= kept_.front().payload.size();
      kept_.pop_front();
      ++keptBase_;
    }
    runOpen_ = true;
    runThreaded_ = false;
    runLength_ = 0;
    runCodecType_ = entry.codecType;
  }
  Keep(frame);
  entry.kept = keptBase_ + kept_.size() - 1;
  if (!runOpen_) {
    // Not from a key frame: it goes on from this decoder's own pictures.
    entry.where = Where::kHere;
  } else {
    ++runLength_;
    entry.where = Where::kHeld;
  }
  queued_.push_back(std::move(entry));
  if (runOpen_ && runThreaded_) {
    SendToThreads(queued_.back());
  } else if (runOpen_ && runLength_ > kFewPictures && FrameThreadDecoder::Threads(runCodecType_)) {
    StartThreads();
  }
  if (runThreaded_ && keptBytes_ > kKeptBytesLimit) {
    const bool pendingHere = std::any_of(queued_.begin(), queued_.end(), [](const Queued& q) {
      return q.where == Where::kHeld || q.where == Where::kHere;
    });
    if (!pendingHere) {
      CatchUpTo(keptBase_ + kept_.size());
      keptBase_ += kept_.size();
      kept_.clear();
      keptBytes_ = 0;
    }
  }
  return Status::Ok();
}

void VideoDecoder::Keep(const FrameRef& frame) {
  KeptSample sample;
  sample.usable = frame.header != nullptr && frame.picture != nullptr;
  if (sample.usable) {
    sample.header = *frame.header;
    sample.picture = *frame.picture;
  }
  if (frame.payload != nullptr && frame.payloadLength > 0) {
    sample.length = frame.payloadLength;
    sample.payload.resize(size_t{frame.payloadLength} + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(sample.payload.data(), frame.payload, frame.payloadLength);
  }
  keptBytes_ += sample.payload.size();
  kept_.push_back(std::move(sample));
}

void VideoDecoder::StartThreads() {
  TakeBackThreads();
  // Every sample of the run so far is held (none taken: a held one is taken only by a drain,
  // which ends the run); they go to the frame threads in their order.
  const bool busy = std::any_of(queued_.begin(), queued_.end(), [](const Queued& q) {
    return q.where == Where::kThreads && !q.done;
  });
  if (busy && threads_.codecType() != runCodecType_) DrainThreads(false);
  // Pictures of an earlier run still inside are followed by this run's key frame; otherwise
  // the decoder starts clean.
  if (!(busy && threads_.codecType() == runCodecType_) && !threads_.Open(runCodecType_).ok()) {
    return;  // the run stays on this decoder's own thread
  }
  runThreaded_ = true;
  for (Queued& entry : queued_) {
    if (entry.where == Where::kHeld) SendToThreads(entry);
  }
}

void VideoDecoder::SendToThreads(Queued& entry) {
  KeptSample& sample = kept_[entry.kept - keptBase_];
  if (!sample.usable || sample.length == 0) {
    entry.where = Where::kFailed;
    entry.status = sample.usable ? Status(StatusCode::kCorruptData, "empty payload")
                                 : Status::InvalidArgument(
                                       "sample without header or picture "
                                       "description");
    return;
  }
  if (sample.header.codecType != runCodecType_) {
    entry.where = Where::kFailed;
    entry.status = Status(StatusCode::kWaitingForKeyFrame, "codec type changed within a run");
    return;
  }
  entry.where = Where::kThreads;
  threads_.Send(sample.payload.data(), sample.length, PtsOf(sample.picture.timeStamp),
                entry.keyFrame, results_);
  MatchResults();
}

void VideoDecoder::MatchResults() {
  while (!results_.empty()) {
    FrameThreadDecoder::Result result = std::move(results_.front());
    results_.pop_front();
    // The pictures come out in the order they went in: a picture names its sample by its time
    // stamp, and those before it that gave nothing held none; a failure without a name is the
    // oldest one's.
    auto waiting = [](const Queued& q) { return q.where == Where::kThreads && !q.done; };
    auto oldest = std::find_if(queued_.begin(), queued_.end(), waiting);
    if (oldest == queued_.end()) continue;
    auto named = oldest;
    if (result.ptsKnown) {
      named = std::find_if(oldest, queued_.end(), [&](const Queued& q) {
        return waiting(q) && PtsOf(q.timeStamp) == result.pts;
      });
      if (named == queued_.end()) continue;
      for (auto it = oldest; it != named; ++it) {
        if (!waiting(*it)) continue;
        it->done = true;
        it->status = Status(StatusCode::kCorruptData, "payload held no picture");
      }
    }
    named->done = true;
    named->status = std::move(result.status);
    named->picture = std::move(result.picture);
  }
}

void VideoDecoder::DrainThreads(bool afterRun) {
  threads_.Drain(results_);
  MatchResults();
  for (Queued& entry : queued_) {
    if (entry.where != Where::kThreads || entry.done) continue;
    entry.done = true;
    entry.status = Status(StatusCode::kCorruptData, "payload held no picture");
  }
  // The frame threads hold no reference now: what goes on from the run goes on here. After a
  // run they close a while later (a paused viewer keeps no idle threads or picture pools), off
  // this thread; a run that comes before takes them as they are.
  if (afterRun) {
    FinishRunMeanwhile();
  } else {
    threads_.Close();
  }
}

void VideoDecoder::CatchUpTo(std::size_t end, const std::atomic<bool>* stop) {
  std::size_t next = std::max(decodedHere_, keptBase_);
  for (; next < end; ++next) {
    if (stop != nullptr && stop->load()) break;
    // Decoded for the references only: a failure waits for a key frame as it would have.
    DecodeHere(kept_[next - keptBase_].Ref(), decoded_);
    av_frame_unref(decoded_.get());
  }
  decodedHere_ = std::max(decodedHere_, next);
}

Status VideoDecoder::Take(bool drain, bool* taken, uint64_t* timeStamp) {
  *taken = false;
  // A drain ends the run: what is queued after it goes on from its last picture.
  if (drain) runOpen_ = false;
  if (queued_.empty()) return Status::Ok();
  Queued& entry = queued_.front();
  Status status;
  switch (entry.where) {
    case Where::kHeld:
      if (!drain) return Status::Ok();
      status = TakeHere(entry);
      break;
    case Where::kHere:
      status = TakeHere(entry);
      break;
    case Where::kThreads:
      if (!entry.done) {
        if (!drain) return Status::Ok();
        DrainThreads(true);
      }
      status = TakeFromThreads(entry);
      break;
    case Where::kFailed:
      threadsNeedKey_ = true;
      havePicture_ = false;
      status = std::move(entry.status);
      break;
  }
  *taken = true;
  *timeStamp = entry.timeStamp;
  queued_.pop_front();
  return status;
}

Status VideoDecoder::TakeHere(Queued& entry) {
  WaitForReplay(false);
  CatchUpTo(entry.kept);
  KeptSample& sample = kept_[entry.kept - keptBase_];
  Status status = DecodeHere(sample.Ref(), decoded_);
  decodedHere_ = entry.kept + 1;
  if (!status.ok()) return Fail(std::move(status));
  Show(decoded_, sample.picture.timeStamp, entry.keyFrame, sample.header.codecType);
  return Status::Ok();
}

Status VideoDecoder::TakeFromThreads(Queued& entry) {
  Status status = std::move(entry.status);
  // As on one thread: the pictures after a failed one wait for the next key frame.
  if (status.ok() && threadsNeedKey_ && !entry.keyFrame) {
    status = Status(StatusCode::kWaitingForKeyFrame, "differential picture without its key");
  }
  if (!status.ok() || !entry.picture) {
    threadsNeedKey_ = true;
    havePicture_ = false;
    return status.ok() ? Status(StatusCode::kCorruptData, "payload held no picture") : status;
  }
  threadsNeedKey_ = false;
  Show(entry.picture, entry.timeStamp, entry.keyFrame, entry.codecType);
  return Status::Ok();
}

void VideoDecoder::DropRuns(bool goOn) {
  WaitForReplay(!goOn);
  // Drained frame threads waiting for another run hold nothing of this one: they are left to
  // close on their own.
  const bool threadsHere = !ThreadsLinger() && threads_.open();
  if (kept_.empty() && queued_.empty() && !threadsHere) return;
  if (goOn) CatchUpTo(keptBase_ + kept_.size());
  queued_.clear();
  results_.clear();
  if (threadsHere) threads_.Close();
  kept_.clear();
  keptBase_ = 0;
  keptBytes_ = 0;
  decodedHere_ = 0;
  runOpen_ = false;
  runThreaded_ = false;
  runLength_ = 0;
  threadsNeedKey_ = false;
}

}  // namespace Zel::Media
