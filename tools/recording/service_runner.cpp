// The service's foreground loop: configuration, reloads, events and statuses.
#include "tools/recording/service_runner.h"

#include <map>
#include <thread>

#include "tools/recording/recording_service.h"
#include "tools/recording/reload_signal.h"
#include "tools/recording/service_status.h"

namespace Zel::Recording {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Channels(const std::vector<int64_t>& channels) {
  std::string text;
  for (const int64_t channel : channels) text += (text.empty() ? "" : ", ") + std::to_string(channel);
  return text.empty() ? "none" : text;
}

class Runner {
 public:
  Runner(uint64_t server, const ServiceRunOptions& options, std::ostream& log)
      : options_(options), log_(log), service_(server, options.settings) {}

  void Apply(const ServiceConfig& config, bool reload) {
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
    for (const RecorderEvent& event : service_.TakeEvents()) {
      if (options_.json) {
        log_ << EventJson(event).dump() << std::endl;
      } else {
        const auto name = names_.find(event.channel);
        log_ << options_.prefix
             << EventLine(event, name != names_.end() ? name->second : "removed") << std::endl;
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

 private:
  const ServiceRunOptions& options_;
  std::ostream& log_;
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
  while (!(options.stop && options.stop())) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (options.durationMs >= 0 && now - began >= std::chrono::milliseconds(options.durationMs)) {
      break;
    }
    if (!options.configPath.empty() && TakeReloadRequest()) {
      std::string reloadError;
      if (std::optional<ServiceConfig> reloaded = ReadServiceConfig(options.configPath, &reloadError)) {
        runner.Apply(*reloaded, true);
      } else {
        runner.Say("reload failed", reloadError + "; the running configuration is kept");
      }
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
