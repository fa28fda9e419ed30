// The connection texts of ZelServer_Open.
#include "dbi/connection_text.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace Zel::DBI {
namespace {

// Runs ParseConnectionText over tables of texts. This test pairs each accepted text with the four
// fields of the address it must give; the next one lists texts that must be refused. Both put the
// current text in a SCOPED_TRACE, so that a failure shows which one it came from.
TEST(ConnectionText, Forms) {
  struct Case {
    const char* text;
    StoreAddress::Backend backend;
    std::string location;
    bool create;
    bool readOnly;
  };
  // Every SQLite path is absolute, and a plain path is a path whatever it holds: "file:" and
  // "?mode=memory" are parts of a file's name, never a URI for SQLite.
  const std::string here = std::filesystem::current_path().string() + "/";
  // "SQLite:rel/a.db?create" loses seven characters at each end, which leaves "rel/a.db" under the
  // working directory with create set. "a?create" has no prefix, so the suffix stays in the file
  // name and create stays false.
  const Case cases[] = {
      {"/tmp/a.db", StoreAddress::Backend::kSqlite, "/tmp/a.db", false, false},
      {"sqlite:/tmp/a.db", StoreAddress::Backend::kSqlite, "/tmp/a.db", false, false},
      {"SQLite:rel/a.db?create", StoreAddress::Backend::kSqlite, here + "rel/a.db", true, false},
      {"sqlite:/tmp/a.db?ReadOnly", StoreAddress::Backend::kSqlite, "/tmp/a.db", false, true},
      {"a?create", StoreAddress::Backend::kSqlite, here + "a?create", false, false},
      {"a.db?readonly", StoreAddress::Backend::kSqlite, here + "a.db?readonly", false, false},
      {"file:x.db", StoreAddress::Backend::kSqlite, here + "file:x.db", false, false},
      {"file:/tmp/m.db?mode=memory", StoreAddress::Backend::kSqlite,
       here + "file:/tmp/m.db?mode=memory", false, false},
      {"sqlite:file:x.db?nolock=1?create", StoreAddress::Backend::kSqlite,
       here + "file:x.db?nolock=1", true, false},
      {"postgresql://user@host/db", StoreAddress::Backend::kPostgres, "postgresql://user@host/db",
       false, false},
      {"postgres://host/db", StoreAddress::Backend::kPostgres, "postgres://host/db", false, false},
      {"postgresql:host=h dbname=d", StoreAddress::Backend::kPostgres, "postgresql:host=h dbname=d",
       false, false},
      {"PostgreSQL:host=h dbname=d", StoreAddress::Backend::kPostgres, "PostgreSQL:host=h dbname=d",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StoreAddress address;
    // A refused text ends the whole test here, while a wrong field below is recorded and the loop
    // goes on.
    ASSERT_TRUE(ParseConnectionText(c.text, &address).ok());
    EXPECT_EQ(address.backend, c.backend);
    EXPECT_EQ(address.location, c.location);
    EXPECT_EQ(address.create, c.create);
    EXPECT_EQ(address.readOnly, c.readOnly);
  }
}

TEST(ConnectionText, RefusesTextsWithoutAStore) {
  // The empty text fails the parser's first check; the other three become empty only once prefix
  // and suffix are cut off, and fail the later one.
  for (const char* text : {"", "sqlite:", "sqlite:?create", "sqlite:?readonly"}) {
    SCOPED_TRACE(text);
    StoreAddress address;
    EXPECT_EQ(ParseConnectionText(text, &address).code(), StatusCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace Zel::DBI
