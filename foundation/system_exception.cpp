// SystemException: the system's text for an error code, the code and where it arose.
#include <string>

#include "foundation/orlib_exception.h"
#include "foundation/text_conversion.h"
#include "platform/last_error.h"
#include "platform/system_message.h"

namespace Orlib {
namespace {

constexpr DWORD kDefaultLanguage = 0x0400;  // MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)

// Frees a buffer that FormatMessageW allocated.
struct LocalBufferOwner {
  char16_t* buffer = nullptr;
  LocalBufferOwner() = default;
  // Copying is barred because two owners would free the same buffer.
  LocalBufferOwner(const LocalBufferOwner&) = delete;
  LocalBufferOwner& operator=(const LocalBufferOwner&) = delete;
  // Also runs when copying the text out of the buffer throws.
  ~LocalBufferOwner() {
    if (buffer != nullptr) LocalFree(buffer);
  }
};

// The system's message for `code` without its trailing line ends; empty when it has none.
std::u16string SystemMessageText(uint32_t code) {
  LocalBufferOwner owner;
  // No insert arguments are passed, so inserts must be ignored; placeholders such as %1 then stay
  // in the text.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, kDefaultLanguage, reinterpret_cast<char16_t*>(&owner.buffer), 0, nullptr);
  if (length == 0 || owner.buffer == nullptr) return {};
  // Copies the text before the owner releases the buffer on return.
  std::u16string text(owner.buffer, length);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
  return text;
}

// Widens one char at a time, which is right only for ASCII; it is used for decimal digits.
std::u16string AsciiToWide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// For code 5 and context "Load" the result is the system's text followed by " [ErrorCode #5] in
// Load".
std::u16string SystemErrorDescription(uint32_t code, const char* context) {
  std::u16string description = SystemMessageText(code);
  if (description.empty()) description = u"Unknown system error";
  description += u" [ErrorCode #";
  description += AsciiToWide(std::to_string(code));
  if (context != nullptr && context[0] != '\0') {
    description += u"] in ";
    description += ToWideText(context, -1);
  } else {
    description += u"]";
  }
  return description;
}

}  // namespace

// The description is complete before the base constructor starts, so the recorded entry already
// has the full text.
SystemException::SystemException(uint32_t code, const char* context)
    : OrlibException(SystemErrorDescription(code, context), code, kSystemErrorClass) {}

// The last error is read as an argument, before the constructor's own system calls can overwrite
// it.
void ThrowLastError(const char* context) { throw SystemException(GetLastError(), context); }

void ThrowSystemError(uint32_t code, const char* context) { throw SystemException(code, context); }

}  // namespace Orlib
