// The live stream handle's object: opened once on a channel, it attaches its state to the
// store's live hub until it is closed.
#pragma once

#include <memory>

#include "dbi/handle_table.h"
#include "dbi/live_stream_core.h"
#include "dbi/mutex.h"
#include "dbi/store.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {

class LiveStream final : public HandleObject {
 public:
  static constexpr HandleKind kKind = HandleKind::kLiveStream;

  explicit LiveStream(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  ~LiveStream() override;
  HandleKind kind() const override { return kKind; }

  Status Open(const LiveOpenRequest& request, const StreamParameters* parameters,
              HANDLE* dataEvent);
  Status Start();
  Status Stop();
  Status Close(bool discard);
  // Queues the channel's newest stored key frame (nothing when there is none).
  Status Peek();
  Status GetData(bool* got, LiveDataRecord* record);
  Status DoneData(LiveDataRecord* record);
  Status Modify(const StreamParameters& parameters);

 private:
  // The stream's state once opened; fails before Open.
  Status Core(std::shared_ptr<LiveStreamCore>* core, bool mustBeAttached);

  std::shared_ptr<Store> store_;
  Mutex mutex_;
  std::shared_ptr<LiveStreamCore> core_ ZEL_GUARDED_BY(mutex_);
  bool attached_ ZEL_GUARDED_BY(mutex_) = false;
};

}  // namespace Zel::DBI
