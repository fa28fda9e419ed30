// Making and checking the schema of a PostgreSQL store.
#include "dbi/postgres/pg_schema.h"

#include <array>

#include "dbi/query_ast.h"

namespace Zel::DBI::Postgres {
namespace {

// SampleData is stored without compression: coded pictures do not compress.
constexpr const char* kSchema =
    "CREATE SEQUENCE IF NOT EXISTS \"SampleIds\" AS bigint;"
    "CREATE TABLE IF NOT EXISTS \"Samples\"("
    " \"SampleId\" bigint PRIMARY KEY DEFAULT nextval('\"SampleIds\"'),"
    " \"ChannelID\" bigint NOT NULL,"
    " \"Mediaclass\" bigint NOT NULL DEFAULT 0,"
    " \"Time\" bigint NOT NULL,"
    " \"DifferentialType\" bigint NOT NULL,"
    " \"BackLink\" bigint NOT NULL,"
    " \"SampleData\" bytea NOT NULL);"
    "ALTER SEQUENCE \"SampleIds\" OWNED BY \"Samples\".\"SampleId\";"
    "ALTER TABLE \"Samples\" ALTER COLUMN \"SampleData\" SET STORAGE EXTERNAL;"
    "CREATE INDEX IF NOT EXISTS \"SamplesByTime\""
    " ON \"Samples\"(\"ChannelID\", \"Mediaclass\", \"Time\", \"SampleId\");"
    "CREATE INDEX IF NOT EXISTS \"SamplesByKind\""
    " ON \"Samples\"(\"ChannelID\", \"Mediaclass\", \"DifferentialType\", \"Time\");";

// PostgreSQL gives its built-in types the same numbers in every database, so they can be compared
// without a lookup.
constexpr Oid kInt2Type = 21;
constexpr Oid kInt4Type = 23;
constexpr Oid kInt8Type = 20;
constexpr Oid kByteaType = 17;

// NULL and an empty value both come back as an empty string; a caller that must tell them apart
// has to ask PQgetisnull itself.
std::string TextAt(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::string();
  return std::string(PQgetvalue(result, row, column),
                     static_cast<size_t>(PQgetlength(result, row, column)));
}

}  // namespace

// The lock belongs to the transaction, so COMMIT or ROLLBACK gives it back. A creator that waited
// then finds everything in place, and its IF NOT EXISTS statements change nothing.
Status CreateSchema(Connection& connection) {
  const std::string what = "creating the schema of";
  ZEL_DBI_RETURN_IF_ERROR(connection.Command("BEGIN", what));
  ResultPtr locked;
  const int64_t key[] = {kCreateLockKey};
  // Taken before the first CREATE: IF NOT EXISTS alone does not keep two sessions from both
  // finding a name free and one of them failing.
  Status status = connection.Execute("SELECT pg_advisory_xact_lock($1)", key, what, &locked);
  if (status.ok()) status = connection.Command(kSchema, what);
  if (status.ok()) status = connection.Command("COMMIT", what);
  // The result is dropped so that the caller gets the first failure. On a broken connection there
  // is nothing to send, as the server ends the transaction itself.
  if (!status.ok() && !connection.broken()) connection.Command("ROLLBACK", what);
  return status;
}

// The facts are filled in before the columns and the sequence are checked, so they count only when
// the result is Ok.
Status CheckSchema(Connection& connection, SchemaFacts* facts) {
  const std::string what = "reading the schema of";
  ResultPtr columns;
  // to_regclass follows the search path and gives NULL for an unknown name, so a missing table
  // yields no rows instead of an error. The LEFT JOIN keeps one row for a table without columns,
  // which is then reported by its missing column.
  ZEL_DBI_RETURN_IF_ERROR(connection.Execute(
      "SELECT c.relnamespace::bigint, n.nspname, a.attname, a.atttypid::bigint"
      " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
      " LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped"
      " WHERE c.oid = to_regclass('\"Samples\"')",
      {}, what, &columns));
  const int rows = PQntuples(columns.get());
  if (rows == 0) {
    return Status::NotFound("PostgreSQL store " + connection.storeName() +
                            " is not a recording store (it has no table Samples); add create "
                            "to the connection text to make one");
  }
  // Every row repeats the schema's number and name, so the first is enough.
  facts->namespaceOid = IntegerAt(columns.get(), 0, 0);
  facts->schemaName = TextAt(columns.get(), 0, 1);
  std::array<bool, kColumnCount> present{};
  for (int row = 0; row < rows; ++row) {
    // Quoted names are case-sensitive: a column spelt otherwise is not ours.
    const std::string name = TextAt(columns.get(), row, 2);
    const std::optional<Column> column = FindColumn(name);
    // Unknown columns are passed over, so a table may have more of them than the store uses.
    if (!column || InfoOf(*column).name != name) continue;
    const auto type = static_cast<Oid>(IntegerAt(columns.get(), row, 3));
    const bool blob = *column == Column::kSampleData;
    // Any integer width will do: Time as int4 (23) passes, but as text it is refused.
    const bool usable =
        blob ? type == kByteaType : type == kInt8Type || type == kInt4Type || type == kInt2Type;
    if (!usable) {
      return Status::NotFound("PostgreSQL store " + connection.storeName() + ": column " +
                              std::string(InfoOf(*column).name) + " of its table Samples is not " +
                              (blob ? "bytea" : "an integer"));
    }
    present[static_cast<size_t>(*column)] = true;
  }
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (!present[i]) {
      return Status::NotFound("PostgreSQL store " + connection.storeName() + " has no column " +
                              std::string(InfoOf(static_cast<Column>(i)).name) +
                              " in its table Samples");
    }
  }
  ResultPtr sequence;
  ZEL_DBI_RETURN_IF_ERROR(
      connection.Execute("SELECT to_regclass('\"SampleIds\"') IS NOT NULL", {}, what, &sequence));
  // The select answers with one row either way, so the value tells whether the sequence exists.
  // Appends draw their ids from it with nextval.
  if (PQntuples(sequence.get()) != 1 || IntegerAt(sequence.get(), 0, 0) == 0) {
    return Status::NotFound("PostgreSQL store " + connection.storeName() +
                            " has no sequence SampleIds for its table Samples");
  }
  return Status::Ok();
}

}  // namespace Zel::DBI::Postgres
