// Streaming selects over one libpq connection, and connecting again after a loss.
#include "dbi/postgres/pg_read_session.h"

#include <cstring>

#include "dbi/query_ast.h"

namespace Zel::DBI::Postgres {
namespace {

// Rows drained after the visitor stopped before the rest is cancelled: a fetch's select asks
// for at most one row more than it keeps, so a cancel is rare and saves a long transfer.
constexpr int kDrainBeforeCancel = 16;

constexpr Oid kByteaType = 17;

struct CancelFree {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};

// The one row of a single-row result.
class Cursor final : public RowCursor {
 public:
  explicit Cursor(const PGresult* result) : result_(result) {}
  int64_t Integer(size_t column) const override {
    return IntegerAt(result_, 0, static_cast<int>(column));
  }
  bool IsNull(size_t column) const override {
    return PQgetisnull(result_, 0, static_cast<int>(column)) != 0;
  }
  uint32_t BlobLength() const override {
    constexpr int kData = static_cast<int>(Column::kSampleData);
    if (PQftype(result_, kData) == kByteaType) {
      return static_cast<uint32_t>(PQgetlength(result_, 0, kData));
    }
    return static_cast<uint32_t>(IntegerAt(result_, 0, kData));
  }
  Status CopyBlob(uint8_t* destination) const override {
    constexpr int kData = static_cast<int>(Column::kSampleData);
    if (PQftype(result_, kData) != kByteaType) {
      return Status::Internal("the select names the length of SampleData, not its bytes");
    }
    const int length = PQgetlength(result_, 0, kData);
    if (length > 0) std::memcpy(destination, PQgetvalue(result_, 0, kData), length);
    return Status::Ok();
  }

 private:
  const PGresult* result_;
};

}  // namespace

Status PgReadSession::Connect(std::shared_ptr<const ConnectionParameters> parameters,
                              std::unique_ptr<Connection>* connection) {
  std::unique_ptr<Connection> made;
  ZEL_DBI_RETURN_IF_ERROR(Connection::Open(std::move(parameters), &made));
  // The fetch shapes are few and their best plan does not depend on the values (an index on the
  // channel, ordered as the index is): a plan made once per shape spares planning every batch,
  // which costs as much as reading a batch of small samples.
  ZEL_DBI_RETURN_IF_ERROR(
      made->Command("SET plan_cache_mode = force_generic_plan", "setting up a reader of"));
  *connection = std::move(made);
  return Status::Ok();
}

Status PgReadSession::Open(std::shared_ptr<const ConnectionParameters> parameters,
                           std::unique_ptr<ReadSession>* session) {
  std::unique_ptr<Connection> connection;
  ZEL_DBI_RETURN_IF_ERROR(Connect(parameters, &connection));
  *session = std::make_unique<PgReadSession>(std::move(parameters), std::move(connection));
  return Status::Ok();
}

PgReadSession::PgReadSession(std::shared_ptr<const ConnectionParameters> parameters,
                             std::unique_ptr<Connection> connection)
    : parameters_(std::move(parameters)), connection_(std::move(connection)) {}

Status PgReadSession::Ready() {
  if (connection_ && !connection_->broken()) return Status::Ok();
  connection_.reset();
  const auto now = Backoff::Clock::now();
  if (!backoff_.Due(now)) return lastFailure_;
  Status made = Connect(parameters_, &connection_);
  if (!made.ok()) {
    connection_.reset();
    backoff_.Failed(now);
    lastFailure_ = made;
    return made;
  }
  backoff_.Succeeded();
  return Status::Ok();
}

void PgReadSession::Cancel() {
  const std::unique_ptr<PGcancel, CancelFree> cancel(PQgetCancel(connection_->get()));
  char error[256];
  // A cancel that does not arrive only costs the transfer of the rest.
  if (cancel) PQcancel(cancel.get(), error, sizeof error);
}

Status PgReadSession::Stream(const CompiledQuery& query, const RowVisitor& visit, bool* visited) {
  ZEL_DBI_RETURN_IF_ERROR(connection_->Send(query.sql, query.params, true, "reading"));
  Status failure;
  bool stopped = false;
  int drained = 0;
  // Every result is taken, so that the connection is ready for the next statement.
  while (true) {
    const ResultPtr result(PQgetResult(connection_->get()));
    if (!result) break;
    switch (PQresultStatus(result.get())) {
      case PGRES_SINGLE_TUPLE:
        if (stopped) {
          if (++drained == kDrainBeforeCancel) Cancel();
          break;
        }
        *visited = true;
        if (!visit(Cursor(result.get()))) stopped = true;
        break;
      case PGRES_TUPLES_OK:
        break;
      default:
        // After the visitor stopped, the end of the select (a cancel among them) is no failure.
        if (!stopped && failure.ok()) failure = connection_->Failure("reading", result.get());
        break;
    }
  }
  if (failure.ok() && !stopped && connection_->broken()) failure = connection_->Failure("reading");
  return failure;
}

Status PgReadSession::Select(const CompiledQuery& query, const RowVisitor& visit) {
  for (int attempt = 0;; ++attempt) {
    ZEL_DBI_RETURN_IF_ERROR(Ready());
    bool visited = false;
    Status status = Stream(query, visit, &visited);
    if (status.ok()) return status;
    const bool lost = connection_->broken();
    if (lost) connection_.reset();
    // A connection that died while the session sat idle (a server restart) is replaced once at
    // once, as long as no row reached the visitor.
    if (!lost || visited || attempt > 0) return status;
  }
}

Status PgReadSession::NewestSampleId(int64_t* sampleId) {
  *sampleId = 0;
  for (int attempt = 0;; ++attempt) {
    ZEL_DBI_RETURN_IF_ERROR(Ready());
    ResultPtr result;
    Status status = connection_->Execute("SELECT max(\"SampleId\") FROM \"Samples\"", {},
                                         "reading the newest sample of", &result);
    if (status.ok()) {
      if (PQntuples(result.get()) == 1) *sampleId = IntegerAt(result.get(), 0, 0);
      return status;
    }
    const bool lost = connection_->broken();
    if (lost) connection_.reset();
    if (!lost || attempt > 0) return status;
  }
}

}  // namespace Zel::DBI::Postgres
