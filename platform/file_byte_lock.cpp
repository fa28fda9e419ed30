// Byte locks through POSIX record locks on one descriptor per file for the whole process.
// Closing any descriptor of a file drops every record lock the process holds on it, so the
// table below opens each lock file once and closes it only when no byte of it is held; nothing
// else opens these files.
#include "platform/file_byte_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/no_destructor.h"

namespace Zel::Platform {
namespace {

struct LockedFile {
  int descriptor = -1;
  std::map<uint64_t, int> takes;  // byte offset -> takes within the process
};

struct LockTable {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, LockedFile> files;
};

LockTable& TheLockTable() {
  static NoDestructor<LockTable> table;
  return table.get();
}

struct flock ByteRange(short type, uint64_t offset) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = 1;
  return range;
}

FileByteLockResult TryLock(const std::string& path, uint64_t offset) {
  FileByteLockResult result;
  LockTable& table = TheLockTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  LockedFile* file = nullptr;
  std::pair<dev_t, ino_t> key{};
  struct stat known {};
  if (::stat(path.c_str(), &known) == 0) {
    key = {known.st_dev, known.st_ino};
    if (auto found = table.files.find(key); found != table.files.end()) file = &found->second;
  }
  if (file == nullptr) {
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) {
      result.errorNumber = errno;
      return result;
    }
    struct stat opened {};
    ::fstat(descriptor, &opened);
    key = {opened.st_dev, opened.st_ino};
    auto [entry, added] = table.files.try_emplace(key);
    if (!added) {
      // The name led to a file already in the table (it was renamed between the two looks):
      // closing this descriptor would drop the locks held through the first, so it stays
      // open with the process.
    } else {
      entry->second.descriptor = descriptor;
    }
    file = &entry->second;
  }
  if (auto held = file->takes.find(offset); held != file->takes.end()) {
    ++held->second;
    result.taken = true;
    return result;
  }
  struct flock range = ByteRange(F_WRLCK, offset);
  if (::fcntl(file->descriptor, F_SETLK, &range) == 0) {
    file->takes[offset] = 1;
    result.taken = true;
    return result;
  }
  const int failure = errno;
  struct flock holder = ByteRange(F_WRLCK, offset);
  if (::fcntl(file->descriptor, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
    result.holderProcess = holder.l_pid;
  } else if (failure != EAGAIN && failure != EACCES) {
    result.errorNumber = failure;
  }
  if (file->takes.empty()) {
    ::close(file->descriptor);
    table.files.erase(key);
  }
  return result;
}

void Unlock(const std::string& path, uint64_t offset) {
  LockTable& table = TheLockTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  struct stat known {};
  if (::stat(path.c_str(), &known) != 0) return;
  auto found = table.files.find({known.st_dev, known.st_ino});
  if (found == table.files.end()) return;
  LockedFile& file = found->second;
  auto held = file.takes.find(offset);
  if (held == file.takes.end() || --held->second > 0) return;
  file.takes.erase(held);
  struct flock range = ByteRange(F_UNLCK, offset);
  ::fcntl(file.descriptor, F_SETLK, &range);
  if (file.takes.empty()) {
    ::close(file.descriptor);
    table.files.erase(found);
  }
}

std::string CommandLine(int process) {
  std::ifstream in("/proc/" + std::to_string(process) + "/cmdline", std::ios::binary);
  std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!words.empty() && words.back() == '\0') words.pop_back();
  for (char& c : words) {
    if (c == '\0') c = ' ';
  }
  return words;
}

}  // namespace
}  // namespace Zel::Platform

int ZelTryLockFileByte(const char* path, uint64_t offset, int* holderProcess, int* errorNumber) {
  Zel::Platform::FileByteLockResult result;
  try {
    if (path == nullptr) {
      result.errorNumber = EINVAL;
    } else {
      result = Zel::Platform::TryLock(path, offset);
    }
  } catch (...) {
    result = {};
    result.errorNumber = ENOMEM;
  }
  if (holderProcess != nullptr) *holderProcess = result.holderProcess;
  if (errorNumber != nullptr) *errorNumber = result.errorNumber;
  return result.taken ? 1 : 0;
}

void ZelUnlockFileByte(const char* path, uint64_t offset) {
  if (path == nullptr) return;
  try {
    Zel::Platform::Unlock(path, offset);
  } catch (...) {
    // Only the copy of the path can run out of memory; the byte then stays taken.
  }
}

size_t ZelProcessCommandLine(int process, char* buffer, size_t size) {
  std::string line;
  try {
    line = Zel::Platform::CommandLine(process);
  } catch (...) {
    line.clear();
  }
  if (buffer != nullptr && size > 0) {
    const size_t copied = std::min(line.size(), size - 1);
    std::memcpy(buffer, line.data(), copied);
    buffer[copied] = '\0';
  }
  return line.size();
}
