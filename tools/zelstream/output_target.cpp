// The output rule: comparisons with the store's files and the existence checks.
#include "tools/zelstream/output_target.h"

#include <system_error>

#include "tools/zelstream/command.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/store_text.h"

namespace Zelstream {
namespace {

namespace fs = std::filesystem;

// The files SQLite and the store library keep beside a store file.
constexpr const char* kStoreSideFiles[] = {"", "-wal", "-shm", "-journal", "-recorders"};

// weakly_canonical resolves links in the part of the path that exists and accepts a missing rest,
// so an output not yet written can be compared. If it fails, the absolute path is tidied by its
// text alone.
fs::path Normal(const fs::path& path) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(path, error);
  return error ? fs::absolute(path, error).lexically_normal() : canonical;
}

// Whether the name `path` exists, a link that leads nowhere included.
bool NameExists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

OutputRule OutputRule::For(const CommonOptions& common) {
  return OutputRule(StoreFile(common.store), common.force);
}

void OutputRule::CheckNotStore(const std::string& option, const fs::path& target) const {
  // With no store file there is nothing to protect.
  if (!storeFile_) return;
  const fs::path normalTarget = Normal(target);
  for (const char* suffix : kStoreSideFiles) {
    // The suffix is added to the whole name, not put in place of the extension: "a.db" gives
    // "a.db-wal". The empty suffix stands for the store itself.
    const fs::path storeFile = fs::path(storeFile_->string() + suffix);
    std::error_code error;
    // The name comparison also covers side files that do not exist yet. A hard link has another
    // name, so equivalent compares the files themselves, once both are known to exist.
    const bool same = Normal(storeFile) == normalTarget ||
                      (fs::exists(storeFile, error) && fs::exists(target, error) &&
                       fs::equivalent(storeFile, target, error));
    if (same) {
      BadUsage(option + " " + Quoted(target) + " is " +
               (*suffix == '\0' ? std::string("the store itself")
                                : "a file of the store (" + Quoted(storeFile) + ")") +
               "; an output never replaces the store, not even with --force");
    }
  }
}

void OutputRule::CheckFile(const std::string& option, const fs::path& target) const {
  // Comes before the force test, because --force lifts only the refusal of an existing file, not
  // that of the store or a folder.
  CheckNotStore(option, target);
  std::error_code error;
  if (fs::is_directory(target, error)) {
    BadUsage(option + " " + Quoted(target) + " is a folder; give a file name");
  }
  if (!force_ && NameExists(target)) {
    BadUsage(option + " " + Quoted(target) + " exists; give --force to replace it");
  }
}

void OutputRule::CheckFolder(const std::string& option, const fs::path& target) const {
  CheckNotStore(option, target);
  std::error_code error;
  // A missing target passes. A link that leads nowhere counts as existing but is no folder, so it
  // is refused.
  if (NameExists(target) && (!fs::is_directory(target, error) || !fs::is_empty(target, error))) {
    BadUsage(option + " " + Quoted(target) +
             " exists and is not an empty folder (a folder of pictures is written whole, into "
             "a new or empty folder)");
  }
}

}  // namespace Zelstream
