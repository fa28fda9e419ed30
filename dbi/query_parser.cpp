// Recursive-descent parser over the lexer's tokens; every failure names what and where.
#include "dbi/query_parser.h"

#include <string>
#include <vector>

#include "dbi/ascii.h"
#include "dbi/query_lexer.h"

namespace Zel::DBI {
namespace {

// Turns a query text into the typed tree in three steps: a length check, the lexer over the whole
// text, then one Parser that reads the tokens from left to right. The two functions at the end run
// these steps and stop at the first failure. The methods of Parser share one position in the token
// list, which Peek looks at and Next moves, and they call each other from select or condition down
// to term, field and column. Messages take their place in the text from the token's offset.
std::string At(const Token& token) { return " at offset " + std::to_string(token.offset); }

class Parser {
 public:
  // The list must not be empty, since Peek falls back on its last element; Tokenize ends it with
  // kEnd. The tokens' texts are views, so the lexed text has to outlive the parser.
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Status Select(SelectQuery* query) {
    ZEL_DBI_RETURN_IF_ERROR(ExpectKeyword("select"));
    query->columns.clear();
    if (Peek().kind == TokenKind::kStar) {
      Next();
      // Relies on the values of Column running from 0 to kColumnCount - 1 without gaps, in table
      // order.
      for (size_t i = 0; i < kColumnCount; ++i) query->columns.push_back(static_cast<Column>(i));
    } else {
      while (true) {
        const Token& name = Peek();
        if (name.kind != TokenKind::kIdentifier || IsKeyword(name, "from")) {
          return Status::QuerySyntax("expected '*' or a column name, found " + Describe(name) +
                                     At(name));
        }
        Column column;
        // Tested before the name is looked up, so a 65th name fails on the limit even when it is
        // no known column. Repeated names count each time.
        if (query->columns.size() == kMaxSelectColumns) {
          return Status::QuerySyntax("a select names at most " + std::to_string(kMaxSelectColumns) +
                                     " columns; another" + At(name));
        }
        // Takes a bare name: "Samples.Time" fails here as unknown column 'Samples', for the prefix
        // is read only in conditions.
        ZEL_DBI_RETURN_IF_ERROR(ColumnNamed(Next(), &column));
        query->columns.push_back(column);
        if (Peek().kind != TokenKind::kComma) break;
        Next();
      }
    }
    ZEL_DBI_RETURN_IF_ERROR(ExpectKeyword("from"));
    const Token& table = Next();
    if (table.kind != TokenKind::kIdentifier || !EqualsIgnoreCase(table.text, "Samples")) {
      return Status::QuerySyntax(table.kind == TokenKind::kIdentifier
                                     ? "unknown table '" + std::string(table.text) + "'" + At(table)
                                     : "expected the table name Samples, found " + Describe(table) +
                                           At(table));
    }
    query->condition.terms.clear();
    if (IsKeyword(Peek(), "with")) {
      Next();
      ZEL_DBI_RETURN_IF_ERROR(ConditionInto(&query->condition));
    }
    return ExpectEnd();
  }

  // The keyword "with" is optional, but once it stands there a term must follow: "with" alone
  // fails at offset 4. A text of blanks leaves just the end token and gives no terms.
  Status FetchCondition(Condition* condition) {
    condition->terms.clear();
    if (Peek().kind == TokenKind::kEnd) return Status::Ok();
    if (IsKeyword(Peek(), "with")) Next();
    ZEL_DBI_RETURN_IF_ERROR(ConditionInto(condition));
    return ExpectEnd();
  }

