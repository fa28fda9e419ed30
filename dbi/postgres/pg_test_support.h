// Test support for PostgreSQL stores: the test server that ZEL_TEST_POSTGRES names, a schema of
// its own per test (dropped afterwards), SQL run on the test server as the test's own role, and
// the server restart that ZEL_TEST_POSTGRES_RESTART offers.
#pragma once

#include <string>

namespace Zel::DBI::Postgres::Testing {

// Why a PostgreSQL test does not run when no test server is named.
inline constexpr const char* kNoServerReason =
    "PostgreSQL store tests need a server: set ZEL_TEST_POSTGRES to a libpq URI such as "
    "postgresql://zel@127.0.0.1:55432/zeltest (scripts/postgres-start starts one and prints it)";

// The test server's connection URI (ZEL_TEST_POSTGRES), empty when not set.
std::string TestServerUri();

// `uri` with one more query parameter ("name=value").
std::string WithParameter(const std::string& uri, const std::string& parameter);

// Runs `sql` (statements without parameters) on the test server; false with *error on failure.
bool RunSql(const std::string& sql, std::string* error);

// The command that restarts the test server (ZEL_TEST_POSTGRES_RESTART), empty when not set.
std::string RestartCommand();

// A schema of its own on the test server for one test; dropped with its tables at the end.
class TestSchema {
 public:
  TestSchema() = default;
  ~TestSchema();
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;

  // Makes the schema; false with *error when the server cannot be reached.
  bool Create(std::string* error);
  const std::string& name() const { return name_; }
  // The connection text of a store in this schema (with create: made when missing).
  std::string ConnectionText(bool create) const;

 private:
  std::string name_;
};

}  // namespace Zel::DBI::Postgres::Testing
