// What a decoder does on a thread of its own after a run drained from its frame threads: its
// own context decodes the run meanwhile, and the frame threads stay open a while for the next
// run (the next group of backward play, a viewer's next jump) before they close.
#include <algorithm>
#include <chrono>

#include "media/video_decoder.h"

namespace Zel::Media {
namespace {

// How long drained frame threads wait for another run. Opening them again costs a few
// milliseconds (the threads and their first pictures' buffers); closing them two.
constexpr std::chrono::milliseconds kThreadsLinger{1000};

}  // namespace

void VideoDecoder::FinishRunMeanwhile() {
  // A run drained from the frame threads took them back when it started them; an after-run
  // thread of an earlier run cannot be left, but if it were, it ends first.
  TakeBackThreads();
  const std::size_t end = keptBase_ + kept_.size();
  // Pictures queued to be decoded here need the context as it is now.
  const bool pendingHere = std::any_of(queued_.begin(), queued_.end(), [](const Queued& q) {
    return q.where == Where::kHeld || q.where == Where::kHere;
  });
  const bool replay = !pendingHere && decodedHere_ < end;
  {
    const std::lock_guard<std::mutex> hold(afterRunLock_);
    replaying_ = replay;
    endLinger_ = false;
    afterRunDone_ = false;
  }
  stopReplay_.store(false);
  try {
    afterRun_ = std::thread([this, replay, end] { AfterRun(replay ? end : 0); });
  } catch (...) {
    // No thread: the frame threads close now, the context decodes the run when next needed.
    replaying_ = false;
    threads_.Close();
  }
}

void VideoDecoder::AfterRun(std::size_t replayEnd) {
  if (replayEnd != 0) CatchUpTo(replayEnd, &stopReplay_);
  std::unique_lock<std::mutex> hold(afterRunLock_);
  replaying_ = false;
  afterRunChanged_.notify_all();
  // Taken back for a run, or for the decoder's end, the threads stay as they are.
  if (!afterRunChanged_.wait_for(hold, kThreadsLinger, [this] { return endLinger_; })) {
    threads_.Close();
  }
  afterRunDone_ = true;
}

void VideoDecoder::WaitForReplay(bool stop) {
  if (!afterRun_.joinable()) return;
  if (stop) stopReplay_.store(true);
  bool done = false;
  {
    std::unique_lock<std::mutex> hold(afterRunLock_);
    afterRunChanged_.wait(hold, [this] { return !replaying_; });
    done = afterRunDone_;
  }
  // A thread that has closed the frame threads is over.
  if (done) afterRun_.join();
  // What the context has decoded is needed no more: queued pictures decoded here come later.
  while (!kept_.empty() && keptBase_ < decodedHere_) {
    keptBytes_ -= kept_.front().payload.size();
    kept_.pop_front();
    ++keptBase_;
  }
}

void VideoDecoder::TakeBackThreads() {
  WaitForReplay(true);
  if (!afterRun_.joinable()) return;
  {
    const std::lock_guard<std::mutex> hold(afterRunLock_);
    endLinger_ = true;
  }
  afterRunChanged_.notify_all();
  afterRun_.join();
}

}  // namespace Zel::Media
