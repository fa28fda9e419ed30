// The failure of a zelstream command: what went wrong, in one line, and the exit code it ends with.
#pragma once

#include <stdexcept>
#include <string>

namespace Zelstream {

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command could not do what was asked
inline constexpr int kExitUsage = 2;    // the command line itself is wrong

// Thrown inside a command and turned into the one-line message and the exit code by the
// program's frame; never leaves through a callback of the component.
class CommandError : public std::runtime_error {
 public:
  CommandError(int exitCode, const std::string& message)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int exitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

[[noreturn]] inline void Fail(const std::string& message) {
  throw CommandError(kExitFailure, message);
}
[[noreturn]] inline void BadUsage(const std::string& message) {
  throw CommandError(kExitUsage, message);
}

}  // namespace Zelstream
