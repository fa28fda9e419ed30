// Reading request targets and their parameters.
#include "tools/serve/request_target.h"

#include <charconv>

#include "tools/serve/session_protocol.h"

namespace ZelServe {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool query) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && query) {
      c = ' ';
    }
    if (c == '\0') return std::nullopt;
    decoded.push_back(c);
  }
  return decoded;
}

std::optional<RequestTarget> ParseTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  RequestTarget parsed;
  const size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      const size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (!pair.empty()) {
        const size_t equals = pair.find('=');
        const auto name = PercentDecode(pair.substr(0, equals), true);
        const auto value = PercentDecode(
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        if (!name || !value) return std::nullopt;
        parsed.query[*name] = *value;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  parsed.trailingSlash = path.size() > 1 && path.back() == '/';
  path.remove_prefix(1);
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const auto segment = PercentDecode(path.substr(0, slash), false);
    if (!segment) return std::nullopt;
    if (!segment->empty()) parsed.segments.push_back(*segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parsed;
}

std::optional<int64_t> ChannelNumber(const std::string& segment) {
  if (segment.empty() || segment.size() > 16 ||
      segment.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int64_t value = 0;
  std::from_chars(segment.data(), segment.data() + segment.size(), value);
  if (value < 1 || value > (int64_t{1} << 53)) return std::nullopt;
  return value;
}

std::optional<std::string> RequestTarget::Text(const std::string& name) const {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

std::optional<Zelstream::StoreTime> RequestTarget::Time(const std::string& name) const {
  const auto text = Text(name);
  if (!text) return std::nullopt;
  const auto time = ParseRequestTime(*text);
  if (!time) {
    throw HttpError(400, "'" + name + "' is not a time (ISO 8601 or epoch milliseconds)");
  }
  return time;
}

std::optional<int64_t> RequestTarget::Integer(const std::string& name, int64_t lo,
                                              int64_t hi) const {
  const auto text = Text(name);
  if (!text) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || error != std::errc() || end != text->data() + text->size() || value < lo ||
      value > hi) {
    throw HttpError(400, "'" + name + "' must be an integer from " + std::to_string(lo) + " to " +
                             std::to_string(hi));
  }
  return value;
}

bool RequestTarget::Flag(const std::string& name) const {
  const auto text = Text(name);
  if (!text) return false;
  if (*text == "1" || *text == "true" || text->empty()) return true;
  if (*text == "0" || *text == "false") return false;
  throw HttpError(400, "'" + name + "' must be 1 or 0");
}

}  // namespace ZelServe
