// The MP4 files of one export: a new file at each change of codec or picture size (an MP4
// track cannot switch), named NAME.mp4, NAME-2.mp4, NAME-3.mp4, ...; every one written under a
// temporary name and all given their names together once the export is complete, so that a
// failed export leaves none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media/tools/mp4_writer.h"
#include "media/tools/sample.h"
#include "tools/zelstream/output_target.h"
#include "tools/zelstream/picture_files.h"
#include "tools/zelstream/time_text.h"

namespace Zelstream {

class ExportFiles {
 public:
  struct File {
    std::string name;
    uint8_t codecType = 0;
    uint16_t width = 0, height = 0;
    uint64_t pictures = 0;
    StoreTime first = 0, last = 0;  // recorded times of its first and last picture
  };

  ExportFiles(std::filesystem::path first, OutputRule rule);
  ~ExportFiles();
  ExportFiles(const ExportFiles&) = delete;
  ExportFiles& operator=(const ExportFiles&) = delete;

  // Writes `sample` (recorded at `recordedTime`) into the file of its codec and size; false
  // when it was skipped: a differential picture that no key frame of its codec and size comes
  // before. Fails with a CommandError.
  bool Write(const Zel::Media::Sample& sample, StoreTime recordedTime);
  // Completes every file and gives each its name.
  void Commit();

  const std::vector<File>& files() const { return files_; }

 private:
  struct Open;
  std::filesystem::path NameOf(size_t index) const;

  std::filesystem::path first_;
  OutputRule rule_;
  std::vector<std::unique_ptr<Open>> open_;
  std::vector<File> files_;
};

}  // namespace Zelstream
