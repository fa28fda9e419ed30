// The channel summary tables on a PostgreSQL store's write connection.
#include "dbi/postgres/pg_summary.h"

#include <cstdlib>

#include "dbi/postgres/pg_schema.h"

namespace Zel::DBI::Postgres {
namespace {

constexpr const char* kWhat = "keeping the channel summaries of";

// One row of a whole result.
class RowOf final : public RowCursor {
 public:
  RowOf(const PGresult* result, int row) : result_(result), row_(row) {}
  int64_t Integer(size_t column) const override {
    return IntegerAt(result_, row_, static_cast<int>(column));
  }
  bool IsNull(size_t column) const override {
    return PQgetisnull(result_, row_, static_cast<int>(column)) != 0;
  }
  uint32_t BlobLength() const override { return 0; }
  Status CopyBlob(uint8_t* /*destination*/) const override {
    return Status::Internal("the summary statements read no data block");
  }

 private:
  const PGresult* result_;
  int row_;
};

// A lock of this transaction, held until its end.
Status LockForTransaction(Connection& connection, int64_t key) {
  ResultPtr locked;
  const int64_t keys[] = {key};
  return connection.Execute("SELECT pg_advisory_xact_lock($1)", keys, kWhat, &locked);
}

}  // namespace

Status WriterRunner::Select(const CompiledQuery& query, const RowVisitor& visit) {
  ResultPtr result;
  ZEL_DBI_RETURN_IF_ERROR(connection_.Execute(query.sql, query.params, kWhat, &result));
  const int rows = PQntuples(result.get());
  for (int row = 0; row < rows; ++row) {
    if (!visit(RowOf(result.get(), row))) break;
  }
  return Status::Ok();
}

Status WriterRunner::Run(const CompiledQuery& statement, int64_t* changed) {
  if (statement.params.empty()) {
    // Table definitions go as plain commands: they have no rows to count.
    if (changed != nullptr) *changed = 0;
    return connection_.Command(statement.sql.c_str(), kWhat);
  }
  ResultPtr result;
  ZEL_DBI_RETURN_IF_ERROR(connection_.Execute(statement.sql, statement.params, kWhat, &result));
  if (changed != nullptr) *changed = std::atoll(PQcmdTuples(result.get()));
  return Status::Ok();
}

Status RepairInTransaction(Connection& connection, int64_t storeLockKey) {
  ZEL_DBI_RETURN_IF_ERROR(connection.Command("BEGIN", kWhat));
  WriterRunner runner(connection);
  Status status = LockForTransaction(connection, kCreateLockKey);
  if (status.ok()) status = LockForTransaction(connection, storeLockKey);
  if (status.ok()) status = RepairSummaries(runner, kPostgresDialect);
  if (status.ok()) return connection.Command("COMMIT", kWhat);
  if (!connection.broken()) connection.Command("ROLLBACK", kWhat);
  return status;
}

bool PrepareSummaries(Connection& connection, bool create, int64_t storeLockKey) {
  WriterRunner runner(connection);
  return PrepareSummariesOnOpen(runner, kPostgresDialect, create,
                                [&] { return RepairInTransaction(connection, storeLockKey); });
}

}  // namespace Zel::DBI::Postgres
