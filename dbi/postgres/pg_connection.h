// RAII owners of libpq's handles, and one connection with what the backend needs of it:
// connecting within the connect time-out, commands, statements prepared once per connection
// and kept by SQL text, 64-bit parameters and results in binary form, and failures in the
// library's words with every password scrubbed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include <libpq-fe.h>

#include "dbi/postgres/pg_connection_text.h"
#include "dbi/status.h"

namespace Zel::DBI::Postgres {

struct ConnectionFinish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionFinish>;
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

// The integer in binary form at (row, column) of `result`: int8, int4, int2 or bool; 0 when null.
int64_t IntegerAt(const PGresult* result, int row, int column);

// One connection to the store's server, owned; used by one thread at a time.
class Connection {
 public:
  // Connects with `parameters`, waiting at most their connect time-out.
  static Status Open(std::shared_ptr<const ConnectionParameters> parameters,
                     std::unique_ptr<Connection>* connection);

  Connection(ConnectionPtr connection, std::shared_ptr<const ConnectionParameters> parameters);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PGconn* get() const { return connection_.get(); }
  // True once the connection to the server is lost: it is of no further use.
  bool broken() const { return PQstatus(connection_.get()) != CONNECTION_OK; }
  const std::string& storeName() const { return parameters_->displayName; }
  const ConnectionParameters& parameters() const { return *parameters_; }

  // Runs statements without parameters (several may be separated by ';'). `what` says what the
  // library was doing, for the message of a failure ("creating the schema of").
  Status Command(const char* sql, const std::string& what);
  // Runs `sql`, prepared on first use, with 64-bit integer parameters; *result holds its rows in
  // binary form.
  Status Execute(const std::string& sql, std::span<const int64_t> params, const std::string& what,
                 ResultPtr* result);
  // Like Execute with a data block as the last parameter (bytea, binary).
  Status ExecuteWithBlock(const std::string& sql, std::span<const int64_t> params,
                          std::span<const uint8_t> block, const std::string& what,
                          ResultPtr* result);
  // Sends `sql`, prepared on first use, without waiting for its rows; with `singleRow` they
  // come back one result per row (PQgetResult until it returns null).
  Status Send(const std::string& sql, std::span<const int64_t> params, bool singleRow,
              const std::string& what);

  // The failure of `what` on this connection: the server's error of `result` when it holds one,
  // else the connection's; a lost connection says so. Passwords are scrubbed.
  Status Failure(const std::string& what, const PGresult* result = nullptr) const;

 private:
  // The name of the prepared statement for `sql`, preparing it on first use with
  // `integerCount` int8 parameters and, `withBlock`, a bytea one after them.
  Status PreparedName(const std::string& sql, int integerCount, bool withBlock,
                      const std::string& what, const std::string** name);

  struct Prepared {
    std::string sql;
    std::string name;
  };
  ConnectionPtr connection_;
  std::shared_ptr<const ConnectionParameters> parameters_;
  std::list<Prepared> prepared_;  // most recently used first
  std::unordered_map<std::string, std::list<Prepared>::iterator> preparedBySql_;
  uint64_t nextStatement_ = 0;
};

}  // namespace Zel::DBI::Postgres
