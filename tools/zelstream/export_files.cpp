// The export's files: one MP4 writer per run of one codec and size.
#include "tools/zelstream/export_files.h"

#include "tools/zelstream/command_error.h"

namespace Zelstream {

// One output file in progress. Members are destroyed in reverse order, so the writer goes before
// the pending file whose temporary name it writes to.
struct ExportFiles::Open {
  Open(const std::filesystem::path& name, const OutputRule& rule) : file(name, rule) {}
  PendingFile file;
  Zel::Media::Mp4Writer writer;
};

ExportFiles::ExportFiles(std::filesystem::path first, OutputRule rule)
    : first_(std::move(first)), rule_(std::move(rule)) {}

// Defined here because destroying open_ needs the complete Open, which the header only declares.
ExportFiles::~ExportFiles() = default;

// The index counts from 0 and the names from 2: for out/day.mp4, index 0 gives that path and index
// 1 gives out/day-2.mp4.
std::filesystem::path ExportFiles::NameOf(size_t index) const {
  if (index == 0) return first_;
  return first_.parent_path() /
         (first_.stem().string() + "-" + std::to_string(index + 1) + first_.extension().string());
}

bool ExportFiles::Write(const Zel::Media::Sample& sample, StoreTime recordedTime) {
  const PictureInfo picture = sample.picture();
  // Compares with the newest file alone, so a recording that goes from one size to another and
  // back makes three files.
  const bool sameKind = !files_.empty() && files_.back().codecType == sample.codecType() &&
                        files_.back().width == picture.width &&
                        files_.back().height == picture.height;
  if (!sameKind) {
    // A new codec or size starts a file, and a file starts with a key frame.
    if (!sample.keyFrame()) return false;
    const std::filesystem::path name = NameOf(files_.size());
    auto made = std::make_unique<Open>(name, rule_);
    if (const Zel::Media::Status opened = made->writer.Open(made->file.temporary().string());
        !opened.ok()) {
      Fail("cannot write '" + name.string() + "': " + opened.message());
    }
    // Added only after the writer opened, and together with the entry in files_, so that one index
    // serves both lists.
    open_.push_back(std::move(made));
    File file;
    file.name = name.string();
    file.codecType = sample.codecType();
    file.width = picture.width;
    file.height = picture.height;
    file.first = recordedTime;
    files_.push_back(file);
  }
  // Taken after the push_back above, which may move the elements.
  File& file = files_.back();
  if (const Zel::Media::Status status = open_.back()->writer.Write(sample); !status.ok()) {
    Fail("cannot write picture " + std::to_string(file.pictures + 1) + " (" +
         FormatIsoTime(recordedTime) + ") into '" + file.name + "': " + status.message());
  }
  ++file.pictures;
  file.last = recordedTime;
  return true;
}

void ExportFiles::Commit() {
  // Closes all writers before the first file gets its name, so a failing close leaves none of them
  // named.
  for (size_t i = 0; i < open_.size(); ++i) {
    if (const Zel::Media::Status closed = open_[i]->writer.Close(); !closed.ok()) {
      Fail("cannot complete '" + files_[i].name + "': " + closed.message());
    }
  }
  for (const std::unique_ptr<Open>& made : open_) made->file.Commit();
}

}  // namespace Zelstream
