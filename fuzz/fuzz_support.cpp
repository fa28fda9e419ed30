// Failure reports, the per-process temporary directory and byte widening of the targets.
#include "fuzz/fuzz_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

namespace Zel::Fuzz {
namespace {

// Ends a failed check with a report on stderr, keeps one temporary directory per process and
// widens byte strings. The directory's path sits in a function-local static that stays empty until
// the first ProcessTempDir call fills it and registers the exit handler, which reads the same
// slot. Because abort runs no exit handlers, a failed check leaves the directory on disk.
std::filesystem::path& TempDirSlot() {
  static std::filesystem::path path;
  return path;
}

void RemoveTempDir() {
  std::error_code ignored;
  if (!TempDirSlot().empty()) std::filesystem::remove_all(TempDirSlot(), ignored);
}

std::filesystem::path MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  const std::filesystem::path root = base != nullptr && *base != '\0'
                                         ? std::filesystem::path(base)
                                         : std::filesystem::temp_directory_path();
  std::random_device entropy;
  std::mt19937_64 random(
      entropy() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate =
        root / ("zel-fuzz-" + std::to_string(random() % 1000000000000ull));
    // create_directories returns true only when it made a directory, so a name already taken draws
    // another number. Fail never returns, which is why nothing follows it.
    std::error_code error;
    if (std::filesystem::create_directories(candidate, error)) return candidate;
  }
  Fail(__FILE__, __LINE__, "create_directories", "no temporary directory below " + root.string());
}

}  // namespace

void Fail(const char* file, int line, const char* condition, const std::string& detail) {
  std::fprintf(stderr, "\n==== fuzz check failed at %s:%d: %s\n==== %s\n", file, line, condition,
               detail.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::filesystem::path& ProcessTempDir() {
  std::filesystem::path& path = TempDirSlot();
  if (path.empty()) {
    path = MakeTempDir();
    // Registered after the static path was constructed, so the handler runs before that path is
    // destroyed.
    std::atexit(RemoveTempDir);
  }
  return path;
}

std::u16string Widen(std::string_view bytes) {
  std::u16string wide(bytes.size(), u'\0');
  // Without the unsigned cast, a signed char 0xE4 would become 0xFFE4 instead of 0x00E4.
  for (size_t i = 0; i < bytes.size(); ++i) wide[i] = static_cast<unsigned char>(bytes[i]);
  return wide;
}

}  // namespace Zel::Fuzz
