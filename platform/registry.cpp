// RegOpenKeyExW, RegQueryValueExW, RegCloseKey over the registry file, and
// ExpandEnvironmentStringsW.
#include "platform/registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/code_page.h"
#include "platform/debug_output.h"
#include "platform/last_error.h"
#include "platform/no_destructor.h"
#include "platform/registry_file.h"

namespace {

using Zel::Platform::FoldRegistryName;
using Zel::Platform::Mutex;
using Zel::Platform::MutexLock;
using Zel::Platform::NoDestructor;
using Zel::Platform::RegistryDocument;
using Zel::Platform::RegistryKey;

constexpr const char* kDefaultRegistryFile = "/etc/zelmediastream/settings.reg";
// One of these bits in samDesired is enough to refuse an open. KEY_READ (0x20019) shares no bit
// with the mask and passes; KEY_ALL_ACCESS (0xF003F) contains KEY_SET_VALUE and is refused.
constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK |
                               0x00010000 /* DELETE */ | 0x00040000 /* WRITE_DAC */ |
                               0x00080000 /* WRITE_OWNER */;
// Limits the length of one report: with 25 errors, 20 are listed and a last line says that 5 more
// follow.
constexpr std::size_t kMaxReportedErrors = 20;

// An open key: the file's contents when it was opened and the key's folded path.
struct OpenKey {
  // Shared, so a query that copied the pointer can go on reading after another thread closes the
  // key.
  std::shared_ptr<const RegistryDocument> document;  // null: no registry file
  std::u16string path;                               // folded full path
};

struct KeyTable {
  Mutex lock;
  // Each handle is the address of the OpenKey it maps to. The map owns that object, so the address
  // cannot be given to another key while this one is open.
  std::unordered_map<HKEY, std::unique_ptr<OpenKey>> open ZEL_GUARDED_BY(lock);
  std::set<std::string> reported ZEL_GUARDED_BY(lock);  // malformed files already reported
};

KeyTable& Keys() {
  static NoDestructor<KeyTable> table;
  return table.get();
}

// The folded path of a predefined root key, empty for any other handle.
std::u16string PredefinedRootPath(HKEY key) {
  // The empty default result is also how the other functions tell an opened key from a root.
  switch (reinterpret_cast<std::uintptr_t>(key)) {
    case 0x80000000u:
      return u"HKEY_CLASSES_ROOT";
    case 0x80000001u:
      return u"HKEY_CURRENT_USER";
    case 0x80000002u:
      return u"HKEY_LOCAL_MACHINE";
    case 0x80000003u:
      return u"HKEY_USERS";
    case 0x80000005u:
      return u"HKEY_CURRENT_CONFIG";
    default:
      return {};
  }
}

bool ReadFile(const char* path, std::string& bytes) {
  // The e in the mode is the C library's close-on-exec flag, which keeps a child program from
  // inheriting the descriptor.
  std::FILE* file = std::fopen(path, "rbe");
  if (file == nullptr) return false;
  char buffer[8192];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, count);
  // fread returns 0 both at the end of the file and on an error, so only the error flag tells a
  // complete read from a broken one. It must be read before fclose ends the stream.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return !failed;
}

void ReportMalformed(const std::string& path, const std::string& bytes,
                     const RegistryDocument& document) {
  KeyTable& table = Keys();
  {
    // The hash of the contents is part of the identity, so a file that was edited but is still
    // malformed is reported again. The zero character separates the parts, since a path cannot
    // contain one.
    const std::string identity = path + '\0' + std::to_string(std::hash<std::string>{}(bytes));
    // The lock covers only the set of reported files; it is released before the text is built and
    // written out.
    MutexLock held(table.lock);
    if (!table.reported.insert(identity).second) return;
  }
  std::string report = "Registry file '" + path + "' is malformed and is ignored:\n";
  for (std::size_t i = 0; i < document.errors.size() && i < kMaxReportedErrors; ++i) {
    report += "  line " + std::to_string(document.errors[i].line) + ": " +
              document.errors[i].message + "\n";
  }
  if (document.errors.size() > kMaxReportedErrors) {
    report += "  (" + std::to_string(document.errors.size() - kMaxReportedErrors) +
              " more malformed lines)\n";
  }
  OutputDebugStringA(report.c_str());
}

