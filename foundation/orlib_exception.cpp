// The base of the exception family, its date/time and recording database kinds.
#include "foundation/orlib_exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "foundation/exception_history.h"
#include "foundation/text_conversion.h"

namespace Orlib {
namespace {

constexpr uint32_t kDateTimeWideMessageCode = 13;
constexpr uint32_t kDateTimeNarrowMessageCode = 2;

// Building a string_view from a null pointer is undefined, so null becomes an empty view first.
std::string_view TextOrEmpty(const char* text) {
  return text == nullptr ? std::string_view{} : std::string_view{text};
}

std::u16string_view TextOrEmpty(const char16_t* text) {
  return text == nullptr ? std::u16string_view{} : std::u16string_view{text};
}

}  // namespace

// If a conversion throws, that exception replaces this one and nothing is recorded for the
// unfinished object.
OrlibException::OrlibException(std::u16string_view message, uint32_t errorCode, uint32_t errorClass,
                               std::string_view detail)
    : ErrorClass(errorClass),
      ErrorCode(errorCode),
      Message(ToNarrowText(message)),
      Description(message),
      Detail(detail) {
  // Must stay last, when all fields are filled. Parts of a derived class do not exist yet at this
  // point.
  ExceptionHistory::RecordIfActive(*this);
}

OrlibException::OrlibException(std::string_view message, uint32_t errorCode, uint32_t errorClass,
                               std::string_view detail)
    : ErrorClass(errorClass),
      ErrorCode(errorCode),
      Message(message),
      Description(ToWideText(message)),
      Detail(detail) {
  ExceptionHistory::RecordIfActive(*this);
}

OrlibException::~OrlibException() = default;

// Points into Message, so changing or assigning Message makes an earlier result invalid.
const char* OrlibException::what() const noexcept { return Message.c_str(); }

std::string OrlibException::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle returns a malloc buffer that the caller must free; the owner does so even if
  // building the string throws.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  // Falls back to the mangled name when demangling fails, so the result still identifies the type.
  return status == 0 && demangled != nullptr ? std::string(demangled.get()) : std::string(mangled);
}

EOrlibDateTime::EOrlibDateTime(std::u16string_view message)
    : OrlibException(message, kDateTimeWideMessageCode, kDateTimeErrorClass) {}

EOrlibDateTime::EOrlibDateTime(std::string_view message)
    : OrlibException(message, kDateTimeNarrowMessageCode, kDateTimeErrorClass) {}

// The base is built, and recorded, before ReportedClassName is set. The description supplies both
// Message and Description.
DBIException::DBIException(uint32_t errorClass, uint32_t errorCode, const char* reportedClassName,
                           const char16_t* description, const char* detail)
    : OrlibException(TextOrEmpty(description), errorCode, errorClass, TextOrEmpty(detail)),
      ReportedClassName(TextOrEmpty(reportedClassName)) {}

// Replaces the C++ type name with the name reported for the error, which may be empty.
std::string DBIException::ClassName() const { return ReportedClassName; }

}  // namespace Orlib
