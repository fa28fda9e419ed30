// Shared parts of the fuzz targets: the failure report, a temporary directory per process, and
// byte strings for wide interfaces.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Ends the run as a crash with what failed and why, so that the fuzzer keeps the input.
#define ZEL_FUZZ_CHECK(condition, detail)                          \
  do {                                                             \
    if (!(condition)) {                                            \
      ::Zel::Fuzz::Fail(__FILE__, __LINE__, #condition, (detail)); \
    }                                                              \
  } while (false)

namespace Zel::Fuzz {

[[noreturn]] void Fail(const char* file, int line, const char* condition,
                       const std::string& detail);

// A directory of this process below $TMPDIR (else the system's temporary directory), made at
// the first call and removed with its contents when the process exits normally.
const std::filesystem::path& ProcessTempDir();

// Each byte as one UTF-16 code unit, so that any byte string reaches a wide interface unchanged.
std::u16string Widen(std::string_view bytes);

}  // namespace Zel::Fuzz
