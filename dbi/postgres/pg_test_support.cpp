// Test schemas and SQL on the PostgreSQL test server.
#include "dbi/postgres/pg_test_support.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>

#include <libpq-fe.h>

namespace Zel::DBI::Postgres::Testing {
namespace {

// Runs SQL on the server that ZEL_TEST_POSTGRES names, over a fresh connection for each call, and
// builds the making and dropping of schemas and roles on top of it. Connection texts come from the
// same URI, with the schema's name added as search path. Failure is reported as false with a text
// in *error. The destructors drop only what Create recorded in name_, and discard that text.
struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
  void operator()(PGresult* result) const { PQclear(result); }
};

// An unset variable and an empty one look the same to the caller; getenv gives null for the first,
// from which no std::string may be built.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Takes the place of libpq's default, which prints notices to stderr, such as those of DROP SCHEMA
// ... CASCADE.
void Quiet(void*, const char*) {}

// The random number sets processes apart and the counter sets calls within one process apart, as
// in zel_test_3141592653_0.
std::string UniqueName(const char* prefix) {
  static std::atomic<int> counter{0};
  std::random_device random;
  return prefix + std::to_string(random()) + "_" + std::to_string(counter++);
}

}  // namespace

std::string TestServerUri() { return Environment("ZEL_TEST_POSTGRES"); }

std::string ServerOption(const char* keyword) {
  char* error = nullptr;
  // A URI that does not parse gives null, so the loop is skipped and the result is empty. A
  // keyword the URI leaves out has a null val, since no defaults are filled in.
  PQconninfoOption* options = PQconninfoParse(TestServerUri().c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  std::string value;
  for (PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr;
       ++option) {
    if (std::string(option->keyword) == keyword && option->val != nullptr) value = option->val;
  }
  if (options != nullptr) PQconninfoFree(options);
  return value;
}

std::string Literal(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted.push_back(c);
    // A quote inside the text is doubled: it's becomes 'it''s'.
    if (c == '\'') quoted.push_back(c);
  }
  return quoted + "'";
}

std::string WithParameter(const std::string& uri, const std::string& parameter) {
  // Nothing is escaped here, so the caller passes a parameter that is already percent-encoded.
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + parameter;
}

bool RunSql(const std::string& sql, std::string* error) {
  const std::string uri = TestServerUri();
  if (uri.empty()) {
    *error = kNoServerReason;
    return false;
  }
  const std::unique_ptr<PGconn, Finish> connection(
      PQconnectdb(WithParameter(uri, "connect_timeout=5").c_str()));
  // A failed connection still yields an object, which holds the error text and must be finished;
  // null means out of memory.
  if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
    *error = "the test server " + uri + " cannot be reached: " +
             (connection ? PQerrorMessage(connection.get()) : "out of memory");
    return false;
  }
  PQsetNoticeProcessor(connection.get(), Quiet, nullptr);
  // Several statements in one PQexec run as one transaction unless the text has its own BEGIN or
  // COMMIT, so a failing GRANT undoes the one before it.
  const std::unique_ptr<PGresult, Clear> result(PQexec(connection.get(), sql.c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    *error = PQerrorMessage(connection.get());
    return false;
  }
  return true;
}

TestSchema::~TestSchema() {
  if (name_.empty()) return;
  std::string ignored;
  RunSql("DROP SCHEMA IF EXISTS " + name_ + " CASCADE", &ignored);
}

bool TestSchema::Create(std::string* error) {
  const std::string name = UniqueName("zel_test_");
  if (!RunSql("CREATE SCHEMA " + name, error)) return false;
  // Set only after success, so that the destructor does not try to drop a schema that was never
  // made.
  name_ = name;
  return true;
}

std::string TestSchema::ConnectionText(bool create) const {
  // The schema is the store: the search path names it alone ("%3D" is '=' in a URI).
  std::string text = WithParameter(TestServerUri(), "options=-csearch_path%3D" + name_);
  if (create) text = WithParameter(text, "create");
  return text;
}

std::string TestSchema::ConnectionText(bool create, const std::string& applicationName) const {
  return WithParameter(ConnectionText(create), "application_name=" + applicationName);
}

TestRole::~TestRole() {
  if (name_.empty()) return;
  std::string ignored;
  // DROP ROLE is refused while the role still holds privileges, so DROP OWNED takes back the
  // grants first.
  RunSql("DROP OWNED BY " + name_ + "; DROP ROLE " + name_, &ignored);
}

bool TestRole::Create(const std::string& schema, std::string* error) {
  const std::string name = UniqueName("zel_role_");
  const std::string password = UniqueName("pw-");
  if (!RunSql("CREATE ROLE " + name + " LOGIN PASSWORD " + Literal(password), error)) return false;
  // Recorded before the grants, so that the role is dropped even when they fail.
  name_ = name;
  password_ = password;
  return RunSql("GRANT USAGE ON SCHEMA " + schema + " TO " + name +
                    "; GRANT SELECT ON ALL TABLES IN SCHEMA " + schema + " TO " + name,
                error);
}

bool EndConnections(const std::string& applicationName, std::string* error) {
  // Succeeds as well when no connection has that name.
  return RunSql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = " +
                    Literal(applicationName),
                error);
}

}  // namespace Zel::DBI::Postgres::Testing
