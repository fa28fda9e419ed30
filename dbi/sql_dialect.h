// The small differences between the SQL of the store backends, as one table per backend.
#pragma once

#include <string>
#include <string_view>

namespace Zel::DBI {

struct SqlDialect {
  const char* name;         // "sqlite", "postgresql"
  char placeholderPrefix;   // '?' for ?1 (SQLite), '$' for $1 (PostgreSQL)
  char identifierQuote;     // quote character of table and column names

  // The text of the index-th (1-based) parameter.
  std::string Placeholder(size_t index) const {
    return placeholderPrefix + std::to_string(index);
  }
  // A quoted table or column name (our names contain no quote characters).
  std::string Quote(std::string_view identifier) const {
    std::string quoted(1, identifierQuote);
    quoted.append(identifier);
    quoted.push_back(identifierQuote);
    return quoted;
  }
};

inline constexpr SqlDialect kSqliteDialect{"sqlite", '?', '"'};
inline constexpr SqlDialect kPostgresDialect{"postgresql", '$', '"'};

}  // namespace Zel::DBI
