// Writing recorder statuses and events as lines and as JSON.
#include "tools/recording/service_status.h"

#include <cstdio>

namespace Zel::Recording {

const char* CodecText(uint8_t codecType) {
  switch (codecType) {
    case 9:
      return "H.264";
    case 8:
      return "H.265";
    case 6:
      return "MJPEG";
    case 3:
      return "MPEG-4";
    default:
      return "unknown";
  }
}

std::string StatusLine(const RecorderStatus& status) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", status.picturesPerSecond);
  std::string line = "channel " + std::to_string(status.channel) + " (" + status.name +
                     "): " + StateName(status.state);
  if (status.state == RecorderState::kWaiting && status.retryInMs > 0) {
    line += " (in " + std::to_string(status.retryInMs / 1000) + " s)";
  }
  line += ", " + std::string(rate) + " pictures/s, " + std::to_string(status.pictures) +
          " pictures in " + std::to_string(status.runs) + (status.runs == 1 ? " run" : " runs");
  if (status.codecType != 0) {
    line += ", " + std::string(CodecText(status.codecType)) + " " + std::to_string(status.width) +
            "x" + std::to_string(status.height);
  }
  if (status.storeRefusing) line += ", the store refuses pictures";
  line += "; last error: " + (status.lastError.empty() ? std::string("none") : status.lastError);
  return line;
}

Json StatusJson(const RecorderStatus& status) {
  Json json = Json::object();
  json["channel"] = status.channel;
  json["name"] = status.name;
  json["source"] = status.source;
  json["state"] = StateName(status.state);
  json["connected"] = status.connected;
  json["picturesPerSecond"] = status.picturesPerSecond;
  json["pictures"] = status.pictures;
  json["keyFrames"] = status.keyFrames;
  json["bytes"] = status.bytes;
  json["runs"] = status.runs;
  json["failures"] = status.failures;
  json["codec"] = status.codecType != 0 ? CodecText(status.codecType) : "";
  json["width"] = status.width;
  json["height"] = status.height;
  json["storeRefusing"] = status.storeRefusing;
  json["lastError"] = status.lastError;
  json["note"] = status.note;
  return json;
}

std::string EventLine(const RecorderEvent& event, const std::string& name) {
  return "channel " + std::to_string(event.channel) + " (" + name + "): " + event.kind + ": " +
         event.text;
}

Json EventJson(const RecorderEvent& event) {
  Json json = Json::object();
  json["event"] = event.kind;
  json["channel"] = event.channel;
  json["text"] = event.text;
  return json;
}

}  // namespace Zel::Recording
