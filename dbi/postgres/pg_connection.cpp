// One libpq connection: connect, commands, prepared statements, binary values, failures.
#include "dbi/postgres/pg_connection.h"

#include <array>
#include <vector>

namespace Zel::DBI::Postgres {
namespace {

// Type numbers of the server's catalog (pg_type) that the backend sends or reads.
constexpr Oid kBoolType = 16;
constexpr Oid kByteaType = 17;
constexpr Oid kInt8Type = 20;
constexpr Oid kInt2Type = 21;
constexpr Oid kInt4Type = 23;

// Prepared statements kept per connection; the component's fetches use a few dozen shapes.
constexpr size_t kPreparedCapacity = 64;

// libpq's messages span lines and indent their hints; a message of ours is one line.
std::string OneLine(const char* text) {
  // Whitespace is only remembered, and one space is written when the next visible character
  // arrives, so leading and trailing whitespace vanish: "a\n\tb\n" becomes "a b". A null text
  // gives an empty line.
  std::string line;
  bool blank = false;
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    const bool space = *c == ' ' || *c == '\n' || *c == '\t' || *c == '\r';
    if (space) {
      blank = !line.empty();
      continue;
    }
    if (blank) line.push_back(' ');
    blank = false;
    line.push_back(*c);
  }
  return line;
}

void DiscardNotice(void*, const char*) {}

// Binary forms of the parameters of one statement.
class Parameters {
 public:
  // values_ points into encoded_ and into the caller's block, so the block must outlive this
  // object, and a copy of the object would still point at the original's buffers.
  Parameters(std::span<const int64_t> integers, const std::span<const uint8_t>* block) {
    // Sized once up front: growing encoded_ inside the loop could move the arrays and leave the
    // earlier pointers in values_ dangling.
    encoded_.resize(integers.size());
    for (size_t i = 0; i < integers.size(); ++i) {
      const auto value = static_cast<uint64_t>(integers[i]);
      // Most significant byte first, as the server's binary int8 requires: 258 becomes six zero
      // bytes, then 1 (shift 8) and 2 (shift 0). Negative numbers travel as two's complement.
      for (int b = 0; b < 8; ++b) encoded_[i][b] = static_cast<char>(value >> (56 - 8 * b));
      values_.push_back(encoded_[i].data());
      lengths_.push_back(8);
    }
    if (block != nullptr) {
      // A null value pointer would send SQL NULL even for an empty block.
      static const char kEmpty = 0;
      values_.push_back(block->empty() ? &kEmpty : reinterpret_cast<const char*>(block->data()));
      lengths_.push_back(static_cast<int>(block->size()));
    }
    formats_.assign(values_.size(), 1);
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<std::array<char, 8>> encoded_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// A statement without rows reports PGRES_COMMAND_OK, a query PGRES_TUPLES_OK even when it finds
// nothing. Other statuses count as failures here, that of an empty statement included.
bool Succeeded(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

int64_t IntegerAt(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(PQgetvalue(result, row, column));
  const int length = PQgetlength(result, row, column);
  uint64_t value = 0;
  for (int i = 0; i < length && i < 8; ++i) value = (value << 8) | bytes[i];
  // The bytes were gathered without a sign, so the narrower types are first cut to their own width
  // to get it back: an int4 of FF FF FF FE is 4294967294 in `value` and becomes -2.
  switch (PQftype(result, column)) {
    case kInt4Type:
      return static_cast<int32_t>(static_cast<uint32_t>(value));
    case kInt2Type:
      return static_cast<int16_t>(static_cast<uint16_t>(value));
    case kBoolType:
    case kInt8Type:
    default:
      return static_cast<int64_t>(value);
  }
}

Status Connection::Open(std::shared_ptr<const ConnectionParameters> parameters,
                        std::unique_ptr<Connection>* connection) {
  // Two parallel arrays, each ended by a null pointer. They borrow the strings of *parameters,
  // which is why `parameters` is moved into the new object only after connecting.
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : parameters->options) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // libpq keeps to connect_timeout itself while it waits for each address.
  ConnectionPtr made(PQconnectdbParams(keywords.data(), values.data(), 0));
  // libpq returns null only when it cannot allocate the connection object. Other failures give an
  // object with a bad status, which carries the message and is still released by `made`.
  if (!made) return Status::Internal("out of memory while connecting to a PostgreSQL store");
  if (PQstatus(made.get()) != CONNECTION_OK) {
    const std::string detail = OneLine(PQerrorMessage(made.get()));
    std::string hint;
    StatusCode code = StatusCode::kStoreFailure;
    // A failed connect yields no PGresult and so no SQLSTATE field to read; the cases are told
    // apart by the wording of libpq's message.
    if (detail.find("timeout expired") != std::string::npos) {
      hint = " (no answer within the connect time-out of " +
             std::to_string(parameters->connectTimeoutSeconds) + " s)";
    } else if (detail.find("no password supplied") != std::string::npos) {
      hint = " (give the password in the connection text, in PGPASSWORD or in the password file)";
    } else if (detail.find("database \"") != std::string::npos &&
               detail.find("does not exist") != std::string::npos) {
      code = StatusCode::kNotFound;
    }
    // Scrubbing comes last, over the finished sentence, so that a password is caught whichever
    // part brought it in.
    return Status(code, Scrub("cannot connect to PostgreSQL store " + parameters->displayName +
                                  ": " + detail + hint,
                              parameters->secrets));
  }
  // Without this, libpq would print the server's notices to stderr.
  PQsetNoticeProcessor(made.get(), DiscardNotice, nullptr);
  *connection = std::make_unique<Connection>(std::move(made), std::move(parameters));
  return Status::Ok();
}

Connection::Connection(ConnectionPtr connection,
                       std::shared_ptr<const ConnectionParameters> parameters)
    : connection_(std::move(connection)), parameters_(std::move(parameters)) {}

Status Connection::Failure(const std::string& what, const PGresult* result) const {
  std::string detail;
  StatusCode code = StatusCode::kStoreFailure;
  // Asked before the result is looked at: a statement cut off by a lost connection can also leave
  // an error result, and the loss is the more useful thing to report.
  if (broken()) {
    detail = "the connection to the server was lost (" + OneLine(PQerrorMessage(get())) + ")";
  } else if (result != nullptr && PQresultStatus(result) == PGRES_FATAL_ERROR) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    // Errors that libpq raises itself may lack the separate fields, so the full message stands in
    // for the primary one, and the SQLSTATE is added only when there is one.
    detail = OneLine(primary != nullptr ? primary : PQresultErrorMessage(result));
    if (state != nullptr) {
      detail += std::string(" (SQLSTATE ") + state + ")";
      // Class 42P01: a table or sequence that does not exist.
      if (std::string_view(state) == "42P01") code = StatusCode::kNotFound;
    }
  } else {
    detail = OneLine(PQerrorMessage(get()));
  }
  if (detail.empty()) detail = "unknown failure";
  // `what` must read on into the store's name: "creating the schema of" gives "creating the schema
  // of PostgreSQL store ... failed: ...".
  return Status(code, Scrub(what + " PostgreSQL store " + storeName() + " failed: " + detail,
                            parameters_->secrets));
}

Status Connection::Command(const char* sql, const std::string& what) {
  // For several statements PQexec returns only the last result. A failing statement stops the ones
  // after it, so its error is the result seen here.
  const ResultPtr result(PQexec(get(), sql));
  if (!result || !Succeeded(result.get())) return Failure(what, result.get());
  return Status::Ok();
}

Status Connection::PreparedName(const std::string& sql, int integerCount, bool withBlock,
                                const std::string& what, const std::string** name) {
  // The key is the SQL text alone. On a hit the parameter count and `withBlock` are not compared,
  // so one text must keep to one list of parameter types.
  auto found = preparedBySql_.find(sql);
  if (found != preparedBySql_.end()) {
    // splice relinks the node without copying it, so the iterators held in preparedBySql_ stay
    // valid.
    prepared_.splice(prepared_.begin(), prepared_, found->second);
    *name = &found->second->name;
    return Status::Ok();
  }
  std::vector<Oid> types(static_cast<size_t>(integerCount), kInt8Type);
  if (withBlock) types.push_back(kByteaType);
  // The counter only goes up, even when preparing fails, so a name is not used twice on this
  // connection.
  const std::string statement = "zel" + std::to_string(nextStatement_++);
  const ResultPtr result(PQprepare(get(), statement.c_str(), sql.c_str(),
                                   static_cast<int>(types.size()), types.data()));
  if (!result || !Succeeded(result.get())) return Failure(what, result.get());
  prepared_.push_front(Prepared{sql, statement});
  preparedBySql_[sql] = prepared_.begin();
  // The 65th statement pushes out the least recently used one. The new entry sits at the front, so
  // it cannot be the one dropped.
  if (prepared_.size() > kPreparedCapacity) {
    // Our own statement name, not outside text.
    const std::string drop = "DEALLOCATE " + prepared_.back().name;
    const ResultPtr dropped(PQexec(get(), drop.c_str()));
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    preparedBySql_.erase(prepared_.back().sql);
    prepared_.pop_back();
  }
  *name = &prepared_.front().name;
  return Status::Ok();
}

Status Connection::Execute(const std::string& sql, std::span<const int64_t> params,
                           const std::string& what, ResultPtr* result) {
  const std::string* name = nullptr;
  // `name` points into the cache and holds until a later PreparedName call evicts that entry, so
  // it is used at once and not kept.
  ZEL_DBI_RETURN_IF_ERROR(PreparedName(sql, static_cast<int>(params.size()), false, what, &name));
  const Parameters encoded(params, nullptr);
  result->reset(PQexecPrepared(get(), name->c_str(), encoded.count(), encoded.values(),
                               encoded.lengths(), encoded.formats(), 1));
  if (!*result || !Succeeded(result->get())) return Failure(what, result->get());
  return Status::Ok();
}

Status Connection::ExecuteWithBlock(const std::string& sql, std::span<const int64_t> params,
                                    std::span<const uint8_t> block, const std::string& what,
                                    ResultPtr* result) {
  const std::string* name = nullptr;
  ZEL_DBI_RETURN_IF_ERROR(PreparedName(sql, static_cast<int>(params.size()), true, what, &name));
  // The block follows the integers, matching the types declared when `withBlock` is true: with two
  // integers it is $3.
  const Parameters encoded(params, &block);
  result->reset(PQexecPrepared(get(), name->c_str(), encoded.count(), encoded.values(),
                               encoded.lengths(), encoded.formats(), 1));
  if (!*result || !Succeeded(result->get())) return Failure(what, result->get());
  return Status::Ok();
}

Status Connection::Send(const std::string& sql, std::span<const int64_t> params, bool singleRow,
                        const std::string& what) {
  const std::string* name = nullptr;
  // Preparing is a full round trip, so the first Send of a text does wait for the server, though
  // not for rows.
  ZEL_DBI_RETURN_IF_ERROR(PreparedName(sql, static_cast<int>(params.size()), false, what, &name));
  const Parameters encoded(params, nullptr);
  // libpq copies the parameters into its own send buffer, so `encoded` may go away when this
  // method returns.
  if (!PQsendQueryPrepared(get(), name->c_str(), encoded.count(), encoded.values(),
                           encoded.lengths(), encoded.formats(), 1)) {
    return Failure(what);
  }
  // libpq accepts this only right after the send, before any result has been fetched.
  if (singleRow && !PQsetSingleRowMode(get())) return Failure(what);
  // Success means only that the statement was sent. Errors from running it appear in the results,
  // which must be read to the end before the connection takes another statement.
  return Status::Ok();
}

}  // namespace Zel::DBI::Postgres
