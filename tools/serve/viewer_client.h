// A client of the server for tests and benchmarks, on the same library: plain HTTP requests,
// and WebSocket sessions whose messages a thread of the client's own reads into a queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ZelServe::Client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port; throws std::runtime_error when the
// connection fails.
HttpAnswer Request(uint16_t port, const std::string& method, const std::string& target,
                   const Headers& headers = {}, const std::string& body = {});
inline HttpAnswer Get(uint16_t port, const std::string& target, const Headers& headers = {}) {
  return Request(port, "GET", target, headers);
}

struct Message {
  bool binary = false;
  std::string bytes;
};

class Session {
 public:
  // Connects and upgrades. A refused upgrade throws UpgradeRefused with the HTTP status.
  // `receiveBuffer` (bytes, 0: the system's) makes a small socket window for slow viewers.
  Session(uint16_t port, const std::string& target, const Headers& headers = {},
          int receiveBuffer = 0);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Send(const std::string& text);
  // The next message, waiting up to `wait`.
  std::optional<Message> Receive(std::chrono::milliseconds wait);
  // Stops and resumes reading from the socket (a viewer that falls behind).
  void SetReading(bool reading);
  // Whether the server closed the session (or the connection broke).
  bool closed() const;
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class UpgradeRefused : public std::runtime_error {
 public:
  UpgradeRefused(unsigned status, const std::string& body)
      : std::runtime_error("upgrade refused with " + std::to_string(status) + ": " + body),
        status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

}  // namespace ZelServe::Client
