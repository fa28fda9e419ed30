// The live hub of one store: hands each new sample of a channel to the channel's open live
// streams, once, whether it was written by a recorder of this process (at once) or found by the
// store monitor (written by another process).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "dbi/live_queue.h"
#include "dbi/live_stream_core.h"
#include "dbi/mutex.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {

class LiveHub {
 public:
  void Attach(const std::shared_ptr<LiveStreamCore>& stream);
  void Detach(const LiveStreamCore* stream);
  bool AnyAttached() const;

  // A recorder of this process is about to commit `sampleId`: the monitor will not deliver it.
  void Reserve(int64_t sampleId);
  // The commit failed.
  void Unreserve(int64_t sampleId);
  // A recorder of this process committed `picture`.
  void PublishLocal(const LivePicture& picture);
  // The monitor found `pictures` (ascending); every id up to `watermark` has now been seen.
  void PublishPolled(const std::vector<LivePicture>& pictures, int64_t watermark);

  // The parameters of the streams of a channel that receive pictures (started or peeking).
  std::vector<StreamParameters> ParametersOf(int64_t channelId) const;

 private:
  void DeliverLocked(const LivePicture& picture) ZEL_REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::vector<std::shared_ptr<LiveStreamCore>> streams_ ZEL_GUARDED_BY(mutex_);
  std::set<int64_t> reserved_ ZEL_GUARDED_BY(mutex_);
};

}  // namespace Zel::DBI
