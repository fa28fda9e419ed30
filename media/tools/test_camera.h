// Test support: the loopback test camera (scripts/test-camera) started and stopped by a test.
#pragma once

#include <string>
#include <vector>

namespace Zel::Media::Testing {

// One test camera process. Start waits until it listens; the destructor stops it. Started again
// after Stop, it listens on the same port, as a rebooted camera does.
class TestCamera {
 public:
  struct Options {
    std::string codec = "h264";  // h264, h265 (RTSP) or mjpeg (HTTP)
    std::string user;            // digest authentication when not empty
    std::string password;        // handed over in the environment, never on its command line
    int width = 320;
    int height = 240;
    int fps = 25;
    int gop = 25;
    int bframes = 0;
    bool audio = false;
    int port = 0;  // 0: any free port
  };

  explicit TestCamera(Options options) : options_(std::move(options)), port_(options_.port) {}
  ~TestCamera();
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;

  // False when the camera did not come up within a few seconds.
  bool Start();
  void Stop();
  // Freezes and thaws the camera process: its connections stay open but send nothing.
  void Pause();
  void Resume();
  int port() const { return port_; }
  // rtsp://127.0.0.1:PORT/stream or http://127.0.0.1:PORT/video, without credentials.
  std::string url() const;

 private:
  void Signal(const std::string& name);

  Options options_;
  int port_ = 0;
  std::string pid_;
  std::string folder_;
};

}  // namespace Zel::Media::Testing
