// The picture outputs: a folder of picture files or one elementary stream.
#include "tools/zelstream/picture_files.h"

#include <cstdio>
#include <random>
#include <system_error>

#include "tools/zelstream/codec_names.h"
#include "tools/zelstream/command_error.h"

namespace Zelstream {
namespace {

namespace fs = std::filesystem;

// ".name.<random>.part<extension>" beside `target`, so that the rename stays in one folder
// and writers that pick a format by the extension still see it.
fs::path TemporaryBeside(const fs::path& target) {
  // The random tag keeps two writers of the same target apart: `clip.h264` with tag 123 becomes
  // `.clip.h264.123.part.h264`.
  std::random_device random;
  const std::string tag = std::to_string(random());
  return target.parent_path() /
         ("." + target.filename().string() + "." + tag + ".part" + target.extension().string());
}

void WriteAll(std::ofstream& out, const std::vector<uint8_t>& bytes, const fs::path& name) {
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write '" + name.string() + "'");
}

// Appends the payloads to one file with nothing between them. The bytes go to the temporary name,
// and the target appears only in Commit.
class StreamOutput final : public PictureOutput {
 public:
  StreamOutput(const std::string& path, const OutputRule& rule) : file_(path, rule) {
    out_.open(file_.temporary(), std::ios::binary | std::ios::trunc);
    if (!out_) Fail("cannot write '" + path + "'");
  }
  void Write(const Picture& picture) override {
    WriteAll(out_, picture.payload, file_.target());
    ++pictures_;
  }
  void Commit() override {
    // Closing writes out what the stream still buffers, so a late write error shows here, before
    // the file gets its final name.
    out_.close();
    if (!out_) Fail("cannot write '" + file_.target().string() + "'");
    file_.Commit();
  }
  uint64_t files() const override { return 1; }
  std::string where() const override { return file_.target().string(); }

 private:
  // Declared before out_ and so destroyed after it: the stream is closed by the time an
  // uncommitted temporary file is removed.
  PendingFile file_;
  std::ofstream out_;
  uint64_t pictures_ = 0;
};

class FolderOutput final : public PictureOutput {
 public:
  FolderOutput(const std::string& path, const OutputRule& rule) : target_(path), rule_(rule) {
    rule_.CheckFolder("--out", target_);
    std::error_code error;
    // A bare name such as `pictures` has an empty parent path; the temporary folder then goes into
    // the current one.
    const fs::path parent = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    temporary_ = parent / ("." + target_.filename().string() + "." +
                           std::to_string(std::random_device()()) + ".part");
    // The result is false for a folder that exists already, too, so a name clash fails instead of
    // mixing two runs' pictures.
    if (!fs::create_directories(temporary_, error)) {
      Fail("cannot make a folder beside '" + path + "': " + error.message());
    }
  }
  // Without a successful Commit the temporary folder goes, with every picture in it; the error
  // code keeps a failed removal from throwing a filesystem error out of the destructor.
  ~FolderOutput() override {
    if (!committed_) {
      std::error_code error;
      fs::remove_all(temporary_, error);
    }
  }
  void Write(const Picture& picture) override {
    char name[32];
    // Numbers start at 1 and are padded to six digits, so names sort in writing order up to
    // 999999: with files_ at 0 the name is `000001.` plus the codec's extension.
    std::snprintf(name, sizeof name, "%06llu.", static_cast<unsigned long long>(files_) + 1);
    const fs::path file = temporary_ / (name + PictureExtension(picture.header.codecType));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    WriteAll(out, picture.payload, file);
    ++files_;
  }
  void Commit() override {
    // Checked again because the target may have changed since the constructor looked.
    rule_.CheckFolder("--out", target_);
    std::error_code error;
    // A folder with something in it is not removed. The error left here does not count, since the
    // rename below overwrites it.
    fs::remove(target_, error);  // an empty folder of that name, if any
    fs::rename(temporary_, target_, error);
    if (error)
      Fail("cannot rename the pictures' folder to '" + target_.string() + "': " + error.message());
    // Set only after the rename succeeded, so that a failed Commit still leaves the cleanup to the
    // destructor.
    committed_ = true;
  }
  uint64_t files() const override { return files_; }
  std::string where() const override { return target_.string(); }

 private:
  fs::path target_;
  OutputRule rule_;
  fs::path temporary_;
  uint64_t files_ = 0;
  bool committed_ = false;
};

// A group of a backward run is a rising run of times; the next group starts older.
class BackwardOrder final : public PictureOutput {
 public:
  explicit BackwardOrder(std::unique_ptr<PictureOutput> output) : output_(std::move(output)) {}
  void Write(const Picture& picture) override {
    // Times 30, 40, 50, 10, 20 show the effect: the 10 flushes the first group as 50, 40, 30, and
    // Commit later writes 20, 10, so the output falls throughout. Equal times stay in one group.
    if (!group_.empty() && picture.time() < group_.back().time()) Flush();
    // The copy has payload bytes of its own, so a whole group stays in memory until an older
    // picture or Commit flushes it.
    group_.push_back(picture);
  }
  void Commit() override {
    // No older picture follows the last group, so it has to be written here, before the inner
    // output is committed.
    Flush();
    output_->Commit();
  }
  uint64_t files() const override { return output_->files() + group_.size(); }
  std::string where() const override { return output_->where(); }

 private:
  void Flush() {
    for (auto picture = group_.rbegin(); picture != group_.rend(); ++picture) {
      output_->Write(*picture);
    }
    group_.clear();
  }

  std::unique_ptr<PictureOutput> output_;
  std::vector<Picture> group_;
};

}  // namespace

std::unique_ptr<PictureOutput> InBackwardOrder(std::unique_ptr<PictureOutput> output) {
  return std::make_unique<BackwardOrder>(std::move(output));
}

bool IsStreamPath(const std::string& path) {
  for (const char* extension : {".h264", ".264", ".h265", ".265", ".hevc", ".mjpeg"}) {
    // The comparison is case-sensitive and looks only at the end of the path; a path that matches
    // none of these is treated as a folder.
    if (path.ends_with(extension)) return true;
  }
  return false;
}

void CheckPictureOutput(const std::string& path, const OutputRule& rule) {
  // The same test as in MakePictureOutput, so that a path is checked as the kind of output it
  // would become.
  if (IsStreamPath(path)) {
    rule.CheckFile("--out", path);
  } else {
    rule.CheckFolder("--out", path);
  }
}

PendingFile::PendingFile(fs::path target, const OutputRule& rule)
    : target_(std::move(target)), temporary_(TemporaryBeside(target_)), rule_(rule) {
  rule_.CheckFile("--out", target_);
}

PendingFile::~PendingFile() {
  if (!committed_) {
    std::error_code error;
    // Removing a file that was never created is no error, so this also suits an output that failed
    // before opening it.
    fs::remove(temporary_, error);
  }
}

void PendingFile::Commit() {
  // A file of that name may have appeared while this one was written.
  rule_.CheckFile("--out", target_);
  std::error_code error;
  // Both names are in one folder, so the finished file takes its final name without its bytes
  // being copied.
  fs::rename(temporary_, target_, error);
  if (error) Fail("cannot rename the output to '" + target_.string() + "': " + error.message());
  committed_ = true;
}

std::unique_ptr<PictureOutput> MakePictureOutput(const std::string& path, const OutputRule& rule) {
  if (IsStreamPath(path)) return std::make_unique<StreamOutput>(path, rule);
  return std::make_unique<FolderOutput>(path, rule);
}

}  // namespace Zelstream
