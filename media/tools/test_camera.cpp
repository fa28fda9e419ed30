// Starting the test camera through the shell, reading the port it prints, killing it by its id.
#include "media/tools/test_camera.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace Zel::Media::Testing {
namespace {

// A file that does not exist yet reads as an empty string, which lets Start poll for output the
// camera has still to write.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Inside single quotes the shell leaves everything but the quote itself alone. Each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

bool TestCamera::Start() {
  // A second Start while the camera runs changes nothing and reports success.
  if (!pid_.empty()) return true;
  if (folder_.empty()) {
    static std::atomic<int> counter{0};
    std::random_device random;
    folder_ = (std::filesystem::temp_directory_path() /
               ("zel_camera_" + std::to_string(random()) + "_" + std::to_string(counter++)))
                  .string();
    std::filesystem::create_directories(folder_);
  }
  const std::string out = folder_ + "/out";
  // The folder is kept across restarts, so an old output file would otherwise hand the polling
  // loop the previous run's port line.
  std::filesystem::remove(out);
  std::string command =
      "TEST_CAMERA_PASSWORD=" + Quote(options_.password) + " timeout -k 2 600 /usr/bin/python3 " +
      Quote(ZEL_TEST_CAMERA) + " --port " + std::to_string(port_) + " --codec " + options_.codec +
      " --width " + std::to_string(options_.width) + " --height " +
      std::to_string(options_.height) + " --fps " + std::to_string(options_.fps) + " --gop " +
      std::to_string(options_.gop) + " --bframes " + std::to_string(options_.bframes);
  if (options_.audio) command += " --audio";
  if (!options_.user.empty()) command += " --user " + Quote(options_.user);
  // The command runs in the background and `$!` is its process id, which Signal and Stop work with
  // later.
  const std::string line =
      command + " >" + Quote(out) + " 2>&1 & echo $! >" + Quote(folder_ + "/pid");
  // The shell's result is that of the final echo, so it does not tell whether the camera came up;
  // the output file does.
  if (std::system(line.c_str()) != 0) return false;
  pid_ = ReadWhole(folder_ + "/pid");
  while (!pid_.empty() && (pid_.back() == '\n' || pid_.back() == ' ')) pid_.pop_back();
  // A restarted camera may have to wait for its old port to be free again.
  for (int i = 0; i < 200; ++i) {
    // Up to 200 reads 25 ms apart, about five seconds in all.
    const std::string text = ReadWhole(out);
    // The line must be complete: without the check for the newline, a half-written "port 85" could
    // be taken for port 85 when 8554 was coming.
    if (const size_t at = text.find("port ");
        at != std::string::npos && text.find('\n', at) != std::string::npos) {
      // Kept for the next Start, which passes it as --port and so asks for the same port again.
      port_ = std::atoi(text.c_str() + at + 5);
      return port_ > 0;
    }
    if (text.find("cannot listen") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Clears pid_ as well, so a later Start tries afresh instead of returning true.
  Stop();
  return false;
}

TestCamera::~TestCamera() {
  Stop();
  // The overload with an error code does not throw on a failed removal, which in a destructor
  // would end the program.
  std::error_code error;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

void TestCamera::Pause() {
  if (!pid_.empty()) Signal("STOP");
}

void TestCamera::Resume() {
  if (!pid_.empty()) Signal("CONT");
}

void TestCamera::Signal(const std::string& name) {
  // The camera is the child of the timeout process that the shell started.
  const std::string line = "pkill -" + name + " -P " + pid_ + " 2>/dev/null";
  [[maybe_unused]] const int ignored = std::system(line.c_str());
}

void TestCamera::Stop() {
  if (!pid_.empty()) {
    // timeout passes the signal on to the camera and waits for it.
    const std::string line = "kill " + pid_ + " 2>/dev/null; for i in $(seq 100); do kill -0 " +
                             pid_ + " 2>/dev/null || break; sleep 0.05; done";
    [[maybe_unused]] const int ignored = std::system(line.c_str());
    // An empty id makes a repeated Stop, such as the destructor's, do nothing. Port and folder
    // stay for a restart.
    pid_.clear();
  }
}

std::string TestCamera::url() const {
  // The port is known only after a successful Start when the options left it at 0.
  if (options_.codec == "mjpeg") return "http://127.0.0.1:" + std::to_string(port_) + "/video";
  return "rtsp://127.0.0.1:" + std::to_string(port_) + "/stream";
}

}  // namespace Zel::Media::Testing
