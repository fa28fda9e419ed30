// `zelstream serve` as a process of its own for the serve benchmarks, on a random loopback port,
// stopped by its pid; its CPU time and memory as /proc says them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ZelServeBench {

class ServerProcess {
 public:
  // Starts the server on `store` (its output in `folder`) and waits until it answers; throws
  // std::runtime_error when it does not.
  ServerProcess(const std::string& zelstream, const std::string& store,
                const std::filesystem::path& folder);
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
