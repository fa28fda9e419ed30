// A request target read into its path segments and query parameters (percent-decoded), and
// the typed reads of the parameters the API takes; a wrong value is an HttpError (400).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zelstream/time_text.h"

namespace ZelServe {

// A failure with the HTTP status it answers with; its text goes to the client as is, so it
// never carries store texts or paths.
class HttpError : public std::runtime_error {
 public:
  HttpError(unsigned status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

struct RequestTarget {
  std::vector<std::string> segments;  // "/api/channels/1/runs" -> api, channels, 1, runs
  std::map<std::string, std::string> query;
  bool trailingSlash = false;

  // A parameter's text, if given.
  std::optional<std::string> Text(const std::string& name) const;
  // A time parameter (ISO 8601 or epoch milliseconds).
  std::optional<Zelstream::StoreTime> Time(const std::string& name) const;
  // An integer parameter within lo..hi.
  std::optional<int64_t> Integer(const std::string& name, int64_t lo, int64_t hi) const;
  bool Flag(const std::string& name) const;
};

// Reads a target; none when it is malformed (bad percent escapes, NUL bytes, not absolute).
std::optional<RequestTarget> ParseTarget(std::string_view target);
// Decodes %XX escapes (and + as a blank in queries); none when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool query);
// A channel number segment: digits, 1 to 2^53.
std::optional<int64_t> ChannelNumber(const std::string& segment);

}  // namespace ZelServe