 private:
  // A look past the end yields the end token, so callers can ask for one token ahead without a
  // check.
  const Token& Peek(size_t ahead = 0) const {
    const size_t i = index_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  // Stays on the last token once there, so the end can be read repeatedly. The reference remains
  // valid after the step because the token list does not change while parsing.
  const Token& Next() {
    const Token& token = Peek();
    if (index_ + 1 < tokens_.size()) ++index_;
    return token;
  }

  static bool IsKeyword(const Token& token, std::string_view keyword) {
    return token.kind == TokenKind::kIdentifier && EqualsIgnoreCase(token.text, keyword);
  }

  Status ExpectKeyword(std::string_view keyword) {
    const Token& token = Next();
    if (!IsKeyword(token, keyword)) {
      return Status::QuerySyntax("expected '" + std::string(keyword) + "', found " +
                                 Describe(token) + At(token));
    }
    return Status::Ok();
  }

  Status Expect(TokenKind kind, std::string_view what) {
    const Token& token = Next();
    if (token.kind != kind) {
      return Status::QuerySyntax("expected " + std::string(what) + ", found " + Describe(token) +
                                 At(token));
    }
    return Status::Ok();
  }

  Status ExpectEnd() {
    const Token& token = Peek();
    if (token.kind != TokenKind::kEnd) {
      return Status::QuerySyntax("unexpected " + Describe(token) + At(token) +
                                 " (expected 'and' or the end of the text)");
    }
    return Status::Ok();
  }

  static Status ColumnNamed(const Token& token, Column* column) {
    const std::optional<Column> found = FindColumn(token.text);
    if (!found) {
      return Status::QuerySyntax("unknown column '" + std::string(token.text) + "'" + At(token));
    }
    *column = *found;
    return Status::Ok();
  }

  // ["Samples" "."] column, the name token being next.
  Status QualifiedColumn(Column* column) {
    const Token& first = Peek();
    if (first.kind != TokenKind::kIdentifier) {
      return Status::QuerySyntax("expected a column name, found " + Describe(first) + At(first));
    }
    // The second token decides: with a dot, the first must be the table name, and "Samples.Foo"
    // then reports Foo at offset 8; without one, the first is the column itself.
    if (Peek(1).kind == TokenKind::kDot) {
      if (!EqualsIgnoreCase(first.text, "Samples")) {
        return Status::QuerySyntax("unknown table '" + std::string(first.text) + "'" + At(first));
      }
      Next();
      Next();
      const Token& name = Peek();
      if (name.kind != TokenKind::kIdentifier) {
        return Status::QuerySyntax("expected a column name after 'Samples.', found " +
                                   Describe(name) + At(name));
      }
    }
    return ColumnNamed(Next(), column);
  }

  Status Field(Column* column) {
    const Token& first = Peek();
    // UTC counts as a function only before '('. It leaves no mark in the tree: UTC(Time) and Time
    // give the same column.
    if (IsKeyword(first, "UTC") && Peek(1).kind == TokenKind::kOpenParen) {
      Next();
      Next();
      // Kept before the column is consumed, so that "UTC(SampleId)" is reported at offset 4, where
      // the argument starts.
      const Token& inner = Peek();
      ZEL_DBI_RETURN_IF_ERROR(QualifiedColumn(column));
      if (*column != Column::kTime) {
        return Status::QuerySyntax("UTC() applies to the column Time only, not '" +
                                   std::string(InfoOf(*column).name) + "'" + At(inner));
      }
      return Expect(TokenKind::kCloseParen, "')' after UTC(Time");
    }
    ZEL_DBI_RETURN_IF_ERROR(QualifiedColumn(column));
    if (*column == Column::kSampleData) {
      return Status::QuerySyntax("column 'SampleData' holds data blocks and cannot be compared" +
                                 At(first));
    }
    return Status::Ok();
  }

  Status Integer(int64_t* value, std::string_view what) {
    const Token& token = Next();
    if (token.kind != TokenKind::kInteger) {
      return Status::QuerySyntax("expected " + std::string(what) + ", found " + Describe(token) +
                                 At(token));
    }
    *value = token.integer;
    return Status::Ok();
  }

  // Expects a fresh Term: 'between' does not set op and a comparison does not set high, so these
  // keep their defaults.
  Status TermInto(Term* term) {
    ZEL_DBI_RETURN_IF_ERROR(Field(&term->column));
    const Token& op = Next();
    switch (op.kind) {
      case TokenKind::kEq:
        term->op = CompareOp::kEq;
        break;
      case TokenKind::kNe:
        term->op = CompareOp::kNe;
        break;
      case TokenKind::kLt:
        term->op = CompareOp::kLt;
        break;
      case TokenKind::kLe:
        term->op = CompareOp::kLe;
        break;
      case TokenKind::kGt:
        term->op = CompareOp::kGt;
        break;
      case TokenKind::kGe:
        term->op = CompareOp::kGe;
        break;
      default:
        // The ends are stored as written, without a test of their order: "[9,-2]" gives value 9
        // and high -2. Both must be integer tokens; a quoted time is refused here.
        if (IsKeyword(op, "between")) {
          term->kind = Term::Kind::kBetween;
          ZEL_DBI_RETURN_IF_ERROR(Expect(TokenKind::kOpenBracket, "'[' after 'between'"));
          ZEL_DBI_RETURN_IF_ERROR(Integer(&term->value, "the low integer of 'between'"));
          ZEL_DBI_RETURN_IF_ERROR(Expect(TokenKind::kComma, "',' in 'between'"));
          ZEL_DBI_RETURN_IF_ERROR(Integer(&term->high, "the high integer of 'between'"));
          return Expect(TokenKind::kCloseBracket, "']' closing 'between'");
        }
        return Status::QuerySyntax("expected a comparison operator or 'between', found " +
                                   Describe(op) + At(op));
    }
    term->kind = Term::Kind::kCompare;
    const Token& value = Next();
    if (value.kind != TokenKind::kInteger && value.kind != TokenKind::kTimeText) {
      return Status::QuerySyntax("expected an integer or a quoted time text, found " +
                                 Describe(value) + At(value));
    }
    term->value = value.integer;
    return Status::Ok();
  }

  Status ConditionInto(Condition* condition) {
    while (true) {
      // Comes before the term is parsed, so the 1001st fails at its first token whatever that is.
      // The equality test relies on callers having emptied the list.
      if (condition->terms.size() == kMaxConditionTerms) {
        return Status::QuerySyntax("a condition has at most " + std::to_string(kMaxConditionTerms) +
                                   " terms; another begins" + At(Peek()));
      }
      Term term;
      ZEL_DBI_RETURN_IF_ERROR(TermInto(&term));
      condition->terms.push_back(term);
      if (!IsKeyword(Peek(), "and")) return Status::Ok();
      Next();
    }
  }

  std::vector<Token> tokens_;
  size_t index_ = 0;
};

}  // namespace

// A text longer than any query of the language needs is refused before it is read.
Status CheckLength(std::string_view text) {
  if (text.size() <= kMaxQueryBytes) return Status::Ok();
  return Status::QuerySyntax("a query text has at most " + std::to_string(kMaxQueryBytes) +
                             " characters; this one has " + std::to_string(text.size()));
}

// The whole text is lexed before any grammar is checked, so a bad character late in the text is
// reported ahead of an earlier grammar mistake. A length or lexer failure leaves query untouched.
Status ParseSelectQuery(std::string_view text, SelectQuery* query) {
  ZEL_DBI_RETURN_IF_ERROR(CheckLength(text));
  std::vector<Token> tokens;
  ZEL_DBI_RETURN_IF_ERROR(Tokenize(text, &tokens));
  return Parser(std::move(tokens)).Select(query);
}

Status ParseFetchCondition(std::string_view text, Condition* condition) {
  ZEL_DBI_RETURN_IF_ERROR(CheckLength(text));
  std::vector<Token> tokens;
  ZEL_DBI_RETURN_IF_ERROR(Tokenize(text, &tokens));
  return Parser(std::move(tokens)).FetchCondition(condition);
}

}  // namespace Zel::DBI
