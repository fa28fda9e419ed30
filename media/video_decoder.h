// The decoding half of a decoder handle: one libavcodec decoder, chosen by the sample's codec
// type, run in low-delay mode, one picture in and one picture out; and the catch-up runs that
// it hands to frame threads, handed back late.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "media/av_owners.h"
#include "media/frame_thread_decoder.h"
#include "media/status.h"
#include "outside/zel_media.h"

namespace Zel::Media {

// Not thread-safe: its owner serialises the calls. After a failure the decoder holds no picture
// and refuses differential pictures until the next key frame, so nothing is drawn from damaged
// references.
class VideoDecoder {
 public:
  VideoDecoder();
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Decodes one sample. An all-zero FrameRef resets the decoder (codec closed, counters zero).
  // Pictures queued and not taken are dropped; after a run on frame threads the decoder first
  // decodes that run once more itself, when the sample goes on from it.
  Status Decompress(const FrameRef& frame);
  void Reset();

  // A catch-up run (media/catch_up_run.cpp): Queue takes one sample, Take gives back the oldest
  // queued one once it is done (with `drain`, whatever that takes), as the last decoded
  // picture; `*taken` says whether one came back, the status is its decoding's. Every queued
  // sample comes back once, in order. A run from a key frame of more than a few pictures goes
  // to frame threads; everything else decodes here, on the caller's thread.
  Status Queue(const FrameRef& frame);
  Status Take(bool drain, bool* taken, uint64_t* timeStamp);

  // The last picture that decoded cleanly, or null after a reset or a failure.
  const AVFrame* picture() const { return havePicture_ ? picture_.get() : nullptr; }
  bool lastWasKeyFrame() const { return info_.keyFrame != 0; }
  const RenderInfo& info() const { return info_; }

 private:
  // A sample of the present run, kept so that this decoder can go on from it.
  struct KeptSample {
    std::vector<uint8_t> payload;  // with the zero padding libavcodec reads past it
    uint32_t length = 0;
    SampleHeader header{};
    PictureInfo picture{};
    bool usable = false;  // false: the sample had no header or picture description
    FrameRef Ref() {
      if (!usable) return FrameRef{length, 0, payload.data(), nullptr, nullptr};
      return FrameRef{length, 0, payload.data(), &header, &picture};
    }
  };
  // A queued sample waiting to be taken.
  enum class Where { kHeld, kHere, kThreads, kFailed };
  struct Queued {
    Where where = Where::kHere;
    std::size_t kept = 0;  // its KeptSample (an index counted from the run's first sample)
    uint64_t timeStamp = 0;
    bool keyFrame = false;
    uint8_t codecType = 0;
    bool done = false;  // kThreads: the frame threads gave it back
    Status status;
    FramePtr picture;
  };

  Status Open(uint8_t codecType);
  // Decodes on this decoder's own context into `out`; updates the wait for a key frame only.
  Status DecodeHere(const FrameRef& frame, FramePtr& out);
  Status Fail(Status status);
  // The decoded picture becomes the last decoded one.
  void Show(FramePtr& decoded, uint64_t timeStamp, bool keyFrame, uint8_t codecType);

  // Catch-up run pieces.
  void Keep(const FrameRef& frame);
  void StartThreads();
  void SendToThreads(Queued& entry);
  void MatchResults();
  // Every picture out of the frame threads; with `afterRun` (the run is over), the context
  // here decodes the run meanwhile and the threads wait a while for another run
  // (FinishRunMeanwhile), otherwise they close.
  void DrainThreads(bool afterRun);
  // This decoder decodes the kept samples it has not decoded, before `end` (no picture shown),
  // until `stop` is set.
  void CatchUpTo(std::size_t end, const std::atomic<bool>* stop = nullptr);
  // After a run drained from the frame threads (media/after_run.cpp), on a thread of its own:
  // the decoder's own context decodes the run, so that going on from the run's last picture
  // finds it ready; then the frame threads wait a while for another run before they close.
  // Every call that uses the context, the kept samples or the queue of held pictures waits
  // for the decoding first (WaitForReplay; `stop`: it is needed no more); only a run that
  // needs the frame threads takes them back (TakeBackThreads), so no caller waits for them
  // to close.
  void FinishRunMeanwhile();
  void AfterRun(std::size_t replayEnd);
  void WaitForReplay(bool stop);
  void TakeBackThreads();
  // Whether the frame threads belong to the after-run thread (the caller leaves them alone).
  bool ThreadsLinger() const { return afterRun_.joinable(); }
  Status TakeHere(Queued& entry);
  Status TakeFromThreads(Queued& entry);
  void DropRuns(bool goOn);

  CodecContextPtr context_;
  uint8_t codecType_ = 0;
  bool needKeyFrame_ = true;
  PacketPtr packet_;
  FramePtr received_;
  FramePtr decoded_;
  FramePtr picture_;
  bool havePicture_ = false;
  std::vector<uint8_t> padded_;  // the payload with the zero padding libavcodec reads past it
  RenderInfo info_{};

  // The run: samples since its key frame (`keptBase_` counts those dropped from the front),
  // how far this decoder's own context has decoded them, what is queued, the frame threads.
  std::deque<KeptSample> kept_;
  std::size_t keptBase_ = 0;
  std::size_t keptBytes_ = 0;
  std::size_t decodedHere_ = 0;
  std::deque<Queued> queued_;
  std::deque<FrameThreadDecoder::Result> results_;
  FrameThreadDecoder threads_;
  bool runOpen_ = false;      // a key frame was queued and no drain came since
  bool runThreaded_ = false;  // the run's samples go to the frame threads
  std::size_t runLength_ = 0;
  uint8_t runCodecType_ = 0;
  bool threadsNeedKey_ = false;  // a run picture failed: its followers wait for a key frame
  bool contextDecoded_ = false;  // the context has decoded a picture since it was opened
  std::thread afterRun_;         // FinishRunMeanwhile's thread, until joined
  std::atomic<bool> stopReplay_{false};
  std::mutex afterRunLock_;
  std::condition_variable afterRunChanged_;
  bool replaying_ = false;     // the after-run thread still decodes (afterRunLock_)
  bool endLinger_ = false;     // the frame threads are taken back (afterRunLock_)
  bool afterRunDone_ = false;  // the after-run thread has closed the frame threads (afterRunLock_)
};

}  // namespace Zel::Media
