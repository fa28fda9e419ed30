// The recording service's configuration, read from a TOML file: the cameras, each recorded
// into a channel of its own, with their sources, expectations and retention, and the store's
// minimum of free disk space.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/tools/stream_ingest.h"
#include "tools/recording/camera_login.h"

namespace Zel::Recording {

// Per channel: how old and how large its recording may grow; 0 means no limit.
struct RetentionLimits {
  int64_t maxAgeMs = 0;
  uint64_t maxBytes = 0;
  bool operator==(const RetentionLimits&) const = default;
};

struct CameraConfig {
  int64_t channel = 0;
  std::string name;    // for the status; "channel N" when the file names none
  std::string source;  // rtsp://, http:// ...: never with a password
  LoginSource login;
  Media::RtspTransport transport = Media::RtspTransport::kTcp;
  Media::BFramePolicy bFrames = Media::BFramePolicy::kReencode;
  uint8_t codecType = 0;  // the codec the camera must send (9, 8, 6, 3); 0: any
  RetentionLimits retention;
  bool operator==(const CameraConfig&) const = default;
};

struct ServiceConfig {
  std::vector<CameraConfig> cameras;  // in the file's order, channels distinct
  uint64_t minFreeBytes = 0;          // free space kept on the store's disk; 0: not watched
  std::chrono::milliseconds stallLimit{10000};         // no picture this long: reconnect
  std::chrono::milliseconds retentionInterval{60000};  // how often retention runs
};

// Reads `text` (named `path` in messages). A file that does not parse, or names an unknown key,
// a bad value or a channel twice, gives nullopt and *error says what and on which line:
// "cameras.toml:7: max_age: '7 days' is no age (like 7d, 36h, 90m)".
std::optional<ServiceConfig> ParseServiceConfig(const std::string& text, const std::string& path,
                                                std::string* error);
std::optional<ServiceConfig> ReadServiceConfig(const std::string& path, std::string* error);

}  // namespace Zel::Recording
