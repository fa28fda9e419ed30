// Reading camera logins and placing them into, or masking them out of, camera addresses.
#include "tools/recording/camera_login.h"

#include <cstdlib>
#include <fstream>

namespace Zel::Recording {
namespace {

// The user part of an address: [begin, end) before the '@' of its authority, or empty.
struct UserPart {
  size_t begin = 0;
  size_t end = 0;
  bool found = false;
};

UserPart FindUserPart(const std::string& url) {
  UserPart part;
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return part;
  part.begin = scheme + 3;
  const size_t authorityEnd = url.find_first_of("/?#", part.begin);
  const size_t at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
  if (at == std::string::npos || at < part.begin) return part;
  part.end = at;
  part.found = true;
  return part;
}

std::string PercentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<CameraLogin> SplitLogin(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return CameraLogin{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

std::optional<CameraLogin> ReadLogin(const LoginSource& source, std::string* error) {
  if (!source.file.empty()) {
    std::ifstream in(source.file);
    std::string line;
    if (!in || !std::getline(in, line)) {
      *error = "cannot read the login file '" + source.file + "'";
      return std::nullopt;
    }
    std::optional<CameraLogin> login = SplitLogin(line);
    if (!login) *error = "the login file '" + source.file + "' does not hold user:password";
    return login;
  }
  if (!source.environment.empty()) {
    const char* value = std::getenv(source.environment.c_str());
    if (value == nullptr) {
      *error = "the environment variable " + source.environment + " is not set";
      return std::nullopt;
    }
    std::optional<CameraLogin> login = SplitLogin(value);
    if (!login)
      *error = "the environment variable " + source.environment + " does not hold user:password";
    return login;
  }
  return CameraLogin{};
}

bool IsCameraUrl(const std::string& url) {
  for (const char* scheme : {"rtsp://", "rtsps://", "http://", "https://"}) {
    const std::string prefix = scheme;
    if (url.starts_with(prefix) && url.size() > prefix.size() && url[prefix.size()] != '/') {
      return true;
    }
  }
  return false;
}

bool UrlHasPassword(const std::string& url) {
  const UserPart part = FindUserPart(url);
  return part.found && url.substr(part.begin, part.end - part.begin).find(':') != std::string::npos;
}

std::string ShownUrl(const std::string& url) {
  const UserPart part = FindUserPart(url);
  if (!part.found) return url;
  const size_t colon = url.find(':', part.begin);
  if (colon == std::string::npos || colon > part.end) return url;
  return url.substr(0, colon + 1) + "*****" + url.substr(part.end);
}

std::string UrlWithLogin(const std::string& url, const CameraLogin& login) {
  if (login.user.empty()) return url;
  const UserPart part = FindUserPart(url);
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostBegin = part.found ? part.end + 1 : scheme + 3;
  return url.substr(0, scheme + 3) + PercentEncoded(login.user) + ":" +
         PercentEncoded(login.password) + "@" + url.substr(hostBegin);
}

}  // namespace Zel::Recording
