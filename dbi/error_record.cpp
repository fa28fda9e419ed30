// Thread-local storage of the error record's texts.
#include "dbi/error_record.h"

#include <string>

#include "platform/code_page.h"

namespace Zel::DBI {
namespace {

struct ThreadRecord {
  bool set = false;
  uint32_t code = 0;
  std::string className;
  std::u16string description;
  std::string detail;
};

thread_local ThreadRecord tRecord;

}  // namespace

void RecordFailure(const char* function, const Status& status) noexcept {
  ThreadRecord& record = tRecord;
  // Set before the texts, so a throw while copying them still leaves a readable record with its
  // code.
  record.set = true;
  record.code = static_cast<uint32_t>(status.code());
  try {
    record.className = StatusClassName(status.code());
    record.description = Platform::FromUtf8(status.message());
    record.detail = function;
  } catch (...) {
    // Out of memory while recording: the texts stay empty but present.
    record.className.clear();
    // A throw midway could leave the new class name beside the previous failure's description, so
    // all three go.
    record.description.clear();
    record.detail.clear();
  }
}

bool ReadLastFailure(ZelDBIError* error) noexcept {
  const ThreadRecord& record = tRecord;
  // On false, `error` is left unwritten.
  if (error == nullptr || !record.set) return false;
  error->errorClass = kZelDbiErrorClass;
  error->errorCode = record.code;
  // The pointers lead into this thread's own strings and hold until its next RecordFailure or its
  // end.
  error->className = record.className.c_str();
  error->reserved = 0;
  error->description = record.description.c_str();
  error->detail = record.detail.c_str();
  return true;
}

}  // namespace Zel::DBI
