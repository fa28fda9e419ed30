// Runs the recording service in the foreground, as `zelstream record --config` does: reads the
// configuration, records until told to stop, reads the file again on SIGHUP (a file that does
// not read leaves the running configuration as it is), and writes events and periodic statuses
// on standard error, as lines or as JSON lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/recording/channel_recorder.h"
#include "tools/recording/service_config.h"

namespace Zel::Recording {

struct ServiceRunOptions {
  std::string configPath;               // empty: `config` is used and never read again
  std::optional<ServiceConfig> config;  // when there is no file
  bool json = false;                    // events and statuses as JSON lines
  int64_t durationMs = -1;              // how long to record; -1: until `stop` says so
  std::chrono::milliseconds statusInterval{10000};
  std::function<bool()> stop;                 // polled; true ends the run
  RecorderSettings settings;                  // retry timing and the arrival clock
  std::string prefix = "zelstream record: ";  // in front of every line
  // The folder of an SQLite store, whose disk's free space min_free watches; empty: not seen.
  std::string storeFolder;
};

// Returns the recorders' last statuses, or nullopt with *error when the configuration could
// not be read at the start.
std::optional<std::vector<RecorderStatus>> RunService(uint64_t server,
                                                      const ServiceRunOptions& options,
                                                      std::ostream& log, std::string* error);

}  // namespace Zel::Recording
