// Parser of registry files in the registry editor's export format.
#include "platform/registry_file.h"

#include <string>

#include "platform/code_page.h"
#include "platform/utf.h"

namespace Zel::Platform {
namespace {

using Internal::Utf8Reader;

// Turns the bytes of a registry file into a RegistryDocument in stages. DecodeText makes UTF-16 of
// the bytes, SplitLines cuts that into physical lines, ParseRegistryFile checks the header and
// joins continued lines, and LineParser stores each logical line in the document. The current key
// and the deleted-section flag belong to ParseRegistryFile and are shared with the parser by
// reference, because a value line has a meaning only after a section line. A malformed line adds
// an error and parsing goes on, while undecodable bytes, a missing header or a continuation with
// nothing after it ends the work.
constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";

// Stored paths begin with these spellings whatever the case in the file. Short forms such as HKLM
// are not in the list, so they are rejected as unknown roots.
constexpr std::u16string_view kRootNames[] = {
    u"HKEY_CLASSES_ROOT", u"HKEY_CURRENT_USER",   u"HKEY_LOCAL_MACHINE",
    u"HKEY_USERS",        u"HKEY_CURRENT_CONFIG",
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Strips spaces and tabs only. The result is a view into the caller's text and lives no longer
// than that text; a text of blanks alone becomes empty.
std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Returns -1 for a character that is no hexadecimal digit, so callers must test the sign before
// using the result.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Folding keeps the length, so a match means the prefix takes exactly its own number of units, and
// callers may cut 6 units after "dword:" or 4 after "hex:".
bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         FoldRegistryName(text.substr(0, prefix.size())) == FoldRegistryName(prefix);
}

// Decodes the file's bytes to UTF-16: UTF-16LE after its byte-order mark, else UTF-8 (its
// byte-order mark skipped). Returns false, with an error, for bytes that are not valid text.
bool DecodeText(const unsigned char* bytes, std::size_t size, std::u16string& text,
                std::vector<RegistryParseError>& errors) {
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    // After the two-byte mark each character unit takes two bytes, so an odd size means half a
    // unit at the end: FF FE 57 is refused.
    if (size % 2 != 0) {
      errors.push_back({1, "UTF-16 file with an odd number of bytes"});
      return false;
    }
    // The mark is one of the size / 2 units; a file that holds just the mark reserves 0.
    text.reserve(size / 2 - 1);
    for (std::size_t i = 2; i + 1 < size; i += 2) {
      // The low byte comes first: 25 00 becomes U+0025, the percent sign.
      text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return true;
  }
  if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    errors.push_back({1, "big-endian UTF-16 files are not supported"});
    return false;
  }
  std::size_t start = 0;
  // A mark left in the text would stand before the header as U+FEFF, which Trim does not remove,
  // and the header comparison would fail.
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
  Utf8Reader reader(bytes + start, size - start);
  std::size_t line = 1;
  char32_t codePoint = 0;
  while (reader.Next(codePoint)) {
    if (!reader.lastWasValid()) {
      errors.push_back({line, "invalid UTF-8"});
      return false;
    }
    if (codePoint == U'\n') ++line;
    // A code point above U+FFFF needs two units, so there is room for a surrogate pair; append
    // takes only as many units as EncodeUtf16 reports.
    char16_t units[2];
    text.append(units, static_cast<std::size_t>(Internal::EncodeUtf16(codePoint, units)));
  }
  return true;
}

// Splits text into physical lines at CR LF, LF or CR.
std::vector<std::u16string_view> SplitLines(std::u16string_view text) {
  std::vector<std::u16string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'\r' && text[i] != u'\n') continue;
    lines.push_back(text.substr(start, i - start));
    // CR LF counts as one line end. Taken as two it would add an empty line after each line and
    // shift the reported line numbers.
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  // Keeps a last line that has no line end. A text that does end in one gets no extra empty line:
  // "a\r\nb" and "a\r\nb\r\n" both give two lines.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Adds the units low byte first and no terminator; ParseValue appends that itself.
void AppendUtf16Le(std::u16string_view text, std::vector<BYTE>& data) {
  for (char16_t unit : text) {
    data.push_back(static_cast<BYTE>(unit & 0xFF));
    data.push_back(static_cast<BYTE>(unit >> 8));
  }
}

// Parses one logical line; reports a malformed line through `fail`.
class LineParser {
 public:
  // Both pointers are dereferenced here and kept as references, so they must not be null and must
  // outlive the parser.
  LineParser(RegistryDocument& document, std::u16string* currentKey, bool* inDeletedKey)
      : document_(document), currentKey_(*currentKey), inDeletedKey_(*inDeletedKey) {}