// Reads and parses the registry file; null when it is missing, unreadable or malformed.
std::shared_ptr<const RegistryDocument> LoadDocument() {
  const char* variable = std::getenv("ZEL_REGISTRY_FILE");
  const std::string path =
      variable != nullptr && *variable != '\0' ? variable : kDefaultRegistryFile;
  std::string bytes;
  if (!ReadFile(path.c_str(), bytes)) return nullptr;
  auto document = std::make_shared<RegistryDocument>(
      Zel::Platform::ParseRegistryFile(bytes.data(), bytes.size()));
  if (!document->errors.empty()) {
    ReportMalformed(path, bytes, *document);
    return nullptr;
  }
  return document;
}

bool KeyExists(const RegistryDocument& document, const std::u16string& path) {
  if (document.keys.count(path) != 0) return true;
  // A key that only has subkeys in the file exists as their parent.
  const std::u16string prefix = path + u'\\';
  auto below = document.keys.lower_bound(prefix);
  return below != document.keys.end() && below->first.compare(0, prefix.size(), prefix) == 0;
}

// The document and folded path behind a key handle: a predefined root is read from the file
// afresh, an opened key uses what it was opened with.
bool ResolveKey(HKEY key, std::shared_ptr<const RegistryDocument>& document, std::u16string& path) {
  path = PredefinedRootPath(key);
  if (!path.empty()) {
    // The document may be null here and the call still succeeds: a root is a valid handle even
    // without a file, and callers must check the pointer.
    document = LoadDocument();
    return true;
  }
  KeyTable& table = Keys();
  // Document and path are copied under the lock, so the caller does not depend on the table entry
  // afterwards.
  MutexLock held(table.lock);
  auto found = table.open.find(key);
  if (found == table.open.end()) return false;
  document = found->second->document;
  path = found->second->path;
  return true;
}

// Counts UTF-16 units before the terminator; the text must not be null.
std::size_t Length(LPCWSTR text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

}  // namespace

