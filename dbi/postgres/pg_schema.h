// The schema of a PostgreSQL store (the table Samples, its indexes and the sequence of
// SampleIds): made when asked, and checked before anything is written.
#pragma once

#include <cstdint>
#include <string>

#include "dbi/postgres/pg_connection.h"
#include "dbi/status.h"

namespace Zel::DBI::Postgres {

// Key of the transaction lock that concurrent creators of a schema in one database take
// (negative: never the number of a schema, which the append lock uses).
inline constexpr int64_t kCreateLockKey = -0x5A454C43;

// Where the store's table lives.
struct SchemaFacts {
  int64_t namespaceOid = 0;  // of the schema that holds Samples
  std::string schemaName;
};

// Makes the table, its indexes and the sequence where missing, in the first schema of the
// connection's search path, in one transaction (concurrent creators wait for each other).
Status CreateSchema(Connection& connection);

// Checks that the search path finds a table Samples with every column in a usable type, and the
// sequence SampleIds.
Status CheckSchema(Connection& connection, SchemaFacts* facts);

}  // namespace Zel::DBI::Postgres
