// A read connection of a PostgreSQL store: each select streams its rows one at a time (libpq's
// single-row mode) into the visitor, so that a fetch holds one row of libpq's at a time, never a
// channel; after a lost connection the session connects again by itself, at the pace of a
// backoff.
#pragma once

#include <memory>

#include "dbi/postgres/pg_backoff.h"
#include "dbi/postgres/pg_connection.h"
#include "dbi/store_backend.h"

namespace Zel::DBI::Postgres {

class PgReadSession final : public ReadSession {
 public:
  // Connects a new session.
  static Status Open(std::shared_ptr<const ConnectionParameters> parameters,
                     std::unique_ptr<ReadSession>* session);

  PgReadSession(std::shared_ptr<const ConnectionParameters> parameters,
                std::unique_ptr<Connection> connection);

  Status Select(const CompiledQuery& query, const RowVisitor& visit) override;
  Status NewestSampleId(int64_t* sampleId) override;

 private:
  // A connection set up for reading.
  static Status Connect(std::shared_ptr<const ConnectionParameters> parameters,
                        std::unique_ptr<Connection>* connection);
  // A usable connection, made again when the last one was lost and the backoff allows.
  Status Ready();
  // One run of `query` on the present connection; *visited: a row reached the visitor.
  Status Stream(const CompiledQuery& query, const RowVisitor& visit, bool* visited);
  // Asks the server to stop sending the rows of the running select.
  void Cancel();

  std::shared_ptr<const ConnectionParameters> parameters_;
  std::unique_ptr<Connection> connection_;  // null while lost
  Backoff backoff_;
  Status lastFailure_;  // of the last connect attempt, answered until the next one is due
};

}  // namespace Zel::DBI::Postgres
