// Camera addresses and their logins: a login comes from a file or the environment, is put into
// the address only when it is handed to the ingest, and is never shown.
#pragma once

#include <optional>
#include <string>

namespace Zel::Recording {

struct CameraLogin {
  std::string user;
  std::string password;
};

// Where a camera's login comes from: a file whose first line is "user:password", or an
// environment variable holding the same. Neither: the camera needs none.
struct LoginSource {
  std::string file;
  std::string environment;
  bool operator==(const LoginSource&) const = default;
};

// Reads the login; a missing file or variable, or one without "user:password", is a failure
// whose text (in *error) names the file or variable, never its contents.
std::optional<CameraLogin> ReadLogin(const LoginSource& source, std::string* error);

// Whether `url` is one the recorder takes: rtsp://, rtsps://, http:// or https://, with a host.
bool IsCameraUrl(const std::string& url);
// Whether `url` carries a password in its user part ("rtsp://user:secret@host/...").
bool UrlHasPassword(const std::string& url);
// The address with its password masked, for every message and status.
std::string ShownUrl(const std::string& url);
// The address with the login put in (percent-encoded), for libavformat only.
std::string UrlWithLogin(const std::string& url, const CameraLogin& login);

}  // namespace Zel::Recording
