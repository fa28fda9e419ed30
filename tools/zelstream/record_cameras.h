// zelstream record from cameras: one camera address (--input rtsp://... or http://...) or the
// recording service over a configuration file (--config cameras.toml).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tools/zelstream/command.h"
#include "tools/zelstream/store_connection.h"

namespace Zelstream {

struct CameraRecordOptions {
  std::string config;       // --config FILE; empty: one camera
  int64_t channel = 0;      // the one camera's channel
  std::string input;        // its address (never with a password)
  std::string loginFile;    // its login: a file holding user:password
  std::string loginEnv;     // or an environment variable holding it
  std::string transport;    // tcp (default) or udp
  std::string bFrames;      // reencode (default) or refuse
  int64_t durationMs = -1;  // -1: until Ctrl-C
  double clockSpeed = 1;    // the arrival clock runs this many times faster than the machine's
};

// Whether an --input value is a camera address rather than a file.
bool IsCameraInput(const std::string& input);
// Checks what the command line alone can tell (a password in the address, ...): BadUsage.
void ValidateCameraRecord(const CameraRecordOptions& options);
// Records until Ctrl-C (or the duration) and fills the summary; CommandError on failure.
void RecordCameras(const CameraRecordOptions& options, const CommonOptions& common,
                   Summary& summary);

// The cameras of a configuration file recorded on a thread of its own while another command
// runs (serve --config): the file is read at once (one that does not read is a CommandError),
// recording starts with the object and ends with it; events and statuses go to standard error
// behind `prefix`, SIGHUP reads the file again.
class BackgroundRecording {
 public:
  BackgroundRecording(const std::string& config, const CommonOptions& common, std::string prefix);
  ~BackgroundRecording();
  BackgroundRecording(const BackgroundRecording&) = delete;
  BackgroundRecording& operator=(const BackgroundRecording&) = delete;

 private:
  StoreConnection connection_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace Zelstream
