// The exception family of the component: OrlibException and its kinds SystemException,
// EOrlibDateTime and DBIException, and the helpers that raise them.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace Orlib {

// Error classes carried in OrlibException::ErrorClass.
inline constexpr uint32_t kSystemErrorClass = 2;
inline constexpr uint32_t kDateTimeErrorClass = 5;

// Root of the family. Every exception owns copies of its texts; constructing one (but not
// copying it) records it in the process-wide ExceptionHistory. Thrown by value.
class OrlibException : public std::exception {
 public:
  // Wide message form: Description is the message, Message its ANSI code page form.
  OrlibException(std::u16string_view message, uint32_t errorCode, uint32_t errorClass,
                 std::string_view detail = {});
  // Narrow message form: Message is the message, Description its wide form.
  OrlibException(std::string_view message, uint32_t errorCode, uint32_t errorClass,
                 std::string_view detail = {});
  OrlibException(const OrlibException&) = default;
  OrlibException& operator=(const OrlibException&) = default;
  ~OrlibException() override;

  // The narrow Message, valid while the exception lives.
  const char* what() const noexcept override;

  // A new text naming the exception's class: the qualified name of the dynamic type (while
  // the base constructor runs, that is "Orlib::OrlibException").
  virtual std::string ClassName() const;

  uint32_t ErrorClass;         // 2 system, 5 date/time, else the recording database's class
  uint32_t ErrorCode;          // code within the class
  std::string Message;         // narrow text (ANSI code page) that what() returns
  std::u16string Description;  // the message in wide characters
  std::string Detail;          // second text of a recording database error; else empty
};

// A failed operating-system call or bounded string operation. ErrorClass 2, ErrorCode the
// system error or result code; Description is the system's text for the code (or "Unknown
// system error"), then " [ErrorCode #<code>", then "] in <context>" or "]".
class SystemException : public OrlibException {
 public:
  explicit SystemException(uint32_t code, const char* context = nullptr);
};

// A date/time value out of range or a bad formatter mode. ErrorClass 5; ErrorCode 13 for a
// wide message, 2 for a narrow one.
class EOrlibDateTime : public OrlibException {
 public:
  explicit EOrlibDateTime(std::u16string_view message);
  explicit EOrlibDateTime(std::string_view message);
};

// A failure that the recording database library reported through its error record.
class DBIException : public OrlibException {
 public:
  // Null texts are taken as empty.
  DBIException(uint32_t errorClass, uint32_t errorCode, const char* reportedClassName,
               const char16_t* description, const char* detail);
  // Returns ReportedClassName.
  std::string ClassName() const override;

  std::string ReportedClassName;  // the class name that the library gives for the error
};

// Throws SystemException with the calling thread's last error code and `context`.
[[noreturn]] void ThrowLastError(const char* context);

// Throws SystemException with `code` and `context`.
[[noreturn]] void ThrowSystemError(uint32_t code, const char* context);

// Description of a DBIException raised for a failed call that left no error record.
inline constexpr char16_t kNoDBIErrorRecordDescription[] =
    u"recording database call failed without an error record";

// Checks a status byte returned by a recording database function (non-zero means success).
// On failure throws DBIException from the thread's error record; when the library left no
// record, throws DBIException with kNoDBIErrorRecordDescription (class and code 0), so that
// a failure never passes as success.
void CheckDBIResult(uint8_t status);

}  // namespace Orlib
