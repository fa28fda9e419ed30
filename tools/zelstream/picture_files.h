// Where delivered pictures go when the user asks for them: one file per picture in a folder,
// or one elementary stream file. Written under a temporary name and renamed when complete, so
// that a failed run leaves no partial output behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tools/zelstream/output_target.h"
#include "tools/zelstream/picture_client.h"

namespace Zelstream {

// A file written under a temporary name in the same folder; Commit renames it to its real
// name, and without Commit the destructor removes it. The output rule is checked when it is
// made and again when it takes its name.
class PendingFile {
 public:
  PendingFile(std::filesystem::path target, const OutputRule& rule);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // The temporary name, for writers that open the file themselves; keeps the extension.
  const std::filesystem::path& temporary() const { return temporary_; }
  const std::filesystem::path& target() const { return target_; }
  void Commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  OutputRule rule_;
  bool committed_ = false;
};

class PictureOutput {
 public:
  virtual ~PictureOutput() = default;
  virtual void Write(const Picture& picture) = 0;
  // Makes the output visible under its name; without it nothing remains.
  virtual void Commit() = 0;
  virtual uint64_t files() const = 0;
  virtual std::string where() const = 0;
};

// Whether `path` names an elementary stream file (.h264, .264, .h265, .265, .hevc, .mjpeg)
// rather than a folder of picture files.
bool IsStreamPath(const std::string& path);

// Checks `path` as the output of --out against `rule`.
void CheckPictureOutput(const std::string& path, const OutputRule& rule);

// An output for `path`: a stream file when IsStreamPath, else a folder (which must not exist
// or be empty). Fails with a CommandError.
std::unique_ptr<PictureOutput> MakePictureOutput(const std::string& path, const OutputRule& rule);

// `output` fed in playing order for a backward run: the component delivers each group of a
// backward run from its key frame on (oldest first), and this hands every group on newest
// first, so that the numbered files run backward in time as the run did. Holds one group.
std::unique_ptr<PictureOutput> InBackwardOrder(std::unique_ptr<PictureOutput> output);

}  // namespace Zelstream
