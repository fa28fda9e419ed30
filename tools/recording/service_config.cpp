// Reading the service's TOML file with toml++: every key checked, every message with its line.
#include "tools/recording/service_config.h"

#include <fstream>
#include <set>
#include <sstream>

#include "tools/recording/limit_text.h"
#include <toml++/toml.h>

namespace Zel::Recording {
namespace {

// A failure at a node of the file.
struct ConfigError {
  std::string text;
};

class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  [[noreturn]] void Fail(const toml::node* node, const std::string& text) const {
    const uint32_t line = node != nullptr ? node->source().begin.line : 0;
    throw ConfigError{path_ + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
                      text};
  }

  void OnlyKeys(const toml::table& table, const std::set<std::string>& known,
                const std::string& where) const {
    for (const auto& [key, node] : table) {
      if (!known.contains(std::string(key.str()))) {
        Fail(&node, "unknown key '" + std::string(key.str()) + "'" + where);
      }
    }
  }

  std::string Text(const toml::table& table, const char* key, bool required) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) {
      if (required) Fail(&table, std::string("a camera needs '") + key + "'");
      return {};
    }
    const std::optional<std::string> value = node->value<std::string>();
    if (!value) Fail(node, std::string(key) + ": a text in quotes is expected");
    return *value;
  }

  int64_t Age(const toml::table& table, const char* key) const {
    const std::string text = Text(table, key, false);
    if (text.empty()) return 0;
    const std::optional<int64_t> age = ParseAge(text);
    if (!age)
      Fail(table.get(key),
           std::string(key) + ": '" + text + "' is no age (like 7d, 36h, 90m, 10s)");
    return *age;
  }

  uint64_t Size(const toml::table& table, const char* key) const {
    const std::string text = Text(table, key, false);
    if (text.empty()) return 0;
    const std::optional<uint64_t> size = ParseSize(text);
    if (!size)
      Fail(table.get(key),
           std::string(key) + ": '" + text + "' is no size (like 50GB, 1.5GiB, 700MB)");
    return *size;
  }

  CameraConfig Camera(const toml::table& table) const {
    OnlyKeys(table,
             {"channel", "name", "source", "transport", "login_file", "login_env", "codec",
              "b_frames", "max_age", "max_size"},
             " in a [[camera]]");
    CameraConfig camera;
    const toml::node* channel = table.get("channel");
    if (channel == nullptr) Fail(&table, "a camera needs 'channel'");
    const std::optional<int64_t> id = channel->value<int64_t>();
    if (!id || *id < 1) Fail(channel, "channel: a whole number from 1 is expected");
    camera.channel = *id;
    camera.name = Text(table, "name", false);
    if (camera.name.empty()) camera.name = "channel " + std::to_string(camera.channel);
    camera.source = Text(table, "source", true);
    if (!IsCameraUrl(camera.source)) {
      Fail(table.get("source"), "source: '" + ShownUrl(camera.source) +
                                    "' is no camera address (rtsp://, http:// or https://)");
    }
    if (UrlHasPassword(camera.source)) {
      Fail(table.get("source"),
           "source: the address holds a password; put the login into a file (login_file) or "
           "an environment variable (login_env) instead");
    }
    camera.login.file = Text(table, "login_file", false);
    camera.login.environment = Text(table, "login_env", false);
    if (!camera.login.file.empty() && !camera.login.environment.empty()) {
      Fail(&table, "give login_file or login_env, not both");
    }
    const std::string transport = Text(table, "transport", false);
    if (transport == "udp") {
      camera.transport = Media::RtspTransport::kUdp;
    } else if (!transport.empty() && transport != "tcp") {
      Fail(table.get("transport"), "transport: tcp or udp is expected");
    }
    const std::string bFrames = Text(table, "b_frames", false);
    if (bFrames == "refuse") {
      camera.bFrames = Media::BFramePolicy::kRefuse;
    } else if (!bFrames.empty() && bFrames != "reencode") {
      Fail(table.get("b_frames"), "b_frames: reencode or refuse is expected");
    }
    const std::string codec = Text(table, "codec", false);
    if (codec == "h264") {
      camera.codecType = 9;
    } else if (codec == "h265") {
      camera.codecType = 8;
    } else if (codec == "mjpeg") {
      camera.codecType = 6;
    } else if (codec == "mpeg4") {
      camera.codecType = 3;
    } else if (!codec.empty() && codec != "any") {
      Fail(table.get("codec"), "codec: h264, h265, mjpeg, mpeg4 or any is expected");
    }
    camera.retention.maxAgeMs = Age(table, "max_age");
    camera.retention.maxBytes = Size(table, "max_size");
    return camera;
  }

  ServiceConfig Service(const toml::table& root) const {
    OnlyKeys(root, {"camera", "min_free", "stall", "retention_interval"}, "");
    ServiceConfig config;
    config.minFreeBytes = Size(root, "min_free");
    if (const int64_t stall = Age(root, "stall"); stall > 0) {
      config.stallLimit = std::chrono::milliseconds(stall);
    }
    if (const int64_t interval = Age(root, "retention_interval"); interval > 0) {
      config.retentionInterval = std::chrono::milliseconds(interval);
    }
    const toml::node* cameras = root.get("camera");
    if (cameras == nullptr) return config;
    const toml::array* list = cameras->as_array();
    if (list == nullptr) Fail(cameras, "camera: cameras are written as [[camera]] tables");
    std::set<int64_t> channels;
    for (const toml::node& node : *list) {
      const toml::table* table = node.as_table();
      if (table == nullptr) Fail(&node, "camera: cameras are written as [[camera]] tables");
      CameraConfig camera = Camera(*table);
      if (!channels.insert(camera.channel).second) {
        Fail(table->get("channel"),
             "channel " + std::to_string(camera.channel) + " is named by two cameras");
      }
      config.cameras.push_back(std::move(camera));
    }
    return config;
  }

 private:
  std::string path_;
};

}  // namespace

std::optional<ServiceConfig> ParseServiceConfig(const std::string& text, const std::string& path,
                                                std::string* error) {
  try {
    const toml::table root = toml::parse(text, path);
    return Reader(path).Service(root);
  } catch (const toml::parse_error& failure) {
    *error = path + ":" + std::to_string(failure.source().begin.line) + ": " +
             std::string(failure.description());
  } catch (const ConfigError& failure) {
    *error = failure.text;
  }
  return std::nullopt;
}

std::optional<ServiceConfig> ReadServiceConfig(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read '" + path + "'";
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return ParseServiceConfig(text.str(), path, error);
}

}  // namespace Zel::Recording
