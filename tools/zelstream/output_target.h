// The one rule for every file a command writes (--out, --trace): never the store or one of its
// own files, and an existing file only with --force. Checked before any work, and again when a
// finished output takes its name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Zelstream {

struct CommonOptions;

class OutputRule {
 public:
  OutputRule(std::optional<std::filesystem::path> storeFile, bool force)
      : storeFile_(std::move(storeFile)), force_(force) {}
  static OutputRule For(const CommonOptions& common);

  // A file output named by `option`: refused (exit 2) when it is the store or one of its files
  // (the same file by device and inode, also through a link, or the same name), when it is a
  // folder, or when it exists and --force was not given.
  void CheckFile(const std::string& option, const std::filesystem::path& target) const;
  // A folder output: refused when it names the store or a file, or a folder that is not empty
  // (--force does not empty a folder).
  void CheckFolder(const std::string& option, const std::filesystem::path& target) const;
  bool force() const { return force_; }

 private:
  void CheckNotStore(const std::string& option, const std::filesystem::path& target) const;

  std::optional<std::filesystem::path> storeFile_;
  bool force_;
};

}  // namespace Zelstream
