// Read-only registry over a text file in the registry editor's export format.
//
// The file is named by the environment variable ZEL_REGISTRY_FILE, else
// /etc/zelmediastream/settings.reg, and is read each time a key is opened, so an open key keeps
// the contents it was opened with. A missing file, key or value gives ERROR_FILE_NOT_FOUND; a
// malformed file is reported once on the debugger output and treated as missing. Key and value
// names compare without regard to case.
#pragma once

#include "platform/export.h"
#include "platform/win_types.h"

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights. Rights that would change the registry are refused with ERROR_ACCESS_DENIED.
inline constexpr DWORD KEY_QUERY_VALUE = 0x0001;
inline constexpr DWORD KEY_SET_VALUE = 0x0002;
inline constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr DWORD KEY_NOTIFY = 0x0010;
inline constexpr DWORD KEY_CREATE_LINK = 0x0020;
inline constexpr DWORD KEY_WOW64_64KEY = 0x0100;
inline constexpr DWORD KEY_WOW64_32KEY = 0x0200;
inline constexpr DWORD KEY_READ = 0x20019;
inline constexpr DWORD KEY_WRITE = 0x20006;
inline constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

// Option of RegOpenKeyExW; accepted and ignored (the file holds no links).
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x0008;

extern "C" {
// Opens root\subKey (subKey null or empty: the root itself) and stores the new key in *result.
// root is a predefined key (HKEY_LOCAL_MACHINE, ...) or a key this function opened. Returns
// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (no file, no such key, malformed file),
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER or ERROR_ACCESS_DENIED (write rights asked).
ZEL_EXPORT LONG RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, DWORD samDesired,
                              HKEY* result);

// Reads a value of the key (valueName null or empty: the default value "@"). type, when not null,
// receives the value's type. With data null and dataSize not null, *dataSize receives the size in
// bytes. With data not null, *dataSize gives the buffer's size: a buffer that is too small gives
// ERROR_MORE_DATA with the needed size in *dataSize; otherwise the bytes are copied and *dataSize
// receives their count. Text types hold UTF-16 with their terminating zero character(s), as
// written in the file. reserved must be null.
ZEL_EXPORT LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type,
                                 BYTE* data, DWORD* dataSize);

// Closes a key opened by RegOpenKeyExW; closing a predefined key succeeds and does nothing.
ZEL_EXPORT LONG RegCloseKey(HKEY key);

// Replaces each %NAME% of src by the value of the environment variable NAME; a reference to a
// variable that is not set, and a lone %, stay as they are. Returns the size of the whole
// expansion in characters including the terminator; the text is written only when it fits in size
// characters. Returns 0 with the last error set on failure.
ZEL_EXPORT DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size);
}
