// Recording cameras through the recording service: the one camera of --input or the cameras of
// --config, statuses on standard error, the summary of what each recorded.
#include "tools/zelstream/record_cameras.h"

#include <chrono>
#include <filesystem>
#include <iostream>

#include "media/tools/stream_ingest.h"
#include "tools/recording/camera_login.h"
#include "tools/recording/service_runner.h"
#include "tools/recording/service_status.h"
#include "tools/zelstream/codec_names.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/interrupt.h"
#include "tools/zelstream/store_connection.h"
#include "tools/zelstream/store_text.h"
#include "tools/zelstream/time_text.h"

namespace Zelstream {
namespace {

using Zel::Recording::RecorderStatus;

Zel::Recording::CameraConfig OneCamera(const CameraRecordOptions& options) {
  Zel::Recording::CameraConfig camera;
  camera.channel = options.channel;
  camera.name = "channel " + std::to_string(options.channel);
  camera.source = options.input;
  camera.login.file = options.loginFile;
  camera.login.environment = options.loginEnv;
  if (options.transport == "udp") camera.transport = Zel::Media::RtspTransport::kUdp;
  if (options.bFrames == "refuse") camera.bFrames = Zel::Media::BFramePolicy::kRefuse;
  return camera;
}

// The folder of an SQLite store, whose disk min_free watches; empty for PostgreSQL.
std::string StoreFolder(const std::string& store) {
  if (store.starts_with("postgresql:") || store.starts_with("postgres:")) return {};
  std::string path = store.starts_with("sqlite:") ? store.substr(7) : store;
  if (const size_t query = path.find('?'); query != std::string::npos) path.resize(query);
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? std::string() : absolute.parent_path().string();
}

Json CameraJson(const RecorderStatus& status) {
  Json json = Zel::Recording::StatusJson(status);
  json["first"] = status.pictures > 0 ? FormatIsoTime(status.firstTime) : "";
  json["last"] = status.pictures > 0 ? FormatIsoTime(status.lastTime) : "";
  return json;
}

void ReportOne(const RecorderStatus& status, Summary& summary) {
  summary.Field("channel", status.channel, "channel");
  summary.Field("source", status.source, "source");
  summary.Field("codec", CodecName(status.codecType), "codec");
  summary.Field("width", status.width, "size",
                std::to_string(status.width) + "x" + std::to_string(status.height));
  summary.JsonOnly("height", status.height);
  summary.Field("pictures", status.pictures, "pictures");
  summary.Field("keyFrames", status.keyFrames, "key frames");
  summary.Field("first", FormatIsoTime(status.firstTime), "first");
  summary.Field("last", FormatIsoTime(status.lastTime), "last");
  summary.Field("bytes", status.bytes, "bytes");
  summary.Field("runs", status.runs, "runs");
  summary.Field("reconnects", status.failures, "connections lost");
  summary.Field("lastError", status.lastError, "last error",
                status.lastError.empty() ? "none" : status.lastError);
  if (!status.note.empty()) summary.Field("note", status.note, "note");
}

}  // namespace

bool IsCameraInput(const std::string& input) { return input.find("://") != std::string::npos; }

void ValidateCameraRecord(const CameraRecordOptions& options) {
  if (!options.config.empty()) return;
  if (!Zel::Recording::IsCameraUrl(options.input)) {
    BadUsage("--input " + Zel::Recording::ShownUrl(options.input) +
             ": a camera is an rtsp://, http:// or https:// address");
  }
  if (Zel::Recording::UrlHasPassword(options.input)) {
    BadUsage(
        "--input: the address holds a password, which the command line shows to every "
        "user of the machine; give the login with --login-file or --login-env");
  }
  if (!options.loginFile.empty() && !options.loginEnv.empty()) {
    BadUsage("give --login-file or --login-env, not both");
  }
}

void RecordCameras(const CameraRecordOptions& options, const CommonOptions& common,
                   Summary& summary) {
  StoreConnection connection = StoreConnection::OpenOrCreate(common.store);
  Zel::Recording::ServiceRunOptions run;
  run.configPath = options.config;
  if (options.config.empty()) {
    Zel::Recording::ServiceConfig config;
    config.cameras.push_back(OneCamera(options));
    run.config = config;
  }
  run.json = common.json;
  run.storeFolder = StoreFolder(common.store);
  run.durationMs = options.durationMs;
  run.stop = [] { return Interrupted(); };
  if (options.clockSpeed != 1) {
    // A day in minutes, for soak runs: store time runs from now at the given speed.
    const uint64_t start = Zel::Media::MachineClockNow();
    const auto began = std::chrono::steady_clock::now();
    const double speed = options.clockSpeed;
    run.settings.clock = [start, began, speed] {
      const double elapsed =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count();
      return start + static_cast<uint64_t>(elapsed * speed);
    };
  }
  std::string error;
  const std::optional<std::vector<RecorderStatus>> statuses =
      Zel::Recording::RunService(connection.handle(), run, std::cerr, &error);
  if (!statuses) Fail(error);

  summary.Field("command", "record", "command");
  summary.Field("store", StoreDisplayText(common.store), "store");
  if (options.config.empty()) {
    if (statuses->empty() || statuses->front().pictures == 0) {
      const std::string why = statuses->empty() ? "" : statuses->front().lastError;
      Fail("nothing was recorded from " + Zel::Recording::ShownUrl(options.input) +
           (why.empty() ? std::string() : ": " + why));
    }
    ReportOne(statuses->front(), summary);
  } else {
    summary.Field("config", options.config, "config");
    Json cameras = Json::array();
    for (const RecorderStatus& status : *statuses) cameras.push_back(CameraJson(status));
    summary.Field("cameras", cameras, "cameras", std::to_string(statuses->size()));
    for (const RecorderStatus& status : *statuses) {
      summary.Line(Zel::Recording::StatusLine(status));
    }
  }
  if (Interrupted()) {
    summary.Field("interrupted", true, "interrupted",
                  std::string("yes (") + InterruptName() + "), the recording ends there");
  } else {
    summary.JsonOnly("interrupted", false);
  }
}

BackgroundRecording::BackgroundRecording(const std::string& config, const CommonOptions& common,
                                         std::string prefix)
    : connection_(StoreConnection::OpenOrCreate(common.store)) {
  std::string error;
  if (!Zel::Recording::ReadServiceConfig(config, &error)) Fail(error);
  Zel::Recording::ServiceRunOptions run;
  run.configPath = config;
  run.json = common.json;
  run.storeFolder = StoreFolder(common.store);
  run.prefix = std::move(prefix);
  run.stop = [this] { return stop_.load(); };
  thread_ = std::thread([this, run] {
    std::string failure;
    if (!Zel::Recording::RunService(connection_.handle(), run, std::cerr, &failure)) {
      std::cerr << run.prefix << failure << std::endl;
    }
  });
}

BackgroundRecording::~BackgroundRecording() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace Zelstream
