// The connection texts of ZelServer_Open.
#include "dbi/connection_text.h"

#include <gtest/gtest.h>

namespace Zel::DBI {
namespace {

TEST(ConnectionText, Forms) {
  struct Case {
    const char* text;
    ConnectionSpec::Backend backend;
    const char* location;
    bool create;
  };
  const Case cases[] = {
      {"/tmp/a.db", ConnectionSpec::Backend::kSqlite, "/tmp/a.db", false},
      {"sqlite:/tmp/a.db", ConnectionSpec::Backend::kSqlite, "/tmp/a.db", false},
      {"SQLite:rel/a.db?create", ConnectionSpec::Backend::kSqlite, "rel/a.db", true},
      {"a?create", ConnectionSpec::Backend::kSqlite, "a?create", false},
      {"postgresql://user@host/db", ConnectionSpec::Backend::kPostgres, "postgresql://user@host/db",
       false},
      {"postgres://host/db", ConnectionSpec::Backend::kPostgres, "postgres://host/db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConnectionSpec spec;
    ASSERT_TRUE(ParseConnectionText(c.text, &spec).ok());
    EXPECT_EQ(spec.backend, c.backend);
    EXPECT_EQ(spec.location, c.location);
    EXPECT_EQ(spec.create, c.create);
  }
}

TEST(ConnectionText, RefusesTextsWithoutAStore) {
  for (const char* text : {"", "sqlite:", "sqlite:?create"}) {
    SCOPED_TRACE(text);
    ConnectionSpec spec;
    EXPECT_EQ(ParseConnectionText(text, &spec).code(), StatusCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace Zel::DBI
