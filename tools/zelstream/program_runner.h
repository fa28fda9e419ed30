// Test support: runs the built zelstream program as a user would, in a folder of the test's
// own, and gives back its exit code and what it wrote to standard output and standard error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Zelstream::Testing {

struct ProgramResult {
  int exitCode = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// A fresh folder under the system's temporary folder, removed with what it holds.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `zelstream args...` in `folder`, killed after `limitSeconds` (exit code 124 then), so
// that a test never hangs.
ProgramResult RunProgram(const std::vector<std::string>& args, const std::filesystem::path& folder,
                         int limitSeconds = 120);

// Runs a shell command line in `folder` the same way (for ffprobe and background jobs).
ProgramResult RunShell(const std::string& command, const std::filesystem::path& folder,
                       int limitSeconds = 120);

// The program's path, for shell lines.
std::string ProgramPath();

// A shell word that stands for `text` exactly.
std::string ShellQuote(const std::string& text);

}  // namespace Zelstream::Testing
