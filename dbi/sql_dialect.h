// The small differences between the SQL of the store backends, as one table per backend.
#pragma once

#include <string>
#include <string_view>

namespace Zel::DBI {

struct SqlDialect {
  const char* name;        // "sqlite", "postgresql"
  char placeholderPrefix;  // '?' for ?1 (SQLite), '$' for $1 (PostgreSQL)
  char identifierQuote;    // quote character of table and column names
  // When set, a select names only the length of SampleData (this function of it) and the cursor
  // reads the bytes by itself, straight into the batch.
  const char* blobLengthFunction;
  // When set, written after the table name of a select that must run along the primary key
  // (a range of SampleIds): SQLite's own estimates would take the channel's time index for an
  // equality on the channel and walk it from the channel's start. Null where the planner's
  // statistics find the primary key by themselves.
  const char* primaryKeyOnly;
  // One row, one integer: how many of the tables ChannelSummaries and ChannelGaps exist.
  const char* summaryTablesSql;

  // Appends a quoted table or column name (our names contain no quote characters).
  void AppendQuoted(std::string_view identifier, std::string* text) const {
    text->push_back(identifierQuote);
    text->append(identifier);
    text->push_back(identifierQuote);
  }
  std::string Quote(std::string_view identifier) const {
    std::string quoted;
    AppendQuoted(identifier, &quoted);
    return quoted;
  }
};

inline constexpr SqlDialect kSqliteDialect{"sqlite",
                                           '?',
                                           '"',
                                           "length",
                                           " NOT INDEXED",
                                           "SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                                           " AND name IN ('ChannelSummaries', 'ChannelGaps')"};
inline constexpr SqlDialect kPostgresDialect{
    "postgresql",
    '$',
    '"',
    nullptr,
    nullptr,
    "SELECT CAST(to_regclass('\"ChannelSummaries\"') IS NOT NULL AS integer)"
    " + CAST(to_regclass('\"ChannelGaps\"') IS NOT NULL AS integer)"};

}  // namespace Zel::DBI
