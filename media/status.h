// The result of an operation inside the media libraries: a code and a text saying what failed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Zel::Media {

// Status codes; the exported functions return them as their int32_t result (0 = success).
enum class StatusCode : int32_t {
  kOk = 0,
  kInvalidHandle = 1,       // no such decoder or encoder
  kInvalidArgument = 2,     // a null pointer, a bad size, a bad rectangle
  kUnsupported = 3,         // a codec type or format we do not handle
  kCorruptData = 4,         // the payload did not decode
  kWaitingForKeyFrame = 5,  // a differential picture arrived while the decoder needs a key frame
  kNotReady = 6,            // nothing to draw: no picture, no buffer or no output size
  kLibraryError = 7,        // a codec library failed
  kEndOfData = 8,           // a file has no more pictures
  kIoError = 9,             // a file could not be opened, read or written
};

// A small value type: ok, or a code with a message. Cheap to return; no exceptions.
class Status {
 public:
  Status() = default;
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return {}; }
  static Status InvalidArgument(std::string message) {
    return {StatusCode::kInvalidArgument, std::move(message)};
  }
  static Status Unsupported(std::string message) {
    return {StatusCode::kUnsupported, std::move(message)};
  }
  static Status LibraryError(std::string message) {
    return {StatusCode::kLibraryError, std::move(message)};
  }
  static Status IoError(std::string message) { return {StatusCode::kIoError, std::move(message)}; }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  int32_t value() const { return static_cast<int32_t>(code_); }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

}  // namespace Zel::Media
