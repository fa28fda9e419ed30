// Starting, stopping and restarting the recorders of a configuration.
#include "tools/recording/recording_service.h"

#include <set>

namespace Zel::Recording {

// Keeps a map of running recorders, one per channel, in step with the configuration last applied.
// Apply sorts the channels into removed, changed and unchanged, stops those that go, then makes
// recorders for the wanted channels without one. Recorders report through a callback into a shared
// event list, which TakeEvents empties. The map and the list have a mutex each, and recorders are
// stopped with neither held.
RecordingService::RecordingService(uint64_t server, RecorderSettings settings)
    : server_(server), settings_(std::move(settings)) {}

namespace {

// Each recorder stops on its own; stopping them one by one would add up their waits.
template <typename Recorders>
void StopTogether(Recorders& recorders) {
  std::vector<std::thread> stoppers;
  stoppers.reserve(recorders.size());
  // The threads refer to the elements of `recorders`, so all are joined before the return.
  for (auto& recorder : recorders) stoppers.emplace_back([&recorder] { recorder->Stop(); });
  for (std::thread& stopper : stoppers) stopper.join();
}

}  // namespace

RecordingService::~RecordingService() {
  Stop();
  std::lock_guard<std::mutex> lock(recordersMutex_);
  // The recorders' callback uses eventsMutex_ and events_, which are declared later and so
  // destroyed before recorders_; the recorders have to go first.
  recorders_.clear();
}

void RecordingService::Stop() {
  // Plain pointers, valid only while no Apply removes a recorder.
  std::vector<ChannelRecorder*> running;
  {
    std::lock_guard<std::mutex> lock(recordersMutex_);
    for (auto& [channel, recorder] : recorders_) running.push_back(recorder.get());
  }
  StopTogether(running);
}

std::unique_ptr<ChannelRecorder> RecordingService::MakeRecorder(const CameraConfig& camera,
                                                                const ServiceConfig& config) {
  RecorderSettings settings = settings_;
  settings.stallLimit = config.stallLimit;
  auto recorder = std::make_unique<ChannelRecorder>(
      server_, camera, settings, [this](const RecorderEvent& event) {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        events_.push_back(event);
      });
  recorder->Start();
  return recorder;
}

ConfigChange RecordingService::Apply(const ServiceConfig& config) {
  ConfigChange change;
  std::map<int64_t, const CameraConfig*> wanted;
  // The pointers lead into `config` and serve this call only. Of two cameras on one channel the
  // later wins.
  for (const CameraConfig& camera : config.cameras) wanted[camera.channel] = &camera;
  const bool stallChanged = config.stallLimit != config_.stallLimit;

  // Recorders that go are taken out under the lock and stopped outside it, so that statuses
  // stay readable meanwhile.
  std::vector<std::unique_ptr<ChannelRecorder>> leaving;
  {
    std::lock_guard<std::mutex> lock(recordersMutex_);
    for (auto it = recorders_.begin(); it != recorders_.end();) {
      const auto found = wanted.find(it->first);
      if (found == wanted.end()) {
        change.removed.push_back(it->first);
      } else if (!(it->second->camera() == *found->second) || stallChanged) {
        change.changed.push_back(it->first);
      } else {
        change.unchanged.push_back(it->first);
        ++it;
        continue;
      }
      leaving.push_back(std::move(it->second));
      it = recorders_.erase(it);
    }
  }
  // A changed channel's old recorder is stopped and destroyed before its successor starts.
  StopTogether(leaving);
  leaving.clear();

  const std::set<int64_t> changed(change.changed.begin(), change.changed.end());
  std::lock_guard<std::mutex> lock(recordersMutex_);
  for (const auto& [channel, camera] : wanted) {
    if (recorders_.contains(channel)) continue;
    // A restarted channel is already listed as changed and is not reported as added too.
    if (!changed.contains(channel)) change.added.push_back(channel);
    recorders_[channel] = MakeRecorder(*camera, config);
  }
  // Set last, as stallChanged above compares with the configuration before.
  config_ = config;
  return change;
}

std::vector<RecorderStatus> RecordingService::Statuses() const {
  std::lock_guard<std::mutex> lock(recordersMutex_);
  std::vector<RecorderStatus> statuses;
  for (const auto& [channel, recorder] : recorders_) statuses.push_back(recorder->Status());
  return statuses;
}

std::vector<RecorderEvent> RecordingService::TakeEvents() {
  std::lock_guard<std::mutex> lock(eventsMutex_);
  return std::exchange(events_, {});
}

}  // namespace Zel::Recording
