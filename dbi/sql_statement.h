// Statements written once for both backends: $n placeholders and "quoted" names, turned into
// the backend's placeholder form (SQLite takes ?n).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "dbi/sql_compiler.h"
#include "dbi/sql_dialect.h"

namespace Zel::DBI {

inline CompiledQuery Statement(const SqlDialect& dialect, const char* text,
                               std::initializer_list<int64_t> params = {}) {
  CompiledQuery query;
  query.sql = text;
  if (dialect.placeholderPrefix != '$') std::replace(query.sql.begin(), query.sql.end(), '$', '?');
  query.params.assign(params.begin(), params.end());
  return query;
}

}  // namespace Zel::DBI
