// FormatMessageW over a table of system message texts, and LocalFree.
#include "platform/system_message.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/last_error.h"

namespace {

// Turns an error or result code into its English text by scanning two constant tables.
// FormatMessageW checks the request first, then has FindMessage reduce the code and search the
// system errors before the other results. The text it gets is a view of static storage, which it
// copies with a terminator either into the caller's buffer or into one from calloc. LocalFree
// releases that second kind, so the two functions must keep using the same allocator.
struct MessageEntry {
  DWORD code;
  std::u16string_view text;
};

// System error codes (facility 7 results map onto these).
constexpr MessageEntry kSystemErrors[] = {
    {0, u"The operation completed successfully.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {161, u"The specified path is invalid.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {288, u"Attempt to release mutex not owned by caller.\r\n"},
    {317,
     u"The system cannot find message text for message number 0x%1 in the message file for "
     u"%2.\r\n"},
    {534, u"Arithmetic result exceeded 32 bits.\r\n"},
    {1004, u"Invalid flags.\r\n"},
    {1010, u"The configuration registry key is invalid.\r\n"},
    {1011, u"The configuration registry key could not be opened.\r\n"},
    {1012, u"The configuration registry key could not be read.\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
};

// Result codes of other facilities.
constexpr MessageEntry kResults[] = {
    {0x80004001u, u"Not implemented\r\n"},   {0x80004002u, u"No such interface supported\r\n"},
    {0x80004003u, u"Invalid pointer\r\n"},   {0x80004004u, u"Operation aborted\r\n"},
    {0x80004005u, u"Unspecified error\r\n"}, {0x8000FFFFu, u"Catastrophic failure\r\n"},
};

// A linear scan, so the tables need no order; if a code stood twice, the first entry would win.
// The pointer returned leads into a constant table and stays valid for the whole run.
const std::u16string_view* FindIn(const MessageEntry* begin, const MessageEntry* end, DWORD code) {
  for (const MessageEntry* entry = begin; entry != end; ++entry) {
    if (entry->code == code) return &entry->text;
  }
  return nullptr;
}

// 0x80070057 matches the mask and becomes 0x57, which is 87, "The parameter is incorrect."
// 0x80004005 does not match, keeps its value, misses the first table and is found in the second.
const std::u16string_view* FindMessage(DWORD code) {
  // A result of facility 7 carries a system error code in its low 16 bits.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  if (const auto* text = FindIn(std::begin(kSystemErrors), std::end(kSystemErrors), code)) {
    return text;
  }
  return FindIn(std::begin(kResults), std::end(kResults), code);
}

}  // namespace

// Nothing is written through buffer until the checks and the allocation have succeeded, so a
// failed call leaves the caller's memory or pointer as it was.
DWORD FormatMessageW(DWORD flags, const void* /*source*/, DWORD messageId, DWORD /*languageId*/,
                     LPWSTR buffer, DWORD size, void* /*arguments*/) {
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
      (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0 ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string_view* found = FindMessage(messageId);
  if (found == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const std::u16string_view text = *found;
  // Inserts are not expanded; a text that has them is returned only when the caller asked for
  // them to stay.
  if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && text.find(u'%') != text.npos) {
    // Message 317, with its %1 and %2, ends here when inserts are not ignored, before the buffer
    // size is looked at.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Counted in characters: "Access is denied.\r\n" has 19, so it needs 20 with the terminator.
  const std::size_t needed = text.size() + 1;
  WCHAR* target = buffer;
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    // Here size is a minimum, not a limit: for those 20 characters, size 0 allocates 20 and size
    // 64 allocates 64.
    const std::size_t count = needed > size ? needed : size;
    target = static_cast<WCHAR*>(std::calloc(count, sizeof(WCHAR)));
    if (target == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<LPWSTR*>(buffer) = target;
  } else if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target, text.data(), text.size() * sizeof(WCHAR));
  // The copy above takes only the view's characters, so the terminator has to be stored
  // separately.
  target[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}