  // Returns an error message, empty when the line is well-formed.
  std::string Parse(std::u16string_view line) {
    line = Trim(line);
    // An empty message stands for success, so blank lines and comments pass without touching the
    // document.
    if (line.empty() || line.front() == u';') return {};
    if (line.front() == u'[') return ParseSection(line);
    if (line.front() == u'"' || line.front() == u'@') return ParseValue(line);
    return "unexpected text (expected a [key] section, a value or a comment)";
  }

 private:
  std::string ParseSection(std::u16string_view line) {
    // Takes the last bracket, so a key name may itself contain ']'.
    const std::size_t close = line.rfind(u']');
    if (close == line.npos) return "key section without closing ']'";
    const std::u16string_view rest = Trim(line.substr(close + 1));
    if (!rest.empty() && rest.front() != u';') return "unexpected text after ']'";
    std::u16string_view path = line.substr(1, close - 1);
    const bool remove = !path.empty() && path.front() == u'-';
    if (remove) path.remove_prefix(1);
    // One trailing backslash is allowed: [HKEY_USERS\] names the same key as [HKEY_USERS].
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    const std::size_t slash = path.find(u'\\');
    // Without a backslash slash is npos and the whole path is the root.
    const std::u16string_view root = path.substr(0, slash);
    std::u16string canonical;
    for (std::u16string_view name : kRootNames) {
      if (FoldRegistryName(root) == FoldRegistryName(name)) canonical = name;
    }
    if (canonical.empty()) return "unknown root key '" + ToUtf8(root) + "'";
    if (slash != path.npos) {
      const std::u16string_view subPath = path.substr(slash + 1);
      // In HKEY_LOCAL_MACHINE\SOFTWARE\\Test the two backslashes in a row enclose a key name of no
      // characters.
      if (subPath.empty() || subPath.find(u"\\\\") != subPath.npos) return "empty key name in path";
      canonical += u'\\';
      canonical += subPath;
    }
    const std::u16string folded = FoldRegistryName(canonical);
    if (remove) {
      auto& keys = document_.keys;
      // Walks the whole map because subkeys need not follow their parent directly: "OLD X" sorts
      // between "OLD" and "OLD\CHILD", as a space is less than a backslash.
      for (auto it = keys.begin(); it != keys.end();) {
        // The backslash test keeps OLDER when OLD is deleted. The size test must come first so
        // that the unit after the prefix exists.
        const bool below = it->first.size() > folded.size() &&
                           it->first.compare(0, folded.size(), folded) == 0 &&
                           it->first[folded.size()] == u'\\';
        // erase returns the iterator after the removed entry; advancing the erased one would be
        // undefined.
        it = (it->first == folded || below) ? keys.erase(it) : std::next(it);
      }
      // The empty key is what makes ParseValue refuse the values that follow; the flag only
      // selects the message.
      currentKey_.clear();
      inDeletedKey_ = true;
      return {};
    }
    // A section that appears again continues the same key, and its path keeps the spelling of the
    // first appearance.
    RegistryKey& key = document_.keys[folded];
    if (key.path.empty()) key.path = canonical;
    currentKey_ = folded;
    inDeletedKey_ = false;
    return {};
  }

