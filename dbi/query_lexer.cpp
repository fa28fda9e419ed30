// The lexer of the query language: identifiers, integers, quoted time texts, punctuation.
#include "dbi/query_lexer.h"

#include <limits>

#include "dbi/civil_time.h"

namespace Zel::DBI {
namespace {

// Cuts a query text into tokens in one pass from left to right. Tokenize chooses the kind by the
// first character and hands numbers to LexInteger and quoted times to ParseTimeText, which convert
// the value at once. The first error ends the pass, and a successful one closes the list with a
// kEnd token. NarrowForParsing prepares UTF-16 text for this, one byte per unit, so offsets in
// messages fit the original text too.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsIdentifierPart(char c) { return IsIdentifierStart(c) || IsDigit(c); }

std::string At(size_t offset) { return " at offset " + std::to_string(offset); }

// Reads the digits of text[begin, begin + count) as a number; -1 when one is not a digit.
int Digits(std::string_view text, size_t begin, size_t count) {
  // The caller keeps the range inside the text. At most four digits are asked for, so the int
  // cannot overflow.
  int value = 0;
  for (size_t i = begin; i < begin + count; ++i) {
    if (!IsDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Parses the 23 characters "YYYY/MM/DD hh:mm:ss,mmm" between the quotes.
Status ParseTimeText(std::string_view inner, std::string_view quoted, size_t offset,
                     int64_t* value) {
  static constexpr std::string_view kShape = "0000/00/00 00:00:00,000";
  bool shaped = inner.size() == kShape.size();
  // A '0' in the shape stands for any digit, other characters for themselves. Unequal lengths skip
  // the loop, which keeps inner[i] in range.
  for (size_t i = 0; shaped && i < kShape.size(); ++i) {
    shaped = kShape[i] == '0' ? IsDigit(inner[i]) : inner[i] == kShape[i];
  }
  if (!shaped) {
    return Status::QuerySyntax("malformed time text " + std::string(quoted) + At(offset) +
                               ": expected \"YYYY/MM/DD hh:mm:ss,mmm\"");
  }
  const CivilTime civil{Digits(inner, 0, 4),  Digits(inner, 5, 2),  Digits(inner, 8, 2),
                        Digits(inner, 11, 2), Digits(inner, 14, 2), Digits(inner, 17, 2),
                        Digits(inner, 20, 3)};
  // The shape lets month 13 through; such values are left to ToStoreTime.
  const std::optional<uint64_t> ms = ToStoreTime(civil);
  if (!ms) {
    return Status::QuerySyntax("time text " + std::string(quoted) + At(offset) +
                               " is not a calendar time from 1601 on");
  }
  *value = static_cast<int64_t>(*ms);
  return Status::Ok();
}

// Needs a digit or '-' at *pos, and moves *pos past the number only on success.
Status LexInteger(std::string_view text, size_t* pos, Token* token) {
  const size_t begin = *pos;
  size_t i = begin;
  const bool negative = text[i] == '-';
  if (negative) ++i;
  if (i >= text.size() || !IsDigit(text[i])) {
    return Status::QuerySyntax("unexpected character '-'" + At(begin));
  }
  // Accumulate as a negative number so that the most negative value fits.
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    // The division rounds toward zero, which makes the limit exact. After -922337203685477580 the
    // digit 8 still fits, giving the minimum, but for 9 the limit is -922337203685477579 and
    // overflow is set. The loop runs on so that the message can show the whole number.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  // Without this, 12ab would pass as the number 12 and the identifier ab.
  if (i < text.size() && IsIdentifierStart(text[i])) {
    return Status::QuerySyntax("malformed number '" +
                               std::string(text.substr(begin, i + 1 - begin)) + "'" + At(begin));
  }
  if (!negative && !overflow) {
    // 9223372036854775808 without a minus ends up here: its negative fits, but negating that would
    // overflow.
    if (value == std::numeric_limits<int64_t>::min()) {
      overflow = true;
    } else {
      value = -value;
    }
  }
  if (overflow) {
    return Status::QuerySyntax("integer '" + std::string(text.substr(begin, i - begin)) +
                               "' out of the 64-bit range" + At(begin));
  }
  token->kind = TokenKind::kInteger;
  token->integer = value;
  *pos = i;
  return Status::Ok();
}

}  // namespace

Status Tokenize(std::string_view text, std::vector<Token>* tokens) {
  tokens->clear();
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    Token token;
    token.offset = pos;
    if (pos >= text.size()) {
      token.kind = TokenKind::kEnd;
      tokens->push_back(token);
      return Status::Ok();
    }
    const char c = text[pos];
    // The '\0' at the end of the text matches no operator, so the tests below need no range check.
    const char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
    size_t length = 1;
    if (IsIdentifierStart(c)) {
      while (pos + length < text.size() && IsIdentifierPart(text[pos + length])) ++length;
      token.kind = TokenKind::kIdentifier;
    } else if (IsDigit(c) || c == '-') {
      size_t end = pos;
      ZEL_DBI_RETURN_IF_ERROR(LexInteger(text, &end, &token));
      length = end - pos;
    } else if (c == '"') {
      const size_t close = text.find('"', pos + 1);
      if (close == std::string_view::npos) {
        return Status::QuerySyntax("unterminated time text" + At(pos));
      }
      length = close + 1 - pos;
      // The time lands in the same field as an integer's value; only the kind tells them apart.
      ZEL_DBI_RETURN_IF_ERROR(ParseTimeText(text.substr(pos + 1, close - pos - 1),
                                            text.substr(pos, length), pos, &token.integer));
      token.kind = TokenKind::kTimeText;
    } else if (c == '<' && next == '>') {
      token.kind = TokenKind::kNe;
      length = 2;
    } else if (c == '<' && next == '=') {
      token.kind = TokenKind::kLe;
      length = 2;
    } else if (c == '>' && next == '=') {
      token.kind = TokenKind::kGe;
      length = 2;
    } else {
      // Two-character operators were tried first, so '<' and '>' get here only when standing
      // alone; "< =" with a blank gives two tokens.
      switch (c) {
        case '*':
          token.kind = TokenKind::kStar;
          break;
        case ',':
          token.kind = TokenKind::kComma;
          break;
        case '.':
          token.kind = TokenKind::kDot;
          break;
        case '(':
          token.kind = TokenKind::kOpenParen;
          break;
        case ')':
          token.kind = TokenKind::kCloseParen;
          break;
        case '[':
          token.kind = TokenKind::kOpenBracket;
          break;
        case ']':
          token.kind = TokenKind::kCloseBracket;
          break;
        case '=':
          token.kind = TokenKind::kEq;
          break;
        case '<':
          token.kind = TokenKind::kLt;
          break;
        case '>':
          token.kind = TokenKind::kGt;
          break;
        default: {
          // A byte outside printable ASCII is not echoed in the message; the 0x80 from
          // NarrowForParsing is one of these.
          const bool printable =
              static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
          return Status::QuerySyntax(
              printable ? "unexpected character '" + std::string(1, c) + "'" + At(pos)
                        : "unexpected non-ASCII or control character" + At(pos));
        }
      }
    }
    token.text = text.substr(pos, length);
    tokens->push_back(token);
    // The length is at least 1, so each round moves forward.
    pos += length;
  }
}

std::string Describe(const Token& token) {
  if (token.kind == TokenKind::kEnd) return "end of text";
  return "'" + std::string(token.text) + "'";
}

std::string NarrowForParsing(std::u16string_view text) {
  std::string narrow(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    // A plain cast would turn U+0141 into 'A'. 0x80 fits no token, so such a character is refused
    // instead, even inside a quoted time.
    narrow[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '\x80';
  }
  return narrow;
}

}  // namespace Zel::DBI
