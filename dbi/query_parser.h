// The parser of the store's query language: select queries of data sets and packets, and the
// fetch conditions of packets, into the typed tree of query_ast.h.
//
// query     := "select" ("*" | column {"," column}) "from" "Samples" ["with" condition]
// condition := term {"and" term}
// term      := field op value | field "between" "[" integer "," integer "]"
// field     := ["Samples."] column | "UTC(" ["Samples."] "Time" ")"
// op        := "=" | "<>" | "<" | "<=" | ">" | ">="
// value     := integer | "\"YYYY/MM/DD hh:mm:ss,mmm\""
//
// Keywords and names match whatever their case; blanks may stand between any two tokens. The
// language has no nesting; its texts are bounded: at most kMaxConditionTerms terms in a condition,
// kMaxSelectColumns named columns and kMaxQueryBytes characters, so that no text makes SQL that
// the database cannot prepare or takes long to run.
#pragma once

#include <string_view>

#include "dbi/query_ast.h"
#include "dbi/status.h"

namespace Zel::DBI {

inline constexpr size_t kMaxConditionTerms = 1000;
inline constexpr size_t kMaxSelectColumns = 64;
inline constexpr size_t kMaxQueryBytes = size_t{256} * 1024;

// Parses a whole select query. Fails with kQuerySyntax: what is wrong and at which offset.
Status ParseSelectQuery(std::string_view text, SelectQuery* query);

// Parses a fetch condition: empty (or blanks only) for every row, else ["with"] condition.
Status ParseFetchCondition(std::string_view text, Condition* condition);

}  // namespace Zel::DBI
