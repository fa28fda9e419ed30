// The channel summary tables on a PostgreSQL store's write connection: the statements of the
// shared summary code run there, and the repair of the tables in a transaction of their own.
#pragma once

#include <cstdint>

#include "dbi/postgres/pg_connection.h"
#include "dbi/status.h"
#include "dbi/summary_table.h"

namespace Zel::DBI::Postgres {

// The summary code's statements on `connection`, inside the transaction the caller holds.
class WriterRunner final : public SqlRunner {
 public:
  explicit WriterRunner(Connection& connection) : connection_(connection) {}
  Status Select(const CompiledQuery& query, const RowVisitor& visit) override;
  Status Run(const CompiledQuery& statement, int64_t* changed) override;

 private:
  Connection& connection_;
};

// Makes the tables when missing and counts every stale channel in one transaction, holding the
// schema creators' lock and the store's append lock (`storeLockKey`), so that neither a creator
// nor an append runs meanwhile.
Status RepairInTransaction(Connection& connection, int64_t storeLockKey);

// Whether the store keeps channel summaries, after making them (`create`) or mending the stale
// rows of a store that has them.
bool PrepareSummaries(Connection& connection, bool create, int64_t storeLockKey);

}  // namespace Zel::DBI::Postgres
