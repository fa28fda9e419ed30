// Checking the settings file: its kind and size by its status, then its lines with the
// platform's own registry file parser (the one the component reads it with).
#include "tools/zelstream/settings_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/registry_file.h"
#include "tools/zelstream/command_error.h"

namespace Zelstream {
namespace {

namespace fs = std::filesystem;

// Line `number` (1-based) of a UTF-8 text, without its line end, at most 80 characters.
std::string LineOf(const std::vector<char>& bytes, size_t number) {
  size_t line = 1;
  std::string text;
  for (const char c : bytes) {
    if (c == '\n') {
      if (line++ == number) break;
      continue;
    }
    if (line == number && c != '\r') text.push_back(c);
  }
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

bool IsUtf16(const std::vector<char>& bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xFE;
}

}  // namespace

void CheckSettingsFile(const std::string& path) {
  const std::string named = "--settings '" + path + "'";
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) BadUsage(named + ": no such file");
  if (error) BadUsage(named + " cannot be read: " + error.message());
  if (status.type() != fs::file_type::regular) {
    BadUsage(named + " is not a regular file (" +
             (status.type() == fs::file_type::directory ? std::string("a folder")
              : status.type() == fs::file_type::fifo    ? std::string("a pipe")
                                                        : std::string("a device or other file")) +
             "); give a .reg settings file");
  }
  const uintmax_t size = fs::file_size(path, error);
  if (error) BadUsage(named + " cannot be read: " + error.message());
  if (size > kSettingsFileLimit) {
    BadUsage(named + " holds " + std::to_string(size) + " bytes; a settings file is at most 1 MiB");
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes(static_cast<size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in && !bytes.empty()) BadUsage(named + " cannot be read");
  const Zel::Platform::RegistryDocument document =
      Zel::Platform::ParseRegistryFile(bytes.data(), bytes.size());
  if (document.errors.empty()) return;
  const Zel::Platform::RegistryParseError& first = document.errors.front();
  std::string message =
      named + " line " + std::to_string(first.line) + " does not parse (" + first.message + ")";
  if (!IsUtf16(bytes)) message += ": " + LineOf(bytes, first.line);
  if (document.errors.size() > 1) {
    message += "; " + std::to_string(document.errors.size() - 1) + " more line" +
               (document.errors.size() > 2 ? "s do" : " does") + " not parse";
  }
  BadUsage(message);
}

}  // namespace Zelstream
