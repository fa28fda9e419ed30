// The host's own use of the recording store library: opening a store, the channel summaries,
// and the few lookups the commands make before they hand work to the component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outside/zel_dbi.h"
#include "tools/zelstream/time_text.h"

namespace Zelstream {

// A pause between two pictures of a channel longer than this is a gap in its recording.
inline constexpr uint32_t kGapThresholdMs = 2000;

// The text of the library's last failure on this thread.
std::string LastStoreError();

// One recorded sample as the lookups find it.
struct SampleAt {
  int64_t sampleId = 0;
  StoreTime time = 0;
};

// An open server handle on a store; given back when the object goes.
class StoreConnection {
 public:
  // An existing store, for reading only: a missing one is a failure, and nothing is created
  // or written (a copy on media that cannot be written is read as it is).
  static StoreConnection OpenExisting(const std::string& store);
  // A store for recording, made when missing (only a recorder does that).
  static StoreConnection OpenOrCreate(const std::string& store);
  // Whether `store` names an existing store file (texts of other backends count as existing).
  static bool Exists(const std::string& store);

  StoreConnection(StoreConnection&& other) noexcept;
  StoreConnection& operator=(StoreConnection&&) = delete;
  StoreConnection(const StoreConnection&) = delete;
  ~StoreConnection();

  uint64_t handle() const { return server_; }
  const std::string& name() const { return name_; }

  std::vector<ZelChannelSummary> Channels() const;
  std::optional<ZelChannelSummary> Channel(int64_t channelId) const;
  // The channel's summary; a channel without recording is a failure that names the channels
  // the store has.
  ZelChannelSummary RequireChannel(int64_t channelId) const;

  // The last sample of the channel at or before `time`.
  std::optional<SampleAt> LastSampleAtOrBefore(int64_t channelId, StoreTime time) const;
  // The first sample of the channel at or after `from` and before `to`.
  std::optional<SampleAt> FirstSampleInRange(int64_t channelId, StoreTime from, StoreTime to) const;

 private:
  StoreConnection(uint64_t server, std::string name) : server_(server), name_(std::move(name)) {}
  std::optional<SampleAt> FetchOne(int64_t channelId, const std::string& condition,
                                   int32_t kind) const;

  uint64_t server_ = 0;
  std::string name_;
};

// The library's connection text for `store`: "sqlite:ABSOLUTE-PATH?create" to record,
// "sqlite:ABSOLUTE-PATH?readonly" to read; a PostgreSQL text unchanged.
std::string ConnectionText(const std::string& store, bool create);

}  // namespace Zelstream
