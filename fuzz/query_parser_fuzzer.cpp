// Fuzz target: the store's query language on any text. Lexer, parser and SQL compiler must not
// crash; a failure names an offset inside the text; a parsed tree prints back to a text that
// parses to the same tree; and the compiled SQL depends on the tree's shape only, never on a
// value, with one parameter per placeholder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/query_lexer.h"
#include "dbi/query_parser.h"
#include "dbi/sql_compiler.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace Zel::DBI;

const char* OperatorText(CompareOp op) {
  switch (op) {
    case CompareOp::kEq:
      return "=";
    case CompareOp::kNe:
      return "<>";
    case CompareOp::kLt:
      return "<";
    case CompareOp::kLe:
      return "<=";
    case CompareOp::kGt:
      return ">";
    case CompareOp::kGe:
      return ">=";
  }
  return "?";
}

// The condition as a text of the language (times as their integer values).
std::string Render(const Condition& condition) {
  std::string text;
  for (const Term& term : condition.terms) {
    if (!text.empty()) text += " and ";
    text += InfoOf(term.column).name;
    if (term.kind == Term::Kind::kBetween) {
      text += " between [" + std::to_string(term.value) + "," + std::to_string(term.high) + "]";
    } else {
      text += OperatorText(term.op) + std::to_string(term.value);
    }
  }
  return text;
}

std::string Render(const SelectQuery& query) {
  std::string text = "select ";
  for (size_t i = 0; i < query.columns.size(); ++i) {
    if (i > 0) text += ",";
    text += InfoOf(query.columns[i]).name;
  }
  text += " from Samples";
  if (!query.condition.terms.empty()) text += " with " + Render(query.condition);
  return text;
}

bool SameTerms(const Condition& a, const Condition& b) {
  if (a.terms.size() != b.terms.size()) return false;
  for (size_t i = 0; i < a.terms.size(); ++i) {
    const Term& x = a.terms[i];
    const Term& y = b.terms[i];
    if (x.kind != y.kind || x.column != y.column || x.value != y.value) return false;
    if (x.kind == Term::Kind::kBetween ? x.high != y.high : x.op != y.op) return false;
  }
  return true;
}

// A failure must say where: " at offset N" with N within the text.
void CheckFailure(const Status& status, std::string_view text) {
  ZEL_FUZZ_CHECK(status.code() == StatusCode::kQuerySyntax, status.message());
  const std::string& message = status.message();
  const size_t at = message.rfind(" at offset ");
  ZEL_FUZZ_CHECK(at != std::string::npos, "no offset in: " + message);
  size_t offset = 0;
  size_t digits = 0;
  for (size_t i = at + 11; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    offset = offset * 10 + static_cast<size_t>(message[i] - '0');
    ++digits;
  }
  ZEL_FUZZ_CHECK(digits > 0 && offset <= text.size(),
                 "offset beyond a text of " + std::to_string(text.size()) + ": " + message);
}

Condition Zeroed(Condition condition) {
  for (Term& term : condition.terms) term.value = term.high = 0;
  return condition;
}

size_t CountPlaceholders(const std::string& sql, char prefix) {
  size_t count = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != prefix) continue;
    size_t number = 0;
    size_t j = i + 1;
    for (; j < sql.size() && sql[j] >= '0' && sql[j] <= '9'; ++j) {
      number = number * 10 + static_cast<size_t>(sql[j] - '0');
    }
    ZEL_FUZZ_CHECK(number == count + 1, "placeholders out of order in: " + sql);
    ++count;
    i = j - 1;
  }
  return count;
}

// Compiles every fetch shape over the two conditions and checks the SQL against the same
// shapes with every value zeroed.
void CheckCompiled(const Condition& dataSet, const Condition& fetch) {
  const Condition zeroSet = Zeroed(dataSet);
  const Condition zeroFetch = Zeroed(fetch);
  const RowPosition mark{5, 12, 13259307967089};
  for (const SqlDialect* dialect : {&kSqliteDialect, &kPostgresDialect}) {
    for (int kind = 0; kind < 4; ++kind) {
      for (bool withBookmark : {false, true}) {
        FetchShape shape;
        shape.dataSetCondition = &dataSet;
        shape.fetchCondition = &fetch;
        shape.kind = static_cast<FetchKind>(kind);
        if (withBookmark) shape.bookmark = mark;
        shape.limit = 7;
        const CompiledQuery compiled = CompileFetch(shape, *dialect);
        ZEL_FUZZ_CHECK(
            CountPlaceholders(compiled.sql, dialect->placeholderPrefix) == compiled.params.size(),
            "placeholders and parameters differ in: " + compiled.sql);
        // The same shape with every value zeroed; whether the bookmark lies in the pinned
        // channel is part of the shape (it adds a time bound).
        FetchShape zero = shape;
        zero.dataSetCondition = &zeroSet;
        zero.fetchCondition = &zeroFetch;
        if (withBookmark) {
          const std::optional<int64_t> pinned = PinnedChannel(&dataSet, &fetch);
          zero.bookmark = RowPosition{0, pinned && *pinned == mark.channelId ? 0 : 1, 0};
        }
        ZEL_FUZZ_CHECK(CompileFetch(zero, *dialect).sql == compiled.sql,
                       "SQL text depends on a value: " + compiled.sql);
      }
    }
  }
}

void CheckSelect(std::string_view text) {
  SelectQuery query;
  const Status status = ParseSelectQuery(text, &query);
  if (!status.ok()) {
    CheckFailure(status, text);
    return;
  }
  ZEL_FUZZ_CHECK(!query.columns.empty(), "a select without columns");
  for (const Term& term : query.condition.terms) {
    ZEL_FUZZ_CHECK(term.column != Column::kSampleData, "a term on SampleData");
  }
  const std::string again = Render(query);
  SelectQuery reparsed;
  const Status second = ParseSelectQuery(again, &reparsed);
  ZEL_FUZZ_CHECK(second.ok(), "printed select does not parse: " + again + ": " + second.message());
  ZEL_FUZZ_CHECK(
      reparsed.columns == query.columns && SameTerms(reparsed.condition, query.condition),
      "printed select parses differently: " + again);
  CheckCompiled(query.condition, Condition{});
}

void CheckCondition(std::string_view text) {
  Condition condition;
  const Status status = ParseFetchCondition(text, &condition);
  if (!status.ok()) {
    CheckFailure(status, text);
    return;
  }
  const std::string again = Render(condition);
  Condition reparsed;
  const Status second = ParseFetchCondition(again, &reparsed);
  ZEL_FUZZ_CHECK(second.ok(),
                 "printed condition does not parse: " + again + ": " + second.message());
  ZEL_FUZZ_CHECK(SameTerms(reparsed, condition), "printed condition parses differently: " + again);
  // The component's data set query pins the channel; the client's condition comes on top.
  Condition channel;
  channel.terms.push_back(Term{Term::Kind::kCompare, Column::kChannelID, CompareOp::kEq, 12, 0});
  CheckCompiled(channel, condition);
  CheckCompiled(condition, Condition{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSelect(text);
  CheckCondition(text);

  // The wide interface narrows first; the narrowed text keeps the offsets of the wide one.
  std::u16string wide(size / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const std::string narrow = NarrowForParsing(wide);
  ZEL_FUZZ_CHECK(narrow.size() == wide.size(), "narrowing changed the length");
  CheckSelect(narrow);
  CheckCondition(narrow);
  return 0;
}
