// The calling thread's error record of the store library as plain texts, for the store's tests,
// the test programs that run in processes of their own and the benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "outside/zel_dbi.h"
#include "platform/code_page.h"

namespace Zel::DBI::Testing {

struct LastError {
  bool present = false;
  uint32_t errorClass = 0;
  uint32_t errorCode = 0;
  std::string className;
  std::string description;
  std::string detail;

  // "description (detail)", or "no error record" when there is none.
  std::string Text() const {
    if (!present) return "no error record";
    return detail.empty() ? description : description + " (" + detail + ")";
  }
};

inline LastError ReadLastError() {
  ZelDBIError error{};
  LastError last;
  if (!ZelDBIGetLastError(&error)) return last;
  last.present = true;
  last.errorClass = error.errorClass;
  last.errorCode = error.errorCode;
  last.className = error.className != nullptr ? error.className : "";
  last.description = error.description != nullptr ? Platform::ToUtf8(error.description) : "";
  last.detail = error.detail != nullptr ? error.detail : "";
  return last;
}

}  // namespace Zel::DBI::Testing
