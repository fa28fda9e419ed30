// Assertion reports of the counted pointers and the storage of wrapped objects.
#include "foundation/Utils/ComPointerUtils.h"

#include <cstring>
#include <string>

#include "platform/debug_output.h"

namespace Orlib {

void ReportAssertion(const char* expression, const char* source, unsigned line) noexcept {
  try {
    std::string text(source != nullptr ? source : "");
    text += '(';
    text += std::to_string(line);
    text += "): Assertion failed: ";
    text += expression != nullptr ? expression : "";
    text += '\n';
    OutputDebugStringA(text.c_str());
  } catch (...) {
    // Out of memory while reporting: the fixed part still reaches the debugger.
    OutputDebugStringA("Assertion failed\n");
  }
}

void* AllocateZeroFilled(std::size_t size) {
  void* storage = ::operator new(size);
  std::memset(storage, 0, size);
  return storage;
}

void FreeZeroFilled(void* storage) noexcept { ::operator delete(storage); }

}  // namespace Orlib
