// Test support: the files a run of the program wrote, read as its tests read them: whole, and
// the first video stream of a media file as ffprobe reads it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/zelstream/program_runner.h"

namespace Zelstream::Testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What ffprobe reads of a file's first video stream: codec, size, frames and duration.
struct Probe {
  bool read = false;
  std::string codec;
  int width = 0, height = 0;
  int frames = 0;
  double duration = 0;
};

inline Probe ProbeFile(const std::filesystem::path& file) {
  const ProgramResult result = RunShell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames:format=duration -of json " +
          ShellQuote(file.string()),
      file.parent_path());
  Probe probe;
  const nlohmann::json json = nlohmann::json::parse(result.out, nullptr, false);
  if (result.exitCode != 0 || !json.is_object() || json["streams"].empty()) return probe;
  const nlohmann::json& stream = json["streams"][0];
  probe.read = true;
  probe.codec = stream.value("codec_name", "");
  probe.width = stream.value("width", 0);
  probe.height = stream.value("height", 0);
  probe.frames = std::stoi(stream.value("nb_read_frames", "0"));
  if (json.contains("format") && json["format"].contains("duration")) {
    probe.duration = std::stod(json["format"]["duration"].get<std::string>());
  }
  return probe;
}

}  // namespace Zelstream::Testing
