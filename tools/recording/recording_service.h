// The recording service: one ChannelRecorder per configured camera in one process, changed in
// place when the configuration changes (added cameras start, removed ones stop, changed ones
// restart, unchanged ones keep recording without a break).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/recording/channel_recorder.h"
#include "tools/recording/service_config.h"

namespace Zel::Recording {

// Which channels a configuration change touched.
struct ConfigChange {
  std::vector<int64_t> added, removed, changed, unchanged;
};

class RecordingService {
 public:
  // `server` is borrowed and outlives the service. `settings.stallLimit` is taken from each
  // applied configuration.
  RecordingService(uint64_t server, RecorderSettings settings);
  // Stops every recorder.
  ~RecordingService();
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  // Makes the running recorders those of `config`. Called from one thread at a time.
  ConfigChange Apply(const ServiceConfig& config);
  const ServiceConfig& config() const { return config_; }

  // Stops every recorder (at once, not one after the other) and keeps them for their statuses;
  // an Apply afterwards starts those it keeps no more.
  void Stop();

  // The recorders' statuses in channel order.
  std::vector<RecorderStatus> Statuses() const;
  // What happened since the last call, oldest first.
  std::vector<RecorderEvent> TakeEvents();

 private:
  std::unique_ptr<ChannelRecorder> MakeRecorder(const CameraConfig& camera,
                                                const ServiceConfig& config);

  const uint64_t server_;
  const RecorderSettings settings_;
  ServiceConfig config_;
  std::map<int64_t, std::unique_ptr<ChannelRecorder>> recorders_;  // by channel; Apply's thread

  std::mutex eventsMutex_;
  std::vector<RecorderEvent> events_;  // guarded by eventsMutex_
  mutable std::mutex recordersMutex_;  // held while recorders_ changes and while it is read
};

}  // namespace Zel::Recording
