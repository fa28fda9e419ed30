// Static files of the web folder: a request path is mapped to a regular file inside the folder
// or to nothing (no "..", no hidden names, no links out of it, no listings).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ZelServe {

class StaticFiles {
 public:
  // An empty folder serves nothing.
  explicit StaticFiles(const std::string& folder);
  bool enabled() const { return !root_.empty(); }
  // The file for the path segments (already percent-decoded); the folder's index.html for none.
  std::optional<std::filesystem::path> Find(const std::vector<std::string>& segments) const;

 private:
  std::filesystem::path root_;  // canonical
};

// "text/html; charset=utf-8" and the like, by extension.
const char* ContentType(const std::filesystem::path& file);
// Files larger than this are not served.
inline constexpr uintmax_t kMaxStaticFileBytes = static_cast<uintmax_t>(32) * 1024 * 1024;

}  // namespace ZelServe
