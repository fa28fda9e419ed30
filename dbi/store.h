// One open store in this process: its backend, the fetch workers, the live hub and the monitor
// thread that watches the store for samples of other processes and for the loss of the store.
// Every ZelServer_Open of the same store shares one Store, so that a recorder and the live
// streams of the process meet in one hub.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "dbi/clock.h"
#include "dbi/data_block.h"
#include "dbi/fetch_engine.h"
#include "dbi/live_hub.h"
#include "dbi/mutex.h"
#include "dbi/status.h"
#include "dbi/store_backend.h"
#include "platform/win_types.h"

namespace Zel::DBI {

// The monitor's period: polling for new samples and for the store's availability.
inline constexpr int kMonitorPeriodMs = 20;

// The clock of the stores opened from now on in this process (the steady clock unless a test
// gave its own; null: the steady clock again). A store keeps the clock it was opened with.
void SetClockOfNewStores(std::shared_ptr<Clock> clock);

class Store {
 public:
  // The store that `connectionText` names, shared with earlier opens of it in this process.
  static Status Open(std::string_view connectionText, std::shared_ptr<Store>* store);

  Store(std::unique_ptr<StoreBackend> backend, std::unique_ptr<ReadSession> monitorSession,
        std::unique_ptr<ReadSession> directSession, std::shared_ptr<Clock> clock);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  StoreBackend& backend() { return *backend_; }
  // The clock the store's time-outs keep to.
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const SqlDialect& dialect() const { return backend_->Dialect(); }
  FetchEngine& engine() { return *engine_; }
  LiveHub& hub() { return hub_; }

  // Runs a select on the calling thread (one shared connection, serialized).
  Status ReadNow(const CompiledQuery& query, const RowVisitor& visit);
  // Runs `reads` on that connection within one shared read (one state of the store).
  Status ReadNowTogether(const std::function<Status(ReadSession& session)>& reads);
  // The stored SampleData of one sample, read on the calling thread.
  Status ReadSampleData(int64_t sampleId, PooledBytes* bytes, uint32_t* length);

  // Whether the store can be reached, as the monitor last saw it.
  bool connected() const;
  // `event` (owned by the caller until it unwatches it) is set at the next change of the
  // connection state.
  void WatchConnection(HANDLE event);
  void UnwatchConnection(HANDLE event);

  // A recorder of this process committed `picture`: live streams and waiting fetches learn of it.
  void AfterLocalAppend(const LivePicture& picture);

 private:
  void Monitor();
  void Poll();

  std::unique_ptr<StoreBackend> backend_;
  const std::shared_ptr<Clock> clock_;  // outlives the engine
  std::unique_ptr<FetchEngine> engine_;
  LiveHub hub_;
  Mutex directMutex_;
  std::unique_ptr<ReadSession> direct_ ZEL_PT_GUARDED_BY(directMutex_);
  std::unique_ptr<ReadSession> monitorSession_;  // the monitor thread's
  int64_t newestSeen_ = 0;                       // monitor thread only
  int64_t liveMark_ = 0;                         // monitor thread only

  mutable Mutex stateMutex_;
  CondVar stopRequested_;
  bool stopping_ ZEL_GUARDED_BY(stateMutex_) = false;
  bool connected_ ZEL_GUARDED_BY(stateMutex_) = true;
  std::vector<HANDLE> watchers_ ZEL_GUARDED_BY(stateMutex_);
  std::thread monitor_;
};

}  // namespace Zel::DBI
