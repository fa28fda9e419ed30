// Token and cookie checks, the origin check and the token file.
#include "tools/serve/access_control.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace ZelServe {
namespace {

// Cuts spaces, tabs, CR and LF from both ends, so a token line ending in CR LF still gives the
// bare token. Blanks alone give an empty view. The result points into the caller's text and must
// not outlive it.
std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Each byte becomes two digits, high half first: 0xA7 gives "a7". RandomHex(32) is therefore 64
// characters long.
std::string RandomHex(size_t bytes) {
  std::random_device device;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned value = device() & 0xFF;
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 15]);
  }
  return text;
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A difference in length is noted here instead of returned at once, which would show in the
  // timing. It must be kept: the loop reads missing characters as 0, so "a" and "a" followed by a
  // zero byte would otherwise pass as equal.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const size_t length = std::max(a.size(), b.size());
  for (size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

std::string_view CookieValue(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    const size_t end = cookies.find(';');
    std::string_view pair = Trim(cookies.substr(0, end));
    // Only the first '=' splits the pair, so a value may itself contain '='. A piece without one
    // is skipped, and of two cookies with the same name the first wins.
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && Trim(pair.substr(0, equals)) == name) {
      return Trim(pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return {};
}

void AccessControl::SetToken(std::string token) {
  token_ = std::move(token);
  // Setting a token again also replaces the cookie value, so cookies handed out before stop
  // matching.
  cookie_ = token_.empty() ? std::string() : RandomHex(32);
}

bool AccessControl::IsToken(std::string_view candidate) const {
  return required() && ConstantTimeEqual(candidate, token_);
}

bool AccessControl::Allowed(std::string_view authorization, std::string_view cookies) const {
  if (!required()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.size() > kBearer.size() && authorization.substr(0, kBearer.size()) == kBearer &&
      IsToken(Trim(authorization.substr(kBearer.size())))) {
    return true;
  }
  // A missing or wrong bearer token does not end the check: a valid cookie still lets the request
  // in.
  const std::string_view cookie = CookieValue(cookies, kCookieName);
  return !cookie.empty() && ConstantTimeEqual(cookie, cookie_);
}

std::string AccessControl::LoginCookie() const {
  return std::string(kCookieName) + "=" + cookie_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool OriginAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  if (host.empty()) return false;
  return origin == "http://" + std::string(host) || origin == "https://" + std::string(host);
}

std::string ReadTokenFile(const std::string& path) {
  std::error_code error;
  // file_size gives the largest possible value on an error, so a failed size query also ends in
  // this exception.
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) > 4096) {
    throw std::runtime_error("the token file '" + path +
                             "' is not a readable file of at most 4 KB");
  }
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    throw std::runtime_error("cannot read the token file '" + path + "'");
  }
  std::string token(Trim(line));
  if (token.size() < 16) {
    throw std::runtime_error("the token in '" + path + "' is shorter than 16 characters");
  }
  return token;
}

}  // namespace ZelServe
