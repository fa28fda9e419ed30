// The service's retention: per camera the age and size limits of its channel, for the store the
// minimum of free disk space, run at an interval and at once when the store refuses a picture.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "outside/zel_dbi.h"
#include "tools/recording/service_config.h"

namespace Zel::Recording {

// What one pass deleted, for the log.
struct RetentionEvent {
  int64_t channel = 0;  // 0: the store's free space
  std::string text;     // "deleted 250 pictures (5 groups, 1.2 MB) older than 7d"
  uint64_t bytes = 0;
};

class RetentionKeeper {
 public:
  // `server` is borrowed. `storeFolder` is the folder of an SQLite store, whose disk's free
  // space is watched; empty for a store whose disk cannot be seen (PostgreSQL). `clock` gives
  // store time now (empty: the machine's clock).
  RetentionKeeper(uint64_t server, std::string storeFolder, std::function<uint64_t()> clock,
                  std::function<void(const RetentionEvent&)> events);

  // The limits to keep from now on.
  void SetConfig(const ServiceConfig& config);
  // Every camera's age and size limits, then the free space. Any thread.
  void RunPass();
  // Only the free space: the oldest pictures of the store go until min_free is free again.
  // Returns whether anything was deleted. Any thread (a recorder's, when a write was refused).
  bool FreeSpace();
  // Free bytes for the store: on its disk plus what the store holds free inside; nullopt when
  // the disk cannot be seen.
  std::optional<uint64_t> FreeBytes() const;

  uint64_t bytesDeleted() const;

 private:
  bool PruneAndSay(const ZelPruneRequest& request, int64_t channel, const std::string& why);

  const uint64_t server_;
  const std::string storeFolder_;
  const std::function<uint64_t()> clock_;
  const std::function<void(const RetentionEvent&)> events_;
  mutable std::mutex mutex_;  // one pass at a time; guards the fields below
  ServiceConfig config_;
  uint64_t bytesDeleted_ = 0;
  bool toldBlind_ = false;  // said once that free space cannot be watched
};

}  // namespace Zel::Recording
