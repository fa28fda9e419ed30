// Internal: reading and writing UTF-8 and UTF-16 one code point at a time, with U+FFFD in place
// of each invalid sequence.
#pragma once

#include <cstddef>

namespace Zel::Platform::Internal {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Reads code points from UTF-16; a lone surrogate reads as U+FFFD and is flagged invalid.
class Utf16Reader {
 public:
  Utf16Reader(const char16_t* text, std::size_t length) : text_(text), length_(length) {}

  // The next code point, false at the end.
  bool Next(char32_t& codePoint) {
    if (position_ >= length_) return false;
    const char16_t unit = text_[position_++];
    valid_ = true;
    if (unit >= 0xD800 && unit <= 0xDBFF && position_ < length_) {
      const char16_t low = text_[position_];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ++position_;
        codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
        return true;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      valid_ = false;
      codePoint = kReplacementCharacter;
      return true;
    }
    codePoint = unit;
    return true;
  }
  // Whether the code point Next returned last was well-formed in the input.
  bool lastWasValid() const { return valid_; }

 private:
  const char16_t* text_;
  std::size_t length_;
  std::size_t position_ = 0;
  bool valid_ = true;
};

// Reads code points from UTF-8. Each maximal ill-formed subsequence (as the Unicode standard
// defines it) reads as one U+FFFD and is flagged invalid; overlong forms, surrogates and values
// above U+10FFFF are ill-formed.
class Utf8Reader {
 public:
  Utf8Reader(const unsigned char* text, std::size_t length) : text_(text), length_(length) {}

  bool Next(char32_t& codePoint) {
    if (position_ >= length_) return false;
    const unsigned char lead = text_[position_++];
    valid_ = true;
    if (lead < 0x80) {
      codePoint = lead;
      return true;
    }
    int continuations = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
      codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      codePoint = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      codePoint = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return Invalid(codePoint);
    }
    for (int i = 0; i < continuations; ++i) {
      if (position_ >= length_) return Invalid(codePoint);
      const unsigned char byte = text_[position_];
      if (byte < low || byte > high) return Invalid(codePoint);
      ++position_;
      codePoint = (codePoint << 6) | (byte & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    return true;
  }
  bool lastWasValid() const { return valid_; }

 private:
  bool Invalid(char32_t& codePoint) {
    valid_ = false;
    codePoint = kReplacementCharacter;
    return true;
  }

  const unsigned char* text_;
  std::size_t length_;
  std::size_t position_ = 0;
  bool valid_ = true;
};

// Writes a code point as UTF-8 into out (room for 4); returns the bytes written.
inline int EncodeUtf8(char32_t codePoint, char* out) {
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
  out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return 4;
}

// Writes a code point as UTF-16 into out (room for 2); returns the units written.
inline int EncodeUtf16(char32_t codePoint, char16_t* out) {
  if (codePoint < 0x10000) {
    out[0] = static_cast<char16_t>(codePoint);
    return 1;
  }
  codePoint -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (codePoint >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
  return 2;
}

}  // namespace Zel::Platform::Internal
