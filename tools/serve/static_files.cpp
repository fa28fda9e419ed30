// Mapping request paths into the web folder, and content types.
#include "tools/serve/static_files.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace ZelServe {

// An empty name leaves root_ empty, which is how enabled() tells that nothing is served. Otherwise
// root_ becomes an absolute path without links, the form Find needs for its comparison.
StaticFiles::StaticFiles(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code error;
  root_ = std::filesystem::canonical(folder, error);
  // The overloads taking an error code let a missing folder and a path that is no folder end in
  // the same exception.
  if (error || !std::filesystem::is_directory(root_, error)) {
    throw std::filesystem::filesystem_error("the web folder is not a folder", folder, error);
  }
}

std::optional<std::filesystem::path> StaticFiles::Find(
    const std::vector<std::string>& segments) const {
  if (!enabled()) return std::nullopt;
  std::filesystem::path path = root_;
  for (const std::string& segment : segments) {
    // A segment with a slash could climb or, when absolute, replace the whole path in the /=
    // below, so it is refused before it is joined.
    if (segment.empty() || segment == "." || segment == ".." || segment.front() == '.' ||
        segment.find('/') != std::string::npos || segment.find('\\') != std::string::npos) {
      return std::nullopt;
    }
    path /= segment;
  }
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) path /= "index.html";
  // A link inside the folder may not lead out of it.
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  // Compares whole path components, not characters: with the root /srv/web, the file
  // /srv/web2/a.txt stops at "web" and is refused. Only a match that uses up the root lies inside
  // it.
  const auto [rootEnd, realAt] =
      std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
  if (rootEnd != root_.end()) return std::nullopt;
  (void)realAt;
  // A file of exactly 33554432 bytes still passes.
  if (!std::filesystem::is_regular_file(real, error) ||
      std::filesystem::file_size(real, error) > kMaxStaticFileBytes || error) {
    return std::nullopt;
  }
  return real;
}

// Only the last extension counts, so app.min.js is matched as .js; a name without one gets the
// general binary type.
const char* ContentType(const std::filesystem::path& file) {
  const std::string extension = file.extension().string();
  if (extension == ".html" || extension == ".htm") return "text/html; charset=utf-8";
  if (extension == ".js" || extension == ".mjs") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".json") return "application/json";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".ico") return "image/x-icon";
  if (extension == ".woff2") return "font/woff2";
  if (extension == ".txt" || extension == ".md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace ZelServe
