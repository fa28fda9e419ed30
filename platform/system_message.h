// System message texts for error and result codes (FormatMessageW) and the buffers it allocates.
#pragma once

#include "platform/export.h"
#include "platform/win_types.h"

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0xFF;

// Language identifiers: any is accepted, every text is English.
inline constexpr DWORD LANG_NEUTRAL = 0;
inline constexpr DWORD SUBLANG_DEFAULT = 1;
constexpr DWORD MAKELANGID(DWORD primary, DWORD sub) { return (sub << 10) | primary; }

extern "C" {
// Only FORMAT_MESSAGE_FROM_SYSTEM is supported (source is ignored): the text of a system error
// code or of a result code (0x8007xxxx gives the text of system error xxxx), ending in "\r\n" as
// the system's texts do. A text with inserts needs FORMAT_MESSAGE_IGNORE_INSERTS and keeps them
// as they are. With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really an LPWSTR* and receives a
// buffer of at least size characters that the caller frees with LocalFree; otherwise the text and
// its terminator must fit in size characters (else ERROR_INSUFFICIENT_BUFFER). Returns the
// characters stored without the terminator, or 0 with the last error: ERROR_MR_MID_NOT_FOUND for
// a code without text, ERROR_INVALID_PARAMETER.
ZEL_EXPORT DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                                LPWSTR buffer, DWORD size, void* arguments);

// Frees a buffer that FormatMessageW allocated; null is allowed. Returns null.
ZEL_EXPORT void* LocalFree(void* memory);
}
