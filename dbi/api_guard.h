// The frame of every exported function: the test hook, the catch-all that keeps exceptions
// inside the library, and the turning of a Status into the status byte and the error record.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "dbi/error_record.h"
#include "dbi/failure_hook.h"
#include "dbi/status.h"

namespace Zel::DBI {

template <typename Body>
uint8_t RunExported(const char* function, Body&& body) noexcept {
  try {
    if (ConsumeFailure(function)) {
      RecordFailure(function, Status(StatusCode::kInjectedFault,
                                     std::string("injected failure of ") + function));
      return 0;
    }
    const Status status = body();
    if (status.ok()) return 1;
    RecordFailure(function, status);
  } catch (const std::bad_alloc&) {
    RecordFailure(function, Status::Internal("out of memory"));
  } catch (const std::exception& failure) {
    RecordFailure(function, Status::Internal(failure.what()));
  } catch (...) {
    RecordFailure(function, Status::Internal("unexpected failure"));
  }
  return 0;
}

// A null pointer argument named `name`.
inline Status NullArgument(const char* name) {
  return Status::InvalidArgument(std::string("argument '") + name + "' is null");
}

}  // namespace Zel::DBI
