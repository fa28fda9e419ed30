// The service's foreground loop: configuration, reloads, events and statuses.
#include "tools/recording/service_runner.h"

#include <map>
#include <mutex>
#include <thread>

#include "tools/recording/recording_service.h"
#include "tools/recording/reload_signal.h"
#include "tools/recording/retention_keeper.h"
#include "tools/recording/service_status.h"

namespace Zel::Recording {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Channels(const std::vector<int64_t>& channels) {
  std::string text;
  for (const int64_t channel : channels)
    text += (text.empty() ? "" : ", ") + std::to_string(channel);
  return text.empty() ? "none" : text;
}

// The recorders' settings with the store's refusals sent to retention first.
RecorderSettings WithRetention(RecorderSettings settings, RetentionKeeper& keeper) {
  settings.storeRefused = [&keeper](int64_t) { keeper.FreeSpace(); };
  return settings;
}

class Runner {
 public:
  Runner(uint64_t server, const ServiceRunOptions& options, std::ostream& log)
      : options_(options),
        log_(log),
        keeper_(server, options.storeFolder, options.settings.clock,
                [this](const RetentionEvent& event) {
                  std::lock_guard<std::mutex> lock(retentionMutex_);
                  retentionEvents_.push_back(event);
                }),
        service_(server, WithRetention(options.settings, keeper_)) {}

  void Apply(const ServiceConfig& config, bool reload) {
    keeper_.SetConfig(config);
    const ConfigChange change = service_.Apply(config);
    names_.clear();
    for (const CameraConfig& camera : config.cameras) names_[camera.channel] = camera.name;
    if (options_.json) {
      Json json = Json::object();
      json["event"] = reload ? "reloaded" : "started";
      json["added"] = change.added;
      json["removed"] = change.removed;
      json["changed"] = change.changed;
      json["unchanged"] = change.unchanged;
      log_ << json.dump() << std::endl;
    } else {
      log_ << options_.prefix << (reload ? "configuration read again: " : "recording ")
           << config.cameras.size() << (config.cameras.size() == 1 ? " camera" : " cameras")
           << " (added " << Channels(change.added) << "; removed " << Channels(change.removed)
           << "; changed " << Channels(change.changed) << "; unchanged "
           << Channels(change.unchanged) << ")" << std::endl;
    }
  }

  void Say(const std::string& event, const std::string& text) {
    if (options_.json) {
      Json json = Json::object();
      json["event"] = event;
      json["text"] = text;
      log_ << json.dump() << std::endl;
    } else {
      log_ << options_.prefix << text << std::endl;
    }
  }

  void Events() {
    std::vector<RetentionEvent> retention;
    {
      std::lock_guard<std::mutex> lock(retentionMutex_);
      retention.swap(retentionEvents_);
    }
    for (const RetentionEvent& event : retention) {
      if (options_.json) {
        Json json = Json::object();
        json["event"] = "retention";
        json["channel"] = event.channel;
        json["bytes"] = event.bytes;
        json["text"] = event.text;
        log_ << json.dump() << std::endl;
      } else {
        log_ << options_.prefix << "retention: "
             << (event.channel != 0 ? "channel " + std::to_string(event.channel) + ": "
                                    : std::string("the store: "))
             << event.text << std::endl;
      }
    }
    for (const RecorderEvent& event : service_.TakeEvents()) {
      if (options_.json) {
        log_ << EventJson(event).dump() << std::endl;
      } else {
        const auto name = names_.find(event.channel);
        log_ << options_.prefix << EventLine(event, name != names_.end() ? name->second : "removed")
             << std::endl;
      }
    }
  }

  void Statuses() {
    const std::vector<RecorderStatus> statuses = service_.Statuses();
    if (options_.json) {
      Json json = Json::object();
      json["event"] = "status";
      json["cameras"] = Json::array();
      for (const RecorderStatus& status : statuses) json["cameras"].push_back(StatusJson(status));
      log_ << json.dump() << std::endl;
    } else {
      for (const RecorderStatus& status : statuses) {
        log_ << options_.prefix << StatusLine(status) << std::endl;
      }
    }
  }

  RecordingService& service() { return service_; }
  RetentionKeeper& keeper() { return keeper_; }

 private:
  const ServiceRunOptions& options_;
  std::ostream& log_;
  std::mutex retentionMutex_;
  std::vector<RetentionEvent> retentionEvents_;  // guarded by retentionMutex_
  RetentionKeeper keeper_;
  RecordingService service_;
  std::map<int64_t, std::string> names_;
};

}  // namespace

std::optional<std::vector<RecorderStatus>> RunService(uint64_t server,
                                                      const ServiceRunOptions& options,
                                                      std::ostream& log, std::string* error) {
  std::optional<ServiceConfig> config = options.config;
  if (!options.configPath.empty()) {
    config = ReadServiceConfig(options.configPath, error);
    if (!config) return std::nullopt;
    InstallReloadHandler();
    TakeReloadRequest();
  }
  if (!config) {
    *error = "no configuration";
    return std::nullopt;
  }
  Runner runner(server, options, log);
  runner.Apply(*config, false);
  const SteadyClock::time_point began = SteadyClock::now();
  SteadyClock::time_point nextStatus = began + options.statusInterval;
  SteadyClock::time_point nextRetention = began;
  while (!(options.stop && options.stop())) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (options.durationMs >= 0 && now - began >= std::chrono::milliseconds(options.durationMs)) {
      break;
    }
    if (!options.configPath.empty() && TakeReloadRequest()) {
      std::string reloadError;
      if (std::optional<ServiceConfig> reloaded =
              ReadServiceConfig(options.configPath, &reloadError)) {
        runner.Apply(*reloaded, true);
      } else {
        runner.Say("reload failed", reloadError + "; the running configuration is kept");
      }
    }
    if (now >= nextRetention) {
      runner.keeper().RunPass();
      nextRetention = now + runner.service().config().retentionInterval;
    }
    runner.Events();
    if (now >= nextStatus) {
      runner.Statuses();
      nextStatus = now + options.statusInterval;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  runner.service().Stop();
  std::vector<RecorderStatus> statuses = runner.service().Statuses();
  runner.Events();
  return statuses;
}

}  // namespace Zel::Recording
