// Splits a text of the store's query language into tokens, each with its offset in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/status.h"

namespace Zel::DBI {

enum class TokenKind : uint8_t {
  kEnd,         // after the last token
  kIdentifier,  // a letter or '_', then letters, digits and '_'
  kInteger,     // decimal digits, optionally after a '-'
  kTimeText,    // "YYYY/MM/DD hh:mm:ss,mmm" with its quotes
  kStar,
  kComma,
  kDot,
  kOpenParen,
  kCloseParen,
  kOpenBracket,
  kCloseBracket,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view text;  // the token as written (a view into the lexed text)
  size_t offset = 0;      // of its first character
  int64_t integer = 0;    // kInteger: the value; kTimeText: the store time value
};

// Lexes `text` into tokens ending with one kEnd token. Fails with kQuerySyntax naming the
// character or literal and its offset.
Status Tokenize(std::string_view text, std::vector<Token>* tokens);

// How a token reads in an error message: 'text', or "end of text".
std::string Describe(const Token& token);

// A UTF-16 text as one byte per code unit: ASCII stays, anything else becomes 0x80, which no
// token accepts. Offsets in the result are offsets in code units of the original.
std::string NarrowForParsing(std::u16string_view text);

}  // namespace Zel::DBI
