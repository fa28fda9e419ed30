// The shared state of one live stream: whether pictures flow, its queue and data event, its
// parameters, and the pictures handed to the client and not yet given back. The hub offers new
// samples to it; the stream handle's calls take and give back pictures.
#pragma once

#include <cstdint>
#include <vector>

#include "dbi/event.h"
#include "dbi/live_queue.h"
#include "dbi/mutex.h"
#include "dbi/status.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {

class LiveStreamCore {
 public:
  LiveStreamCore(int64_t channelId, const StreamParameters& parameters);
  ~LiveStreamCore();
  LiveStreamCore(const LiveStreamCore&) = delete;
  LiveStreamCore& operator=(const LiveStreamCore&) = delete;

  int64_t channelId() const { return channelId_; }
  HANDLE dataEvent() const { return dataEvent_.get(); }

  void Start();
  void Stop();
  // A peek was asked for: the stream receives without being started.
  void MarkPeeking();
  // Started, or peeking: the recorder side sees such a stream's parameters. A stream that is
  // only open receives nothing yet, so it is not counted among the viewers.
  bool receiving() const;
  // Hub: a new sample of the channel, queued only while the stream is started.
  void Offer(const LivePicture& picture);
  // Queued whether started or not (the newest key frame of a peek).
  void QueueNow(LivePicture picture);
  // Drops every queued picture.
  void Discard();

  StreamParameters parameters() const;
  // frameInterval 0 keeps the present interval.
  void Modify(const StreamParameters& parameters);

  // Takes the oldest picture into `record` as a private copy; *got false when none is queued.
  Status Take(LiveDataRecord* record, bool* got);
  // Gives back the picture `record` holds (a record without a picture is accepted as is).
  Status Give(LiveDataRecord* record);
  uint64_t dropped() const;

 private:
  void SignalLocked() ZEL_REQUIRES(mutex_);

  const int64_t channelId_;
  OwnedEvent dataEvent_;
  mutable Mutex mutex_;
  bool started_ ZEL_GUARDED_BY(mutex_) = false;
  bool peeking_ ZEL_GUARDED_BY(mutex_) = false;
  LiveQueue queue_ ZEL_GUARDED_BY(mutex_);
  StreamParameters parameters_ ZEL_GUARDED_BY(mutex_);
  std::vector<uint8_t*> handedOut_ ZEL_GUARDED_BY(mutex_);
};

}  // namespace Zel::DBI
