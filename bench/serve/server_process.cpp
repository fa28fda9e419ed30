// Starting, watching and stopping the benchmarks' server process.
#include "bench/serve/server_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/serve/session_protocol.h"
#include "tools/serve/viewer_client.h"

namespace ZelServeBench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

BenchFolder::BenchFolder(const std::string& name, const std::string& zelstream,
                         const std::string& store, const std::string& recordArguments,
                         const std::string& what)
    : path_(fs::temp_directory_path() / (name + "_" + std::to_string(std::random_device()()))),
      store_(store) {
  fs::create_directories(path_);
  // A given store is served from where it lies; the folder then only takes the server's output and
  // pid files.
  if (!store_.empty()) return;
  store_ = (path_ / "store.db").string();
  std::printf("recording %s into %s ...\n", what.c_str(), store_.c_str());
  std::fflush(stdout);
  // The paths are quoted for the shell, while recordArguments stays bare so that it splits into
  // separate options.
  const std::string record = "'" + zelstream + "' record --store '" + store_ + "' --channel 1 " +
                             recordArguments + " > /dev/null";
  if (std::system(record.c_str()) != 0) throw std::runtime_error("the recording failed");
}

BenchFolder::~BenchFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

FirstChannel ReadFirstChannel(uint16_t port) {
  const nlohmann::json channels =
      nlohmann::json::parse(ZelServe::Client::Get(port, "/api/channels").body);
  const nlohmann::json& channel = channels["channels"][0];
  FirstChannel first;
  first.codec = channel["codec"].get<std::string>();
  first.width = channel["width"].get<int>();
  first.height = channel["height"].get<int>();
  first.firstMs =
      ZelServe::EpochMs(*ZelServe::ParseRequestTime(channel["first"].get<std::string>()));
  first.lastMs = ZelServe::EpochMs(*ZelServe::ParseRequestTime(channel["last"].get<std::string>()));
  return first;
}

ServerProcess::ServerProcess(const std::string& zelstream, const std::string& store,
                             const fs::path& folder, const std::string& environment) {
  // Ports run from 18000 to 37999, which fits the uint16_t that port() returns.
  port_ = 18000 + static_cast<int>(std::random_device()() % 20000);
  const std::string name = std::to_string(port_);
  // The trailing & lets std::system return while the server runs on, and $! hands its pid over
  // through a file. The session limits are raised because the viewers of a benchmark all come from
  // one loopback address.
  const std::string command = environment + " ZEL_DEBUG_OUTPUT=none '" + zelstream +
                              "' serve --store '" + store +
                              "' --listen 127.0.0.1:" + std::to_string(port_) +
                              " --max-sessions 512 --max-sessions-per-client 512 > '" +
                              (folder / ("serve" + name + ".out")).string() + "' 2> '" +
                              (folder / ("serve" + name + ".err")).string() + "' & echo $! > '" +
                              (folder / ("serve" + name + ".pid")).string() + "'";
  // This status is the shell's, not the background server's: a server that exits at once shows up
  // only in the polling below.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot start the server");
  std::ifstream(folder / ("serve" + name + ".pid")) >> pid_;
  // Up to 100 tries with 50 ms before each, so at least 5 s before giving up. A refused connection
  // throws and just counts as one more try.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    try {
      if (ZelServe::Client::Get(port(), "/api/channels").status == 200) return;
    } catch (const std::exception&) {
    }
  }
  throw std::runtime_error("the server did not answer");
}

ServerProcess::~ServerProcess() {
  // SIGTERM only asks, so the loop waits about 5 s at most for the /proc entry to vanish, before
  // the caller's folder is removed.
  std::system(("kill -TERM " + std::to_string(pid_) + " 2>/dev/null").c_str());
  for (int i = 0; i < 100 && fs::exists("/proc/" + std::to_string(pid_)); ++i) {
    std::this_thread::sleep_for(50ms);
  }
}

double ServerProcess::CpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name, field 2, is in parentheses and may itself hold spaces or parentheses, so
  // counting starts after the last one, at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks: 150 and 50 ticks make 2.0 s.
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / 100.0;  // USER_HZ
}

double ServerProcess::MemoryMb(const std::string& name) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match. std::stod skips the padding and stops before the unit:
    // 204800 kB gives 200.
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0;
}

}  // namespace ZelServeBench