  std::string ParseValue(std::u16string_view line) {
    if (currentKey_.empty()) {
      return inDeletedKey_ ? "value in the section of a deleted key" : "value before any key";
    }
    // Stays empty for @, which makes the default value the one stored under the empty name.
    std::u16string name;
    std::size_t position = 0;
    if (line.front() == u'@') {
      position = 1;
    } else {
      std::string error = ParseQuoted(line, position, name);
      if (!error.empty()) return "value name: " + error;
    }
    while (position < line.size() && IsBlank(line[position])) ++position;
    if (position >= line.size() || line[position] != u'=')
      return "expected '=' after the value name";
    std::u16string_view data = Trim(line.substr(position + 1));

    RegistryValue value;
    std::string error;
    bool remove = false;
    if (!data.empty() && data.front() == u'"') {
      std::size_t end = 0;
      std::u16string text;
      error = ParseQuoted(data, end, text);
      // The rest is examined only after the closing quote was found, since before that end marks
      // no end of the value.
      if (error.empty()) error = CheckTrailing(data.substr(end));
      value.type = 1;  // REG_SZ
      AppendUtf16Le(text, value.data);
      // The length is given explicitly because a view made from the literal alone would stop at
      // the zero and add nothing. The text "64" thus takes 6 bytes.
      AppendUtf16Le(std::u16string_view(u"\0", 1), value.data);
    } else if (StartsWithFolded(data, u"dword:")) {
      error = ParseDword(data.substr(6), value);
    } else if (StartsWithFolded(data, u"hex:")) {
      value.type = 3;  // REG_BINARY
      error = ParseBytes(data.substr(4), value.data);
    } else if (StartsWithFolded(data, u"hex(")) {
      // The search cannot match before unit 4, so close - 4 does not wrap; "hex():" gives empty
      // digits, which ParseType refuses.
      const std::size_t close = data.find(u"):");
      if (close == data.npos) return "hex(type) without '):'";
      error = ParseType(data.substr(4, close - 4), value.type);
      if (error.empty()) error = ParseBytes(data.substr(close + 2), value.data);
    } else if (!data.empty() && data.front() == u'-') {
      remove = true;
      error = CheckTrailing(data.substr(1));
    } else {
      return "unknown value form (expected \"text\", dword:, hex:, hex(type): or -)";
    }
    // Returning before the map is touched means a half-read value is not stored.
    if (!error.empty()) return error;
    // ParseSection has already created this key, so the lookup finds it and adds none.
    auto& values = document_.keys[currentKey_].values;
    if (remove) {
      // Deleting a name that is not there does nothing and is no error.
      values.erase(FoldRegistryName(name));
    } else {
      // Replaces type and data together, so the later of two values with the same folded name
      // wins.
      values[FoldRegistryName(name)] = std::move(value);
    }
    return {};
  }

  // Reads "..." starting at text[position] with the escapes \\ and \"; position ends after it.
  static std::string ParseQuoted(std::u16string_view text, std::size_t& position,
                                 std::u16string& out) {
    // The caller guarantees that text[position] is the opening quote.
    ++position;  // the opening quote
    while (position < text.size()) {
      const char16_t c = text[position++];
      if (c == u'"') return {};
      if (c == u'\\') {
        // A backslash as the last character has nothing to escape, so the text counts as
        // unterminated.
        if (position >= text.size()) break;
        const char16_t escaped = text[position++];
        // A path must be written with doubled backslashes: "C:\dir" fails at \d.
        if (escaped != u'\\' && escaped != u'"') {
          return "unknown escape sequence '\\" + ToUtf8(std::u16string_view(&escaped, 1)) + "'";
        }
        out += escaped;
        continue;
      }
      out += c;
    }
    return "unterminated quoted text";
  }

  // What may follow a complete value: blanks and a comment.
  static std::string CheckTrailing(std::u16string_view rest) {
    rest = Trim(rest);
    if (!rest.empty() && rest.front() != u';') return "unexpected text after the value";
    return {};
  }

  // Cuts at the first semicolon, which suits digits only. Quoted text may contain semicolons, so
  // it goes through CheckTrailing after its closing quote.
  static std::u16string_view SplitComment(std::u16string_view text) {
    const std::size_t comment = text.find(u';');
    return Trim(comment == text.npos ? text : text.substr(0, comment));
  }

  static std::string ParseDword(std::u16string_view digits, RegistryValue& value) {
    digits = SplitComment(digits);
    // Eight digits fill the 32 bits exactly, so the shift below loses none.
    if (digits.empty() || digits.size() > 8) return "dword value needs 1 to 8 hexadecimal digits";
    std::uint32_t number = 0;
    for (char16_t c : digits) {
      const int digit = HexDigit(c);
      if (digit < 0) return "dword value needs 1 to 8 hexadecimal digits";
      number = (number << 4) | static_cast<std::uint32_t>(digit);
    }
    value.type = 4;  // REG_DWORD
    // Stores the low byte first: FfFf is 0x0000FFFF and becomes FF FF 00 00.
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<BYTE>(number >> (8 * i)));
    return {};
  }

