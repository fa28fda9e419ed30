// The registry type rules of the streamer's settings: value read, text expansion, parsing.
#include "frame/registry_settings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/debug_output.h"

namespace Zel {
namespace {

constexpr DWORD kViewMask = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
constexpr std::size_t kInitialValueBuffer = 8;
constexpr std::size_t kMaxExpansionRoom = 0xFFFFFFFFu;

// A value read from the registry: its type and its bytes.
struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Owns a key opened here (never the root) and closes it once.
class OpenedKey {
 public:
  OpenedKey() = default;
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  ~OpenedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::optional<RawValue> QueryValue(HKEY key, const char16_t* valueName) {
  RawValue value;
  value.data.resize(kInitialValueBuffer);
  for (;;) {
    DWORD size = static_cast<DWORD>(value.data.size());
    LONG result = RegQueryValueExW(key, valueName, nullptr, &value.type, value.data.data(), &size);
    if (result == ERROR_SUCCESS) {
      value.data.resize(size);
      return value;
    }
    // A size that does not grow would repeat the same answer for ever.
    if (result != ERROR_MORE_DATA || size <= value.data.size()) return std::nullopt;
    value.data.resize(size);
  }
}

// The UTF-16 text of a text value, one terminating zero character dropped.
std::u16string TextOf(const std::vector<BYTE>& data) {
  std::u16string text(data.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
  if (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

std::u16string ExpandEnvironmentReferences(const std::u16string& text) {
  std::size_t room = text.size() + 256;
  for (;;) {
    if (room > kMaxExpansionRoom) {
      OutputDebugStringA("ClipSizeT failed - Size > MaxSize");
      room = kMaxExpansionRoom;
    }
    std::u16string output(room, u'\0');
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), output.data(), static_cast<DWORD>(room));
    if (needed == 0) return {};
    if (needed > room) {
      if (room == kMaxExpansionRoom) return {};
      room = needed;
      continue;
    }
    // The count includes the terminator.
    output.resize(needed - 1);
    return output;
  }
}

// A signed decimal 32-bit number by the rules of wcstol in base 10, saturating, taken only when
// it fills the whole text after its leading blanks and control characters.
std::optional<int32_t> ParseNumber(const std::u16string& text) {
  std::size_t position = 0;
  while (position < text.size() && text[position] >= 1 && text[position] <= 32) ++position;
  if (position == text.size()) return std::nullopt;

  bool negative = false;
  if (text[position] == u'+' || text[position] == u'-') {
    negative = text[position] == u'-';
    ++position;
  }
  const std::size_t firstDigit = position;
  // Magnitude, capped just above the largest one that fits.
  constexpr int64_t kCap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  while (position < text.size() && text[position] >= u'0' && text[position] <= u'9') {
    magnitude = magnitude * 10 + (text[position] - u'0');
    if (magnitude > kCap) magnitude = kCap;
    ++position;
  }
  // No digits: the conversion consumes nothing.
  if (position == firstDigit || position != text.size()) return std::nullopt;
  if (negative) return static_cast<int32_t>(-magnitude);
  return static_cast<int32_t>(std::min<int64_t>(magnitude, std::numeric_limits<int32_t>::max()));
}

uint32_t LittleEndian32(const std::vector<BYTE>& data) {
  return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
         uint32_t{data[3]} << 24;
}

std::optional<int32_t> NumberOf(const RawValue& value) {
  switch (value.type) {
    case REG_DWORD:
    case REG_BINARY:
      if (value.data.size() != 4) return std::nullopt;
      return static_cast<int32_t>(LittleEndian32(value.data));
    case REG_DWORD_BIG_ENDIAN:
      if (value.data.size() != 4) return std::nullopt;
      return static_cast<int32_t>(uint32_t{value.data[3]} | uint32_t{value.data[2]} << 8 |
                                  uint32_t{value.data[1]} << 16 | uint32_t{value.data[0]} << 24);
    case REG_QWORD: {
      if (value.data.size() != 8) return std::nullopt;
      uint64_t bits = 0;
      for (int i = 7; i >= 0; --i) bits = bits << 8 | value.data[i];
      const auto number = static_cast<int64_t>(bits);
      if (number < std::numeric_limits<int32_t>::min() ||
          number > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
      }
      return static_cast<int32_t>(number);
    }
    case REG_SZ:
      return ParseNumber(TextOf(value.data));
    case REG_EXPAND_SZ:
      return ParseNumber(ExpandEnvironmentReferences(TextOf(value.data)));
    default:
      return std::nullopt;
  }
}

std::optional<int32_t> ReadNumber(const RegistryRoot& root, const char16_t* subKeyPath,
                                  const char16_t* valueName, DWORD& type) {
  DWORD view = root.access & kViewMask;
  if (view == 0) view = KEY_WOW64_64KEY;
  const DWORD needed = view | KEY_QUERY_VALUE;

  OpenedKey opened;
  HKEY key = root.key;
  const bool emptyPath = subKeyPath == nullptr || subKeyPath[0] == u'\0';
  if (!emptyPath || (root.access & needed) != needed) {
    if (RegOpenKeyExW(root.key, subKeyPath, 0, needed, opened.out()) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    key = opened.get();
  }
  std::optional<RawValue> value = QueryValue(key, valueName);
  if (!value) return std::nullopt;
  type = value->type;
  return NumberOf(*value);
}

}  // namespace

DWORD ReadRegistryDword(const RegistryRoot& root, const char16_t* subKeyPath,
                        const char16_t* valueName, int32_t& output, int32_t defaultValue) noexcept {
  try {
    DWORD type = REG_NONE;
    if (std::optional<int32_t> number = ReadNumber(root, subKeyPath, valueName, type)) {
      output = *number;
      return type;
    }
  } catch (...) {
    // Only an allocation can fail here; the setting then keeps its default like any other
    // unreadable value.
  }
  output = defaultValue;
  return 0;
}

}  // namespace Zel
