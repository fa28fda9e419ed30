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
  std::random_device random;
  const std::string tag = std::to_string(random());
  // For "a/out.h264" and the tag 123 this gives "a/.out.h264.123.part.h264".
  return target.parent_path() /
         ("." + target.filename().string() + "." + tag + ".part" + target.extension().string());
}

bool IsStreamPath(const std::string& path) {
  // The comparison is case-sensitive: "x.H264" is not a stream path and becomes a folder.
  for (const char* extension : {".h264", ".264", ".h265", ".265", ".hevc", ".mjpeg"}) {
    if (path.ends_with(extension)) return true;
  }
  return false;
}

void WriteAll(std::ofstream& out, const std::vector<uint8_t>& bytes, const fs::path& name) {
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write '" + name.string() + "'");
}

// Appends the payloads one after another with nothing between them, so the file is the bare
// elementary stream.
class StreamOutput final : public PictureOutput {
 public:
  explicit StreamOutput(const std::string& path) : file_(path) {
    out_.open(file_.temporary(), std::ios::binary | std::ios::trunc);
    if (!out_) Fail("cannot write '" + path + "'");
  }
  void Write(const Picture& picture) override {
    WriteAll(out_, picture.payload, file_.target());
    ++pictures_;
  }
  void Commit() override {
    // Closing flushes what is still buffered, and a failure there shows in the stream state. It
    // has to come before the rename, or a truncated file could get the real name.
    out_.close();
    if (!out_) Fail("cannot write '" + file_.target().string() + "'");
    file_.Commit();
  }
  uint64_t files() const override { return 1; }
  std::string where() const override { return file_.target().string(); }

 private:
  // Declared before out_, so it is destroyed after it: the stream is closed by the time the
  // temporary file is removed.
  PendingFile file_;
  std::ofstream out_;
  uint64_t pictures_ = 0;
};

class FolderOutput final : public PictureOutput {
 public:
  explicit FolderOutput(const std::string& path) : target_(path) {
    std::error_code error;
    if (fs::exists(target_, error) &&
        (!fs::is_directory(target_, error) || !fs::is_empty(target_, error))) {
      Fail("--out " + path + " exists and is not an empty folder");
    }
    // A bare name such as "pics" has an empty parent path, which stands for the current folder.
    const fs::path parent = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    temporary_ = parent / ("." + target_.filename().string() + "." +
                           std::to_string(std::random_device()()) + ".part");
    // create_directories returns false for a folder that already exists too, so a name already
    // taken is refused instead of being written into.
    if (!fs::create_directories(temporary_, error)) {
      Fail("cannot make a folder beside '" + path + "': " + error.message());
    }
  }
  ~FolderOutput() override {
    if (!committed_) {
      // The error_code overload keeps the clean-up from throwing out of the destructor.
      std::error_code error;
      fs::remove_all(temporary_, error);
    }
  }
  void Write(const Picture& picture) override {
    char name[32];
    // Numbers start at 000001 and are padded to six digits, so names sort in delivery order up to
    // 999999.
    std::snprintf(name, sizeof name, "%06llu.", static_cast<unsigned long long>(files_ + 1));
    const fs::path file = temporary_ / (name + PictureExtension(picture.header.codecType));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // A failed open is reported here as well, since it leaves the stream in a failed state that
    // WriteAll checks.
    WriteAll(out, picture.payload, file);
    ++files_;
  }
  void Commit() override {
    std::error_code error;
    // remove does not delete a folder that has content. Its error is overwritten by that of the
    // rename, which decides the outcome.
    fs::remove(target_, error);  // an empty folder of that name, if any
    fs::rename(temporary_, target_, error);
    if (error)
      Fail("cannot rename the pictures' folder to '" + target_.string() + "': " + error.message());
    // Set after the rename has succeeded; on a failure the destructor still removes the temporary
    // folder.
    committed_ = true;
  }
  uint64_t files() const override { return files_; }
  std::string where() const override { return target_.string(); }

 private:
  fs::path target_;
  fs::path temporary_;
  uint64_t files_ = 0;
  bool committed_ = false;
};

}  // namespace

// target_ is declared before temporary_ and so initialised first; TemporaryBeside must read the
// member, because the parameter has been moved from.
PendingFile::PendingFile(fs::path target)
    : target_(std::move(target)), temporary_(TemporaryBeside(target_)) {}

PendingFile::~PendingFile() {
  if (!committed_) {
    std::error_code error;
    fs::remove(temporary_, error);
  }
}

void PendingFile::Commit() {
  std::error_code error;
  // The temporary file lies in the target's folder, so this is a plain rename, and it replaces an
  // existing file of that name.
  fs::rename(temporary_, target_, error);
  if (error) Fail("cannot rename the output to '" + target_.string() + "': " + error.message());
  committed_ = true;
}

std::unique_ptr<PictureOutput> MakePictureOutput(const std::string& path) {
  if (IsStreamPath(path)) return std::make_unique<StreamOutput>(path);
  return std::make_unique<FolderOutput>(path);
}

}  // namespace Zelstream
