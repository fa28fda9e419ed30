// Reading store connection texts and masking their passwords.
#include "tools/zelstream/store_text.h"

#include <cctype>
#include <string_view>

namespace Zelstream {
namespace {

constexpr std::string_view kMask = "*****";

bool StartsWithIgnoreCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The end of a keyword value that starts at `begin`: a single-quoted value runs to its closing
// quote (a backslash escapes the next character), a plain one to the next blank.
size_t KeywordValueEnd(const std::string& text, size_t begin) {
  if (begin < text.size() && text[begin] == '\'') {
    for (size_t i = begin + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '\'') {
        return i + 1;
      }
    }
    return text.size();
  }
  size_t end = begin;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  return end;
}

// Masks the values of "password=" where `boundary` says a keyword may start before it.
template <typename IsBoundary, typename ValueEnd>
void MaskPasswordPairs(std::string& text, size_t from, IsBoundary boundary, ValueEnd valueEnd) {
  constexpr std::string_view kKey = "password";
  for (size_t at = text.find(kKey, from); at != std::string::npos; at = text.find(kKey, at + 1)) {
    if (at > from && !boundary(text[at - 1])) continue;
    size_t equals = at + kKey.size();
    while (equals < text.size() && text[equals] == ' ') ++equals;
    if (equals >= text.size() || text[equals] != '=') continue;
    size_t value = equals + 1;
    while (value < text.size() && text[value] == ' ') ++value;
    const size_t end = valueEnd(text, value);
    text.replace(value, end - value, kMask);
  }
}

}  // namespace

bool IsPostgresText(const std::string& store) {
  return StartsWithIgnoreCase(store, "postgresql:") || StartsWithIgnoreCase(store, "postgres:");
}

std::optional<std::filesystem::path> StoreFile(const std::string& store) {
  if (IsPostgresText(store)) return std::nullopt;
  const std::string path = StartsWithIgnoreCase(store, "sqlite:") ? store.substr(7) : store;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? std::filesystem::path(path) : absolute).lexically_normal();
}

std::string StoreDisplayText(const std::string& store) {
  if (!IsPostgresText(store)) return store;
  std::string text = store;
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) {
    // Keyword form: "postgresql:host=... password=...".
    MaskPasswordPairs(
        text, text.find(':') + 1,
        [](char c) { return std::isspace(static_cast<unsigned char>(c)); }, KeywordValueEnd);
    return text;
  }
  const size_t authority = scheme + 3;
  const size_t authorityEnd = text.find_first_of("/?", authority);
  const size_t at = text.rfind('@', authorityEnd == std::string::npos ? text.size() : authorityEnd);
  if (at != std::string::npos && at >= authority) {
    const size_t colon = text.find(':', authority);
    if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, kMask);
  }
  const size_t query = text.find('?', authority);
  if (query != std::string::npos) {
    MaskPasswordPairs(
        text, query + 1, [](char c) { return c == '?' || c == '&'; },
        [](const std::string& t, size_t begin) {
          const size_t end = t.find('&', begin);
          return end == std::string::npos ? t.size() : end;
        });
  }
  return text;
}

}  // namespace Zelstream