LONG RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, DWORD samDesired, HKEY* result) {
  // After this check *result is cleared at once, so each later failure leaves it null.
  if (result == nullptr || (options & ~REG_OPTION_OPEN_LINK) != 0) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if ((samDesired & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  try {
    // Remembered because ResolveKey has already read the file for a root; reading it again below
    // is needed only for an opened key.
    const bool isPredefined = !PredefinedRootPath(root).empty();
    std::shared_ptr<const RegistryDocument> parentDocument;
    std::u16string path;
    if (!ResolveKey(root, parentDocument, path)) return ERROR_INVALID_HANDLE;
    std::u16string_view sub =
        subKey != nullptr ? std::u16string_view(subKey, Length(subKey)) : std::u16string_view();
    if (!sub.empty() && sub.front() == u'\\') return ERROR_BAD_PATHNAME;
    if (!sub.empty() && sub.back() == u'\\') sub.remove_suffix(1);
    // The file is read whenever a key is opened, so a changed file is seen by the next open.
    auto document = isPredefined ? parentDocument : LoadDocument();
    if (!sub.empty()) {
      if (!document) return ERROR_FILE_NOT_FOUND;
      // The path from ResolveKey is already folded, so only the new part needs folding.
      path += u'\\';
      path += FoldRegistryName(sub);
      if (!KeyExists(*document, path)) return ERROR_FILE_NOT_FOUND;
    } else if (!isPredefined && document && !KeyExists(*document, path)) {
      return ERROR_FILE_NOT_FOUND;
    }
    auto key = std::make_unique<OpenKey>(OpenKey{std::move(document), std::move(path)});
    // The address is taken before the pointer moves into the table; the object itself stays where
    // it is.
    HKEY handle = reinterpret_cast<HKEY>(key.get());
    KeyTable& table = Keys();
    // Locked only now, so that reading and parsing the file does not hold up other threads.
    MutexLock held(table.lock);
    *result = table.open.emplace(handle, std::move(key)).first->first;
    return ERROR_SUCCESS;
  } catch (...) {
    // Exceptions must not leave a function with C linkage, so they become an error code here.
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  try {
    std::shared_ptr<const RegistryDocument> document;
    std::u16string path;
    if (!ResolveKey(key, document, path)) return ERROR_INVALID_HANDLE;
    if (!document) return ERROR_FILE_NOT_FOUND;
    // Unlike KeyExists, this needs the key's own entry: a key that exists only as a parent can be
    // opened but has no values to find.
    auto foundKey = document->keys.find(path);
    if (foundKey == document->keys.end()) return ERROR_FILE_NOT_FOUND;
    const std::u16string name =
        valueName != nullptr ? FoldRegistryName(std::u16string_view(valueName, Length(valueName)))
                             : std::u16string();
    const RegistryKey& values = foundKey->second;
    auto foundValue = values.values.find(name);
    if (foundValue == values.values.end()) return ERROR_FILE_NOT_FOUND;
    const auto& value = foundValue->second;
    // Stored before the size checks, so a size query and an ERROR_MORE_DATA answer deliver the
    // type too.
    if (type != nullptr) *type = value.type;
    const auto size = static_cast<DWORD>(value.data.size());
    if (data == nullptr) {
      if (dataSize != nullptr) *dataSize = size;
      return ERROR_SUCCESS;
    }
    // A four-byte value with a two-byte buffer sets *dataSize to 4 and copies nothing.
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data pointer, which memcpy does not allow even for zero
    // bytes.
    if (size != 0) std::memcpy(data, value.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG RegCloseKey(HKEY key) {
  if (!PredefinedRootPath(key).empty()) return ERROR_SUCCESS;
  // Declared before the lock so that it is destroyed after the lock is released; freeing the
  // document then happens outside it.
  std::unique_ptr<OpenKey> closed;
  KeyTable& table = Keys();
  MutexLock held(table.lock);
  auto found = table.open.find(key);
  if (found == table.open.end()) return ERROR_INVALID_HANDLE;
  closed = std::move(found->second);
  table.open.erase(found);
  return ERROR_SUCCESS;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size) {
  if (src == nullptr || (dst == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    const std::u16string_view text(src, Length(src));
    std::u16string out;
    std::size_t position = 0;
    // Each round copies the plain text before a percent sign and then one reference. With X set to
    // 1, a%X%b copies a, finds the signs at 1 and 3, adds 1 and goes on at 4, giving a1b and a
    // result of 4. Inserted values are not scanned again, since the search runs over src.
    while (position < text.size()) {
      const std::size_t open = text.find(u'%', position);
      if (open == text.npos) {
        out.append(text.substr(position));
        break;
      }
      out.append(text.substr(position, open - position));
      const std::size_t close = text.find(u'%', open + 1);
      if (close == text.npos) {
        // An unfinished reference is copied as it is.
        out.append(text.substr(open));
        break;
      }
      const std::u16string_view name = text.substr(open + 1, close - open - 1);
      const std::string narrowName = Zel::Platform::ToUtf8(name);
      // An empty name or one with an equals sign is not looked up, so %% comes out as %%.
      const char* value = name.empty() || narrowName.find('=') != std::string::npos
                              ? nullptr
                              : std::getenv(narrowName.c_str());
      if (value != nullptr) {
        out += Zel::Platform::FromUtf8(value);
      } else {
        // A variable that is not set keeps its reference, both percent signs included.
        out.append(text.substr(open, close - open + 1));
      }
      // A closing percent sign is used up even when the variable is not set: in %A%B% with A
      // unset, %A% is kept and B% is then an unfinished reference, so B is not looked up.
      position = close + 1;
    }
    if (out.size() + 1 > 0xFFFFFFFFu) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    const auto needed = static_cast<DWORD>(out.size() + 1);
    // The copied length includes the terminator that c_str provides. When the buffer is too small
    // it is left untouched and only the needed size is returned.
    if (dst != nullptr && size >= needed) {
      std::memcpy(dst, out.c_str(), needed * sizeof(WCHAR));
    }
    return needed;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}
