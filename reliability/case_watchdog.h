// A time limit on one test case: a call that hangs cannot be abandoned safely (it holds the
// streamer and its threads), so the case is ended with a message that says which one hung.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace Zel::Reliability {

// Armed while it lives. When `limit` runs out first, writes "<name> did not finish within N s"
// to standard error and aborts the process, so that the test fails at once with that message
// instead of running into the test runner's own time-out.
class CaseWatchdog {
 public:
  CaseWatchdog(std::string name, std::chrono::seconds limit);
  ~CaseWatchdog();
  CaseWatchdog(const CaseWatchdog&) = delete;
  CaseWatchdog& operator=(const CaseWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace Zel::Reliability
