// The connection texts of ZelServer_Open.
#include "dbi/connection_text.h"

#include <gtest/gtest.h>

namespace Zel::DBI {
namespace {

// Compares the backend, location and create flag parsed from accepted texts, then checks that
// texts naming no store are refused. The cases pin down that the sqlite prefix ignores case, that
// ?create counts only after that prefix, and that PostgreSQL texts keep theirs.
TEST(ConnectionText, Forms) {
  struct Case {
    const char* text;
    StoreAddress::Backend backend;
    const char* location;
    bool create;
  };
  const Case cases[] = {
      {"/tmp/a.db", StoreAddress::Backend::kSqlite, "/tmp/a.db", false},
      {"sqlite:/tmp/a.db", StoreAddress::Backend::kSqlite, "/tmp/a.db", false},
      {"SQLite:rel/a.db?create", StoreAddress::Backend::kSqlite, "rel/a.db", true},
      {"a?create", StoreAddress::Backend::kSqlite, "a?create", false},
      {"postgresql://user@host/db", StoreAddress::Backend::kPostgres, "postgresql://user@host/db",
       false},
      {"postgres://host/db", StoreAddress::Backend::kPostgres, "postgres://host/db", false},
      {"postgresql:host=h dbname=d", StoreAddress::Backend::kPostgres, "postgresql:host=h dbname=d",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StoreAddress address;
    ASSERT_TRUE(ParseConnectionText(c.text, &address).ok());
    EXPECT_EQ(address.backend, c.backend);
    EXPECT_EQ(address.location, c.location);
    EXPECT_EQ(address.create, c.create);
  }
}

TEST(ConnectionText, RefusesTextsWithoutAStore) {
  // The first text is empty from the start; the others become empty only once the prefix, and in
  // the last the suffix, is stripped, so they reach the later check.
  for (const char* text : {"", "sqlite:", "sqlite:?create"}) {
    SCOPED_TRACE(text);
    StoreAddress address;
    EXPECT_EQ(ParseConnectionText(text, &address).code(), StatusCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace Zel::DBI
