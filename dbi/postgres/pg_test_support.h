// Test support for PostgreSQL stores: the test server that ZEL_TEST_POSTGRES names, a schema of
// its own per test (dropped afterwards), SQL run on the test server as the test's own role, and
// a role with a password for the tests of logins.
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

// The value of a libpq keyword ("host", "port", "dbname", "user") of the test server's URI.
std::string ServerOption(const char* keyword);

// A quoted literal of SQL for `text` (for the test's own names and passwords).
std::string Literal(const std::string& text);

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
  // The same with an application name of its own, by which its connections can be ended.
  std::string ConnectionText(bool create, const std::string& applicationName) const;

 private:
  std::string name_;
};

// A login role with a password that may read the tables of `schema`; dropped at the end.
class TestRole {
 public:
  TestRole() = default;
  ~TestRole();
  TestRole(const TestRole&) = delete;
  TestRole& operator=(const TestRole&) = delete;

  bool Create(const std::string& schema, std::string* error);
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_;
  std::string password_;
};

// Ends every connection of the test server whose application name is `applicationName`.
bool EndConnections(const std::string& applicationName, std::string* error);

}  // namespace Zel::DBI::Postgres::Testing
