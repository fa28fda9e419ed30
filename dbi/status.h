// The result of an operation inside the recording store library: ok, or a code with a message
// that says what failed and where. It becomes the status byte and the error record only at the
// exported function.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Zel::DBI {

// What kind of failure a Status carries; the number is the error code of the error record.
enum class StatusCode : uint32_t {
  kOk = 0,
  kInvalidArgument = 1,  // a null pointer, a wrong record size, a value out of range
  kInvalidHandle = 2,    // an unknown, destroyed or wrong-kind handle, a foreign bookmark
  kQuerySyntax = 3,      // a query or condition text that does not parse
  kNotFound = 4,         // a missing store file, table or column
  kStoreFailure = 5,     // the store itself failed (I/O, corruption, locking)
  kRefused = 6,          // the recorder refused a sample
  kWrongState = 8,       // the handle is not in a state that allows the call
  kInjectedFault = 9,    // a failure asked for by ZelDBITest_FailCall
  kInternal = 10,        // an unexpected failure (out of memory, exception)
};

// A small value: ok, or a failure with a code and a human-readable message.
class Status {
 public:
  Status() = default;
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }
  static Status InvalidArgument(std::string message) {
    return Status(StatusCode::kInvalidArgument, std::move(message));
  }
  static Status InvalidHandle(std::string message) {
    return Status(StatusCode::kInvalidHandle, std::move(message));
  }
  static Status QuerySyntax(std::string message) {
    return Status(StatusCode::kQuerySyntax, std::move(message));
  }
  static Status NotFound(std::string message) {
    return Status(StatusCode::kNotFound, std::move(message));
  }
  static Status StoreFailure(std::string message) {
    return Status(StatusCode::kStoreFailure, std::move(message));
  }
  static Status Refused(std::string message) {
    return Status(StatusCode::kRefused, std::move(message));
  }
  static Status WrongState(std::string message) {
    return Status(StatusCode::kWrongState, std::move(message));
  }
  static Status Internal(std::string message) {
    return Status(StatusCode::kInternal, std::move(message));
  }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // The same failure with `context` put in front of the message ("context: message").
  Status WithContext(const std::string& context) const {
    if (ok()) return *this;
    return Status(code_, context + ": " + message_);
  }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// The narrow class name that the error record carries for a code.
const char* StatusClassName(StatusCode code);

}  // namespace Zel::DBI

// Returns the Status of `expr` from the enclosing function when it is a failure.
#define ZEL_DBI_RETURN_IF_ERROR(expr)              \
  do {                                             \
    ::Zel::DBI::Status zelDbiStatus_ = (expr);     \
    if (!zelDbiStatus_.ok()) return zelDbiStatus_; \
  } while (false)