  // The type number is hexadecimal too, so hex(b) is type 11. Blanks within the parentheses are
  // refused because they are no digits.
  static std::string ParseType(std::u16string_view digits, DWORD& type) {
    if (digits.empty() || digits.size() > 8) return "hex(type) needs 1 to 8 hexadecimal digits";
    type = 0;
    for (char16_t c : digits) {
      const int digit = HexDigit(c);
      if (digit < 0) return "hex(type) needs 1 to 8 hexadecimal digits";
      type = (type << 4) | static_cast<DWORD>(digit);
    }
    return {};
  }

  // A comma-separated list of bytes of one or two hexadecimal digits; may be empty.
  static std::string ParseBytes(std::u16string_view list, std::vector<BYTE>& data) {
    list = SplitComment(list);
    if (list.empty()) return {};
    std::size_t position = 0;
    // Each turn must read a byte and then meet a comma or the end. After a trailing comma the next
    // turn finds no digit and fails.
    for (;;) {
      while (position < list.size() && IsBlank(list[position])) ++position;
      int count = 0;
      int byte = 0;
      // Stops after two digits, so byte stays within 255. In "123" it reads 12, and the 3 then
      // stands where a comma is required.
      while (position < list.size() && count < 2 && HexDigit(list[position]) >= 0) {
        byte = byte * 16 + HexDigit(list[position++]);
        ++count;
      }
      if (count == 0) return "bad byte list (expected hexadecimal bytes separated by commas)";
      data.push_back(static_cast<BYTE>(byte));
      while (position < list.size() && IsBlank(list[position])) ++position;
      if (position == list.size()) return {};
      if (list[position] != u',') {
        return "bad byte list (expected hexadecimal bytes separated by commas)";
      }
      ++position;
    }
  }

  // References to the caller's state, which lets one section line govern the value lines of later
  // Parse calls.
  RegistryDocument& document_;
  std::u16string& currentKey_;
  bool& inDeletedKey_;
};

}  // namespace

std::u16string FoldRegistryName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    // Upper-cases a to z and the Latin-1 letters, so U+00E9 becomes U+00C9. U+00F7 is the division
    // sign, not a letter, and is left alone, as are characters outside these ranges.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c -= 0x20;
  }
  return folded;
}

RegistryDocument ParseRegistryFile(const void* bytes, std::size_t size) {
  RegistryDocument document;
  std::u16string text;
  if (bytes == nullptr && size != 0) {
    document.errors.push_back({0, "no data"});
    return document;
  }
  if (!DecodeText(static_cast<const unsigned char*>(bytes), size, text, document.errors)) {
    return document;
  }
  // The lines are views into text, so text must stay unchanged from here on.
  const std::vector<std::u16string_view> lines = SplitLines(text);
  std::size_t index = 0;
  while (index < lines.size() && Trim(lines[index]).empty()) ++index;
  // Only blank lines may come before the header, and its case must match exactly.
  if (index == lines.size() || Trim(lines[index]) != kHeader) {
    document.errors.push_back(
        {index + 1, "missing header line \"Windows Registry Editor Version 5.00\""});
    return document;
  }
  ++index;

  std::u16string currentKey;
  bool inDeletedKey = false;
  LineParser parser(document, &currentKey, &inDeletedKey);
  while (index < lines.size()) {
    // Taken before continuation lines are consumed, so an error names the line where the value
    // starts.
    const std::size_t lineNumber = index + 1;
    std::u16string_view physical = lines[index++];
    std::u16string logical(physical);
    bool continued = false;
    // A comment line ends where it ends, whatever its last character.
    if (Trim(physical).empty() || Trim(physical).front() != u';') {
      for (;;) {
        const std::u16string_view trimmed = Trim(logical);
        if (trimmed.empty() || trimmed.back() != u'\\') break;
        if (index >= lines.size()) {
          continued = true;
          break;
        }
        // Drops the backslash, then adds the next line without its blanks: "hex:01,02,\" and "
        // 03,04" become "hex:01,02,03,04". The loop looks again because the added line may also
        // end in a backslash.
        logical.assign(trimmed.substr(0, trimmed.size() - 1));
        logical += Trim(lines[index++]);
      }
    }
    if (continued) {
      document.errors.push_back({lineNumber, "line continuation at the end of the file"});
      break;
    }
    std::string error = parser.Parse(logical);
    if (!error.empty()) document.errors.push_back({lineNumber, std::move(error)});
  }
  return document;
}

}  // namespace Zel::Platform
