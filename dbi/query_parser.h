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
// Keywords and names match whatever their case; blanks may stand between any two tokens.
#pragma once

#include <string_view>

#include "dbi/query_ast.h"
#include "dbi/status.h"

namespace Zel::DBI {

// Parses a whole select query. Fails with kQuerySyntax: what is wrong and at which offset.
Status ParseSelectQuery(std::string_view text, SelectQuery* query);

// Parses a fetch condition: empty (or blanks only) for every row, else ["with"] condition.
Status ParseFetchCondition(std::string_view text, Condition* condition);

}  // namespace Zel::DBI
