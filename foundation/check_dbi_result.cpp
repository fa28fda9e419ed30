// CheckDBIResult: turns a failed status of the recording database library into DBIException.
#include "foundation/orlib_exception.h"
#include "outside/zel_dbi.h"

namespace Orlib {

void CheckDBIResult(uint8_t status) {
  if (status != 0) return;
  ZelDBIError error{};
  if (ZelDBIGetLastError(&error) == 0) {
    // A failure without a record must not pass as success: raise it with a fixed text.
    throw DBIException(0, 0, "Orlib::DBIException", kNoDBIErrorRecordDescription, nullptr);
  }
  throw DBIException(error.errorClass, error.errorCode, error.className, error.description,
                     error.detail);
}

}  // namespace Orlib
