// The service's status and events for people (one line each) and for programs (JSON).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/recording/channel_recorder.h"

namespace Zel::Recording {

using Json = nlohmann::ordered_json;

// "channel 1 (front door): recording, 25.0 pictures/s, 1500 pictures in 2 runs, H.264
// 320x240; last error: none"
std::string StatusLine(const RecorderStatus& status);
Json StatusJson(const RecorderStatus& status);

// "channel 1 (front door): connected: H.264 320x240 from rtsp://..."
std::string EventLine(const RecorderEvent& event, const std::string& name);
Json EventJson(const RecorderEvent& event);

const char* CodecText(uint8_t codecType);

}  // namespace Zel::Recording
