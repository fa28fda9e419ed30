// Who may use the server: the access token (a bearer token, or the cookie that /login sets
// for it), compared in constant time, and the origin check of WebSocket upgrades.
#pragma once

#include <string>
#include <string_view>

namespace ZelServe {

// Name of the login cookie.
inline constexpr const char* kCookieName = "zelstream_session";

class AccessControl {
 public:
  // No token: every request is let in. With one, a fresh random cookie value is made that
  // /login hands out; it lives as long as the server.
  void SetToken(std::string token);
  bool required() const { return !token_.empty(); }
  // Whether a request with these header values may go on.
  bool Allowed(std::string_view authorization, std::string_view cookies) const;
  // Whether `candidate` is the token.
  bool IsToken(std::string_view candidate) const;
  // The Set-Cookie value of a successful login.
  std::string LoginCookie() const;

 private:
  std::string token_;
  std::string cookie_;
};

// Equal texts, in a time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// The value of cookie `name` in a Cookie header, empty when absent.
std::string_view CookieValue(std::string_view cookies, std::string_view name);
// Whether a WebSocket upgrade's Origin is the server's own (the page was served by the host
// the request went to). No Origin (a program, not a browser) is let in.
bool OriginAllowed(std::string_view origin, std::string_view host);
// Reads a token file: its first line, without blanks around it; throws std::runtime_error
// when it cannot be read or holds no token (or one shorter than 16 characters).
std::string ReadTokenFile(const std::string& path);

}  // namespace ZelServe
