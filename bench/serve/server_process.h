// What the serve benchmarks share: a temporary folder with the store to serve, and
// `zelstream serve` as a process of its own on a random loopback port, stopped by its pid, with
// its CPU time and memory as /proc says them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ZelServeBench {

// A benchmark run's temporary folder, removed with the object, and the store it serves: the one
// given, or else one recorded into the folder by `zelstream record --channel 1` with
// `recordArguments` (`what` says what is recorded while it is).
class BenchFolder {
 public:
  // Throws std::runtime_error when the recording fails.
  BenchFolder(const std::string& name, const std::string& zelstream, const std::string& store,
              const std::string& recordArguments, const std::string& what);
  ~BenchFolder();
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& store() const { return store_; }

 private:
  std::filesystem::path path_;
  std::string store_;
};

// What the viewer benchmarks record when they are given no store.
inline constexpr const char* kViewerRecording = "--pattern 1280x720@25 --duration 60s --texture";
inline constexpr const char* kViewerRecordingText = "60 s of 1280x720 H.264";

// The first channel a server lists: its codec and size, and its first and last time in epoch
// milliseconds.
struct FirstChannel {
  std::string codec;
  int width = 0;
  int height = 0;
  int64_t firstMs = 0;
  int64_t lastMs = 0;
};
FirstChannel ReadFirstChannel(uint16_t port);

class ServerProcess {
 public:
  // Starts the server on `store` (its output in `folder`, `environment` before the command:
  // NAME=value words, quoted) and waits until it answers; throws std::runtime_error when it
  // does not.
  ServerProcess(const std::string& zelstream, const std::string& store,
                const std::filesystem::path& folder, const std::string& environment = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return static_cast<uint16_t>(port_); }
  long pid() const { return pid_; }
  // User and system CPU seconds so far.
  double CpuSeconds() const;
  // VmRSS or VmHWM in MB.
  double MemoryMb(const std::string& name) const;

 private:
  int port_ = 0;
  long pid_ = 0;
};

}  // namespace ZelServeBench
